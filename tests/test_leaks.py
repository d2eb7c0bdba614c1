"""Every public path, succeeding and failing, run many times in a fresh interpreter: the
number of allocated memory blocks must not grow, and neither may the reference counts of
the long-lived objects the paths touch (the instances, the class, the method objects, the
module namespace, ...), so that a reference leaked on any path shows up.

The arguments are made afresh for every call, so that a leaked reference to one keeps a
block alive.  A real per-call leak grows a count by at least one per call, so 10000 calls
exceed the slack allowed for caches and free lists (a tenth of that, since pickling alone
was seen to leave up to 140 blocks of caches behind) by far.
"""

import pytest

from support import OVERRIDE_LOGGER, run_python_report

RUNS = 10000
SLACK = RUNS // 10

SETUP = (
    '''
import ctypes, gc, pickle, sys, warnings, weakref
import email_validator
import logger
logger.record = False
from tolvane.email_address import EmailAddress
mod = sys.modules["tolvane.email_address"]
ns = EmailAddress.__dict__
init = ns["__init__"]
email_get, email_set = ns["email"].fget, ns["email"].fset
validate = logger.wrapped[0]
timeout_set = ns["timeout"].fset
call = type(init).__call__
ORIGINAL = {name: getattr(mod, name)
            for name in ("validate_email", "ValidatedEmail", "EmailNotValidError", "EmailAddress")}
VALIDATED = mod.ValidatedEmail()
NAN, BIG = float("nan"), 10 ** 40
behaviour = {}

def fake(email, **kwargs):
    if "raise" in behaviour:
        raise behaviour["raise"]()
    return behaviour.get("result")

from doubles import IndexOnly, RaisingEq, StrSubclass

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
    objects = [inst, empty, bad, no_email, EmailAddress, init, email_get, email_set, validate, timeout_set, call,
               vars(mod), mod, fake, VALIDATED, StrSubclass, RaisingEq, IndexOnly, NoStr, NoArg, Weird, Hooked,
               BAD_NAMES, logger,
               EmailAddress.__dict__["validate"], EmailAddress.__dict__["email"], EmailAddress.__dict__["is_valid"],
               *ORIGINAL.values()]
    return sum(sys.getrefcount(o) for o in objects)

def reset():
    for name, value in ORIGINAL.items():
        setattr(mod, name, value)
    mod.validate_email = fake
    email_validator.TEST_ENVIRONMENT = False
    behaviour.clear()
    logger.override.clear()

def measure(setup, statement, warm=200, runs='''
    + str(RUNS)
    + """):
    reset()
    exec(setup, globals())
    scope = {}
    source = f"def step():\\n    try:\\n        {statement}\\n    except BaseException:\\n        pass\\n"
    exec(compile(source, "<path>", "exec"), globals(), scope)
    step = scope["step"]
    try:
        exec(statement, globals())
        outcome = None
    except BaseException as exc:
        outcome = type(exc).__name__
    for _ in range(warm):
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
"""
)

