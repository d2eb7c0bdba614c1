"""What every benchmark process sets up before it measures anything.

The identity ``logger`` goes first on ``sys.path`` so that the native module and the
pure-Python class are both assembled with decorators that return their argument.  The
dependency's ``validate_email`` is replaced in both modules by a cheap stand-in, so
that what is measured is the members' own cost and not the dependency's; the real-call
cases bind the real one back, with email_validator in its test mode so that no DNS is
asked.  The installed ``logger`` stand-in is loaded beside the identity one, for the
cost of its wrapper.
"""

import functools
import importlib
import importlib.machinery
import importlib.util
import logging
import os
import sys

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
IDENTITY_LOGGER_DIR = os.path.join(BENCH_DIR, "identity_logger")

if sys.path[:1] != [IDENTITY_LOGGER_DIR]:
    sys.path.insert(0, IDENTITY_LOGGER_DIR)

import logger  # noqa: E402

if os.path.dirname(os.path.abspath(logger.__file__)) != IDENTITY_LOGGER_DIR:
    raise SystemExit(f"bench: imported the wrong logger module: {logger.__file__}")

import email_validator  # noqa: E402
import pure_python  # noqa: E402
from email_validator import EmailNotValidError, ValidatedEmail  # noqa: E402

# The module object as sys.modules holds it: rebinding its attributes is what its members see.
ext_module = importlib.import_module("tolvane.email_address")
ExtEmailAddress = ext_module.EmailAddress
PyEmailAddress = pure_python.EmailAddress

ADDRESS = "jane.doe@example.com"
TIMEOUT = 5


def _validated():
    result = ValidatedEmail()
    result.original = ADDRESS
    result.normalized = ADDRESS
    result.local_part = "jane.doe"
    result.domain = "example.com"
    result.ascii_email = ADDRESS
    result.ascii_local_part = "jane.doe"
    result.ascii_domain = "example.com"
    result.smtputf8 = False
    result.mx = [(10, "mx.example.com")]
    result.mx_fallback_type = None
    result.display_name = None
    result.domain_address = None
    return result


VALIDATED = _validated()


def accepting_validate_email(email, /, *, check_deliverability=None, timeout=None):
    """Stands in for ``email_validator.validate_email`` accepting the address."""
    return VALIDATED


def rejecting_validate_email(email, /, *, check_deliverability=None, timeout=None):
    """Stands in for ``email_validator.validate_email`` rejecting the domain."""
    raise EmailNotValidError("The domain name x does not exist.")


STAND_INS = {"accept": accepting_validate_email, "reject": rejecting_validate_email}

# What ``validate_email`` can be bound to: a stand-in, or "real", email_validator's own.  The
# real one is reached through a partial, a pass-through in C: valgrind can then count the
# instructions spent inside the call (REAL_CALL_FUNCTION) apart from the rest.
VALIDATE_EMAIL = {**STAND_INS, "real": functools.partial(email_validator.validate_email)}
REAL_CALL_FUNCTION = "partial_vectorcall"

# The module always asks for the deliverability check (check_deliverability=True).  In its
# test mode email_validator skips that check, its only use of DNS, and accepts the
# special-use domain "test".  The valid address is on that domain, so that without the test
# mode it fails the syntax checks before any lookup; the rejected one fails them anyway.
email_validator.TEST_ENVIRONMENT = True
REAL_VALID_ADDRESS = "jane.doe@example.test"
REAL_REJECTED_ADDRESS = "jane.doe@example"
REAL_REJECTED_REASON = "The part after the @-sign is not valid. It should have a period"

_current = [None]


def bind_validate_email(kind):
    """Bind ``VALIDATE_EMAIL[kind]`` as ``validate_email`` in both modules.

    Returns True when the binding changed, so callers know to warm up again.
    """
    if _current[0] == kind:
        return False
    function = VALIDATE_EMAIL[kind]
    ext_module.validate_email = function
    pure_python.validate_email = function
    _current[0] = kind
    return True


def _load_shipped_logger():
    """The ``logger`` that ``import logger`` finds without the identity one, under its own name."""
    search_path = [entry for entry in sys.path if entry != IDENTITY_LOGGER_DIR]
    spec = importlib.machinery.PathFinder.find_spec("logger", search_path)
    if spec is None:
        raise SystemExit("bench: the installed logger stand-in is not on sys.path")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


shipped_logger = _load_shipped_logger()


def _through_shipped_logger(member):
    """``member`` as the shipped logger's decorator returns it, read the way the class reads it."""
    decorated = shipped_logger.logging(prefix=ext_module.__name__)(member)
    return decorated.__func__ if isinstance(decorated, staticmethod) else decorated


# The members as the identity logger leaves them, and through the shipped logger's wrapper.
BARE_MEMBERS = {"validate": ExtEmailAddress.validate, "__init__": ExtEmailAddress.__dict__["__init__"]}
LOGGED_MEMBERS = {name: _through_shipped_logger(ExtEmailAddress.__dict__[name]) for name in BARE_MEMBERS}


def describe_environment():
    """Facts about the interpreter and the packages measured, for reports."""
    return {
        "python": sys.version.split()[0],
        "implementation": sys.implementation.name,
        "email_validator": email_validator.__version__,
        "extension": getattr(ext_module, "__file__", None),
        "logger": logger.__file__,
        "shipped_logger": shipped_logger.__file__,
    }


def _check_bindings():
    """Both classes must answer from what is bound; the real dependency only in its test mode."""
    for kind, address, expected in (
        ("real", REAL_VALID_ADDRESS, (True, "Valid")),
        ("real", REAL_REJECTED_ADDRESS, (False, REAL_REJECTED_REASON)),
        ("reject", ADDRESS, (False, "The domain name x does not exist")),
        ("accept", ADDRESS, (True, "Valid")),
    ):
        bind_validate_email(kind)
        for cls in (ExtEmailAddress, PyEmailAddress):
            answer = cls.validate(address)
            if answer != expected:
                raise SystemExit(
                    f"bench: {cls.__module__}.EmailAddress.validate gave {answer!r}, expected {expected!r}"
                )


def _check_shipped_logger():
    """The wrappers must wrap the members and answer as they do, with debug logging off."""
    if logging.getLogger(ext_module.__name__).isEnabledFor(logging.DEBUG):
        raise SystemExit(f"bench: debug logging is on for {ext_module.__name__}; the wrapper is measured with it off")
    bind_validate_email("accept")
    for name, bare in BARE_MEMBERS.items():
        if LOGGED_MEMBERS[name].__wrapped__ is not bare:
            raise SystemExit(f"bench: the shipped logger's wrapper of {name} does not wrap it")
    if LOGGED_MEMBERS["validate"](ADDRESS) != BARE_MEMBERS["validate"](ADDRESS):
        raise SystemExit("bench: validate answers differently through the shipped logger's wrapper")


_check_bindings()
_check_shipped_logger()
