"""Makes the first import of the module fail in the way named by the argument (see
BREAKS), repairs the cause and imports it again.  Prints (as a Python literal) the failure,
its trace entries, the names the failed attempt had bound and whether the second import
made a working module of its own."""

import builtins
import importlib
import sys
import types

import tolvane  # noqa: F401  (the package itself imports before a builtin is hidden)
from module_hiding import hide, reveal
from support import module_trace_entries

IMPORTED_NAMES = ["EmailAddress", "EmailNotValidError", "ValidatedEmail", "__test__", "logging", "validate_email"]


def provide_logging():
    import logger

    logger.logging = lambda **kwargs: lambda target: target


def stand_in_email_validator():
    # An email_validator without ValidatedEmail.
    stand_in = types.ModuleType("email_validator")

    class EmailNotValidError(ValueError):
        pass

    def validate_email(email, **kwargs):
        raise EmailNotValidError("stand-in")

    stand_in.EmailNotValidError, stand_in.validate_email = EmailNotValidError, validate_email
    sys.modules["email_validator"] = stand_in


def provide_validated_email():
    sys.modules["email_validator"].ValidatedEmail = type("ValidatedEmail", (), {})


def hide_builtin(name):
    saved = getattr(builtins, name)
    delattr(builtins, name)
    return lambda: setattr(builtins, name, saved)


def nothing():
    pass


def break_with(setup, fix):
    # The setup runs now; the fix is returned for after the failure.
    setup()
    return fix


# Each way to break the first import: a function that breaks it and returns the repair.
BREAKS = {
    "logger-missing": lambda: break_with(lambda: hide("logger"), lambda: reveal("logger")),
    "logger-without-logging": lambda: provide_logging,
    "email-validator-without-ValidatedEmail": lambda: break_with(stand_in_email_validator, provide_validated_email),
    "builtin-property-missing": lambda: hide_builtin("property"),
    "builtin-staticmethod-missing": lambda: hide_builtin("staticmethod"),
    "logger-refuses": lambda: nothing,
}

repair = BREAKS[sys.argv[1]]()
try:
    import tolvane.email_address  # noqa: F401
except BaseException as exc:
    failure = exc
else:
    raise SystemExit("the first import succeeded")
frames = []
tb = failure.__traceback__
while tb is not None:
    if tb.tb_frame.f_code.co_name == "init tolvane.email_address":
        frames.append(tb.tb_frame)
    tb = tb.tb_next
failed = frames[0].f_globals if frames else dict()
repair()
module = importlib.import_module("tolvane.email_address")
instance = module.EmailAddress("jane.doe@example.com", 3)
print(
    repr(
        dict(
            type=type(failure).__name__,
            message=str(failure),
            entries=module_trace_entries(failure.__traceback__),
            failed_name=failed.get("__name__"),
            bound=sorted(k for k in IMPORTED_NAMES if k in failed),
            new_module=vars(module) is not failed,
            works=(instance.email, instance.timeout),
        )
    )
)