# (id, set-up run once before the loop, statement run in the loop, the exception it
# raises or None)
PATHS = [
    # constructor
    ("construct", "", "EmailAddress(e(), n())", None),
    ("construct-default-timeout", "", "EmailAddress(e())", None),
    ("construct-keywords", "", "EmailAddress(timeout=n(), email=e())", None),
    ("construct-float-timeout", "", "EmailAddress(e(), f())", None),
    ("construct-index-timeout", "", "EmailAddress(e(), IndexOnly(7))", None),
    ("construct-no-arguments", "", "EmailAddress()", "TypeError"),
    ("construct-none-timeout", "", "EmailAddress(e(), None)", "TypeError"),
    ("construct-nan-timeout", "", "EmailAddress(e(), NAN + zero)", "ValueError"),
    ("construct-complex-timeout", "", "EmailAddress(e(), 1j + zero)", "TypeError"),
    ("construct-subclass-email", "", "EmailAddress(StrSubclass(e()))", "TypeError"),
    ("construct-too-many", "", "EmailAddress(e(), n(), n(), n())", "TypeError"),
    ("construct-unexpected-keyword", "", "EmailAddress(e(), bogus=n())", "TypeError"),
    ("construct-multiple-values", "", "EmailAddress(e(), email=e())", "TypeError"),
    ("construct-setter-write-fails", "", "Hooked(e(), n())", "RuntimeError"),
    ("construct-again", "", "init(inst, e(), n())", None),
    # properties
    ("email-get", "", "inst.email", None),
    ("email-get-empty-slot", "", "empty.email", "AttributeError"),
    ("email-get-wrong-slot-value", "", "bad.email", "TypeError"),
    ("email-get-none", "", "no_email.email", None),
    ("email-get-self-keyword", "", "email_get(self=inst)", None),
    ("email-get-no-argument", "", "email_get()", "TypeError"),
    ("email-get-self-twice", "", "email_get(inst, self=inst)", "TypeError"),
    ("email-set", "", "inst.email = e()", None),
    ("email-set-none", "", "inst.email = None", "TypeError"),
    ("email-set-subclass", "", "inst.email = StrSubclass(e())", "TypeError"),
    ("email-set-missing", "", "email_set(inst)", "TypeError"),
    ("timeout-get", "", "inst.timeout", None),
    ("timeout-get-empty-slot", "", "empty.timeout", "AttributeError"),
    ("timeout-set", "", "inst.timeout = n()", None),
    ("timeout-set-float", "", "inst.timeout = f()", None),
    ("timeout-set-index", "", "inst.timeout = IndexOnly(7)", None),
    ("timeout-set-str", "", "inst.timeout = e()", "TypeError"),
    ("timeout-set-nan", "", "inst.timeout = NAN + zero", "ValueError"),
    ("timeout-set-keyword", "", "timeout_set(inst, value=n())", None),
    # validate: outcomes
    ("validate-valid", "behaviour['result'] = VALIDATED", "validate(e())", None),
    ("validate-invalid", "", "validate(e(), n())", None),
    ("validate-dependency-raises", "behaviour['raise'] = lambda: ValueError(e() + '.')", "validate(e())", None),
    ("validate-interrupt", "behaviour['raise'] = KeyboardInterrupt", "validate(e())", "KeyboardInterrupt"),
    ("validate-str-raises", "behaviour['raise'] = NoStr", "validate(e())", "LookupError"),
    ("validate-name-missing", "del mod.validate_email", "validate(e())", None),
    ("validate-class-name-missing", "del mod.ValidatedEmail", "validate(e())", None),
    ("validate-instance-check-raises", "mod.ValidatedEmail = Never('V', (), {})", "validate(e())", None),
    ("validate-raise-of-string", "mod.EmailNotValidError = lambda text: e()", "validate(e())", None),
    ("validate-raise-of-class", "mod.EmailNotValidError = lambda text: NoArg", "validate(e())", None),
    (
        "validate-raise-of-class-making-no-instance",
        "mod.EmailNotValidError = lambda text: Weird",
        "validate(e())",
        None,
    ),
    (
        "validate-real-dependency-valid",
        "mod.validate_email = ORIGINAL['validate_email']; email_validator.TEST_ENVIRONMENT = True",
        "validate('jane.doe@example.com', n())",
        None,
    ),
    (
        "validate-real-dependency-invalid",
        "mod.validate_email = ORIGINAL['validate_email']; email_validator.TEST_ENVIRONMENT = True",
        "validate('no-at-sign' + suffix)",
        None,
    ),
    # validate: binding
    ("validate-keywords", "", "validate(email=e(), timeout=n())", None),
    ("validate-float-timeout", "", "validate(e(), f())", None),
    ("validate-no-argument", "", "validate()", "TypeError"),
    ("validate-too-many", "", "validate(e(), n(), n())", "TypeError"),
    ("validate-too-many-with-keyword", "", "validate(e(), n(), n(), foo=n())", "TypeError"),
    ("validate-multiple-values", "", "validate(e(), email=e())", "TypeError"),
    ("validate-unexpected-keyword", "", "validate(e(), foo=n())", "TypeError"),
    ("validate-none", "", "validate(None)", "TypeError"),
    ("validate-subclass", "", "validate(StrSubclass(e()))", "TypeError"),
    ("validate-str-timeout", "", "validate(e(), e())", "TypeError"),
    ("validate-complex-timeout", "", "validate(e(), 1j + zero)", "TypeError"),
    ("validate-subclass-keyword", "", "validate(**{StrSubclass('email'): e()})", None),
    ("validate-subclass-keyword-unmatched", "", "validate(e(), **{StrSubclass('other'): e()})", "TypeError"),
    ("validate-subclass-keyword-raises", "", "validate(e(), **{RaisingEq('timeout'): n()})", "CompareError"),
    ("validate-names-not-strings", "", "bad_names_call()", "TypeError"),
    ("generic-call", "", "call(validate, e(), timeout=n())", None),
    ("generic-call-positional", "", "call(validate, e())", None),
    ("generic-call-empty-dict", "", "call(email_get, **{})", "TypeError"),
    ("generic-call-non-str-key", "", "call(validate, e(), **{n(): e()})", "TypeError"),
    ("generic-call-subclass-key-raises", "", "call(validate, e(), **{RaisingEq('timeout'): n()})", "CompareError"),
    ("generic-call-rule-fails", "", "call(validate, None, timeout=n())", "TypeError"),
    ("generic-call-count-fails", "", "call(validate, e(), n(), n(), timeout=n())", "TypeError"),
    # is_valid
    ("is-valid-true", "behaviour['result'] = VALIDATED", "inst.is_valid", None),
    ("is-valid-false", "", "inst.is_valid", None),
    ("is-valid-email-slot-none", "", "no_email.is_valid", "TypeError"),
    ("is-valid-empty-slot", "", "empty.is_valid", "AttributeError"),
    ("is-valid-interrupt", "behaviour['raise'] = KeyboardInterrupt", "inst.is_valid", "KeyboardInterrupt"),
    ("is-valid-class-missing", "del mod.EmailAddress", "inst.is_valid", "NameError"),
    ("is-valid-list", "logger.override[:] = [lambda: [True, e()]]", "inst.is_valid", None),
    ("is-valid-generator", "logger.override[:] = [lambda: pairs(True, e())]", "inst.is_valid", None),
    ("is-valid-three-tuple", "logger.override[:] = [lambda: (e(), e(), e())]", "inst.is_valid", "ValueError"),
    ("is-valid-one-tuple", "logger.override[:] = [lambda: (e(),)]", "inst.is_valid", "ValueError"),
    (
        "is-valid-three-items-generated",
        "logger.override[:] = [lambda: pairs(e(), e(), e())]",
        "inst.is_valid",
        "ValueError",
    ),
    ("is-valid-one-item-generated", "logger.override[:] = [lambda: pairs(e())]", "inst.is_valid", "ValueError"),
    ("is-valid-not-iterable", "logger.override[:] = [lambda: n()]", "inst.is_valid", "TypeError"),
    ("is-valid-iterator-fails", "logger.override[:] = [failing_second]", "inst.is_valid", "LookupError"),
    # method objects
    (
        "method-attributes",
        "",
        "(validate.__name__, validate.__doc__, validate.__annotations__, validate.__defaults__)",
        None,
    ),
    ("method-repr-and-reduce", "", "(repr(validate), validate.__reduce__())", None),
    ("method-pickle", "", "pickle.loads(pickle.dumps(init))", None),
    ("method-weakref", "", "weakref.ref(init)()", None),
    ("method-bound", "", "inst.__init__(e(), n())", None),
    ("method-bad-name", "", "validate.__name__ = n()", "TypeError"),
    ("method-bad-defaults", "", "validate.__defaults__ = [n()]", "TypeError"),
    ("method-defaults-changed", "", "setting_defaults()", None),
    ("method-dict-attribute", "", "init.marker = n()", None),
]


