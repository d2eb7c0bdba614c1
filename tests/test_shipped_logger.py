"""The module together with the installed ``logger`` stand-in: everything works through
its wrappers, its records carry the module's name as logger name, and results and
exceptions pass through unchanged."""

import pytest

from support import SHIPPED_LOGGER, run_python_report, trace_name, MODULE_SOURCE_PATH

SETUP = '''
import logging as stdlib_logging
import sys
import logger
from tolvane.email_address import EmailAddress
mod = sys.modules["tolvane.email_address"]
records = []

class Keep(stdlib_logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelname, record.getMessage()))

def fake(email, **kwargs):
    if email == "interrupt@b.c":
        raise INTERRUPT
    return mod.ValidatedEmail() if email.endswith("@b.c") else None

INTERRUPT = KeyboardInterrupt()
mod.validate_email = fake
'''

USE = '''
from support import module_trace_entries
out = {}
i = EmailAddress("a@b.c", 3)
out["read"] = (i.email, i.timeout)
i.email, i.timeout = "x@b.c", 4.5
out["assigned"] = (i.email, i.timeout)
first, second = EmailAddress.validate("a@b.c"), EmailAddress.validate("a@b.c", timeout=1)
out["validate"] = (first, first[1] is second[1], EmailAddress.validate("a@elsewhere.org"))
out["is_valid"] = (i.is_valid, EmailAddress("a@elsewhere.org").is_valid)
try:
    EmailAddress(None)
except TypeError as exc:
    out["constructor error"] = (str(exc), module_trace_entries(exc.__traceback__))
try:
    EmailAddress.validate("interrupt@b.c")
except KeyboardInterrupt as exc:
    out["same exception"] = exc is INTERRUPT
    out["interrupt trace"] = module_trace_entries(exc.__traceback__)
out["records"] = records
print(repr(out))
'''

EXPECTED_USE = {
    "read": ("a@b.c", 3),
    "assigned": ("x@b.c", 4),
    "validate": ((True, "Valid"), True, (False, "Email is not valid")),
    "is_valid": (True, False),
    "constructor error": ("Argument 'email' has incorrect type (expected str, got NoneType)",
                          [(trace_name("__init__"), MODULE_SOURCE_PATH, 29)]),
    "same exception": True,
    "interrupt trace": [(trace_name("validate"), MODULE_SOURCE_PATH, 65)],
}


@pytest.fixture(scope="module")
def at_debug():
    return run_python_report(SETUP + '''
stdlib_logging.getLogger().addHandler(Keep())
stdlib_logging.getLogger().setLevel(stdlib_logging.DEBUG)
''' + USE, logger=SHIPPED_LOGGER)


def test_works_through_the_stand_in(at_debug):
    found = dict(at_debug)
    found.pop("records")
    assert found == EXPECTED_USE


def test_records_name_the_module_prefix(at_debug):
    records = at_debug["records"]
    assert records and {(name, level) for name, level, _ in records} == {("tolvane.email_address", "DEBUG")}


@pytest.mark.parametrize("start", [
    "call EmailAddress.__init__ args=(<tolvane.email_address.EmailAddress object at 0x",
    "EmailAddress.__init__ returned None",
    "call EmailAddress.validate args=('a@b.c',) kwargs={}",
    "EmailAddress.validate returned (True, 'Valid')",
    "call EmailAddress.validate args=() kwargs={'email': 'x@b.c', 'timeout': 4}",
    "EmailAddress.__init__ raised TypeError(\"Argument 'email' has incorrect type (expected str, got NoneType)\")",
    "EmailAddress.validate raised KeyboardInterrupt()",
])
def test_records_of_calls_results_and_exceptions(at_debug, start):
    assert any(message.startswith(start) for _, _, message in at_debug["records"]), at_debug["records"]


def test_quiet_without_debug_level():
    found = run_python_report(SETUP + '''
stdlib_logging.getLogger().addHandler(Keep())
stdlib_logging.getLogger().setLevel(stdlib_logging.INFO)
''' + USE, logger=SHIPPED_LOGGER)
    assert found.pop("records") == []
    assert found == EXPECTED_USE


def test_wrappers_keep_the_method_objects_and_their_metadata():
    found = run_python_report(SETUP + '''
import inspect
ns = EmailAddress.__dict__
method = type(ns["email"].fget)
wrapped_validate = ns["validate"]
out = {
    "validate stays static": type(wrapped_validate) is staticmethod,
    "wraps the method objects": (type(wrapped_validate.__func__.__wrapped__) is method, type(ns["__init__"].__wrapped__) is method),
    "names": (EmailAddress.validate.__qualname__, EmailAddress.__init__.__qualname__, EmailAddress.validate.__module__),
    "doc": EmailAddress.validate.__doc__ == wrapped_validate.__func__.__wrapped__.__doc__ and EmailAddress.validate.__doc__ is not None,
    "signature": (str(inspect.signature(EmailAddress.validate)), str(inspect.signature(EmailAddress.__init__))),
    "decorated static method": type(logger.logging(prefix="p")(staticmethod(len))) is staticmethod,
}
print(repr(out))
''', logger=SHIPPED_LOGGER)
    assert found == {
        "validate stays static": True,
        "wraps the method objects": (True, True),
        "names": ("EmailAddress.validate", "EmailAddress.__init__", "tolvane.email_address"),
        "doc": True,
        "signature": ("(email: 'str', timeout: 'int' = 2) -> 'tuple[bool, str]'",
                      "(self, email: 'str' = None, timeout: 'int' = 15)"),
        "decorated static method": True,
    }
