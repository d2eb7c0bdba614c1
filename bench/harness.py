"""What every benchmark process sets up before it measures anything.

The identity ``logger`` goes first on ``sys.path`` so that the native module and the
pure-Python class are both assembled with decorators that return their argument.  The
dependency's ``validate_email`` is replaced in both modules by a cheap stand-in, so
that what is measured is the members' own cost and not the dependency's.
"""

import importlib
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
from email_validator import EmailNotValidError, ValidatedEmail  # noqa: E402

import pure_python  # noqa: E402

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
_current = [None]


def use_stand_in(kind):
    """Bind the stand-in ``kind`` ("accept" or "reject") as ``validate_email`` in both modules.

    Returns True when the binding changed, so callers know to warm up again.
    """
    if _current[0] == kind:
        return False
    stand_in = STAND_INS[kind]
    ext_module.validate_email = stand_in
    pure_python.validate_email = stand_in
    _current[0] = kind
    return True


def describe_environment():
    """Facts about the interpreter and the packages measured, for reports."""
    return {
        "python": sys.version.split()[0],
        "implementation": sys.implementation.name,
        "email_validator": email_validator.__version__,
        "extension": getattr(ext_module, "__file__", None),
        "logger": logger.__file__,
    }


def _check_stand_ins():
    """Both classes must answer from the stand-ins; the real dependency would ask DNS."""
    for kind, expected in (("reject", (False, "The domain name x does not exist")), ("accept", (True, "Valid"))):
        use_stand_in(kind)
        for cls in (ExtEmailAddress, PyEmailAddress):
            answer = cls.validate(ADDRESS)
            if answer != expected:
                raise SystemExit(f"bench: {cls.__module__}.EmailAddress.validate gave {answer!r}, expected {expected!r}")


_check_stand_ins()