def measure_in_child(paths):
    paths = [(case_id, setup, statement) for case_id, setup, statement, *_ in paths]
    return run_python_report(
        SETUP + f"\nprint(repr({{case_id: measure(setup, statement) for case_id, setup, statement in {paths!r}}}))\n",
        logger=OVERRIDE_LOGGER,
        timeout=600,
    )


@pytest.fixture(scope="module")
def growth():
    return measure_in_child(PATHS)


@pytest.mark.parametrize("case_id, setup, statement, outcome", PATHS, ids=[p[0] for p in PATHS])
def test_no_growth(growth, case_id, setup, statement, outcome):
    blocks, references, found = growth[case_id]
    assert found == outcome
    assert blocks < SLACK, f"{blocks} blocks more after {RUNS} runs of {statement}"
    assert abs(references) < SLACK, f"{references} references more after {RUNS} runs of {statement}"


def test_measure_sees_a_leak_of_one_small_object_per_run():
    [(blocks, references, found)] = measure_in_child([("leak", "kept = []", "kept.append((object(),))")]).values()
    assert found is None and blocks >= RUNS and references == 0


def test_measure_sees_a_reference_kept_to_a_long_lived_object():
    [(blocks, references, found)] = measure_in_child([("leak", "kept = []", "kept.append(inst)")]).values()
    assert found is None and references >= RUNS
