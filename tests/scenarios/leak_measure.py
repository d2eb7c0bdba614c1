"""Runs each path (case id, set-up, statement) of the list given as a Python literal in the
second argument many times (the first argument) and prints (as a Python literal), per case,
how many memory blocks and references to the long-lived objects the runs left behind and
the exception the statement raises (None if it returns).  Runs with loggers/override, whose
``override`` lets a path replace what validate returns."""

import ast
import ctypes
import gc
import pickle  # noqa: F401  (used by the paths' statements)
import sys
import warnings
import weakref  # noqa: F401  (used by the paths' statements)

import email_validator

import logger
from doubles import IndexOnly, IntOnly, RaisingEq, StrSubclass
from tolvane.email_address import EmailAddress

runs, paths = int(sys.argv[1]), ast.literal_eval(sys.argv[2])
# Calls made before counting, so that caches and free lists are filled first.
WARM_UP_RUNS = 200

logger.record = False
mod = sys.modules["tolvane.email_address"]
ns = EmailAddress.__dict__
init = ns["__init__"]
email_get, email_set = ns["email"].fget, ns["email"].fset
validate = logger.wrapped[0]
timeout_set = ns["timeout"].fset
call = type(init).__call__
ORIGINAL = {
    name: getattr(mod, name) for name in ("validate_email", "ValidatedEmail", "EmailNotValidError", "EmailAddress")
}
VALIDATED = mod.ValidatedEmail()
NAN, BIG = float("nan"), 10**40
behaviour = {}


def fake(email, **kwargs):
    if "raise" in behaviour:
        raise behaviour["raise"]()
    return behaviour.get("result")


class NoStr(Exception):
    def __str__(self):
        raise LookupError("no str")


class NoArg(Exception):
    pass


class Weird(Exception):
    def __new__(cls, *args):
        return 42


class Never(type):
    def __instancecheck__(cls, obj):
        raise ValueError("instance check failed.")


class Hooked(EmailAddress):
    __slots__ = ()

    def __setattr__(self, name, value):
        if name == "_EmailAddress__email":
            raise RuntimeError("refused")
        super().__setattr__(name, value)


suffix, zero, one = "b.c", 0.0, 1


def e():
    """A new str each call."""
    return "a@" + suffix


def n():
    """A new int each call."""
    return BIG + one


def f():
    """A new float each call."""
    return 2.5 + zero


def pairs(*values):
    yield from values


def failing_second():
    yield "first"
    raise LookupError("second")


inst = EmailAddress("a@b.c", 3)
empty = EmailAddress.__new__(EmailAddress)
bad = EmailAddress("a@b.c", 3)
bad._EmailAddress__email = 5
no_email = EmailAddress("a@b.c", 3)
no_email._EmailAddress__email = None

_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
BAD_NAMES = (5,)
VECTOR_ARGS = (ctypes.py_object * 2)("a@b.c", 3)


def bad_names_call():
    return _vectorcall(validate, ctypes.addressof(VECTOR_ARGS), 1, id(BAD_NAMES))


def watched():
    objects = [
        inst,
        empty,
        bad,
        no_email,
        EmailAddress,
        init,
        email_get,
        email_set,
        validate,
        timeout_set,
        call,
        vars(mod),
        mod,
        fake,
        VALIDATED,
        StrSubclass,
        RaisingEq,
        IndexOnly,
        IntOnly,
        NoStr,
        NoArg,
        Weird,
        Hooked,
        BAD_NAMES,
        logger,
        EmailAddress.__dict__["validate"],
        EmailAddress.__dict__["email"],
        EmailAddress.__dict__["is_valid"],
        *ORIGINAL.values(),
    ]
    return sum(sys.getrefcount(o) for o in objects)


def reset():
    for name, value in ORIGINAL.items():
        setattr(mod, name, value)
    mod.validate_email = fake
    email_validator.TEST_ENVIRONMENT = False
    behaviour.clear()
    logger.override.clear()


def measure(setup, statement):
    reset()
    exec(setup, globals())
    scope = {}
    source = f"def step():\n    try:\n        {statement}\n    except BaseException:\n        pass\n"
    exec(compile(source, "<path>", "exec"), globals(), scope)
    step = scope["step"]
    try:
        exec(statement, globals())
        outcome = None
    except BaseException as exc:
        outcome = type(exc).__name__
    for _ in range(WARM_UP_RUNS):
        step()
    gc.collect()
    blocks, references = sys.getallocatedblocks(), watched()
    for _ in range(runs):
        step()
    gc.collect()
    return sys.getallocatedblocks() - blocks, watched() - references, outcome


def setting_defaults():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        init.__defaults__ = (None, 30)
        init.__defaults__ = (None, 15)


print(repr({case_id: measure(setup, statement) for case_id, setup, statement in paths}))
