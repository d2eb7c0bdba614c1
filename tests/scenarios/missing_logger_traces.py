"""With ``logger`` missing, imports the module twice, then with ``logger`` back once more
and calls validate without arguments.  Prints (as a Python literal) what the two failed
imports' start-up frames share, and the formatted tracebacks of the first failed import
and of the binding failure."""

import importlib
import traceback

from module_hiding import hide, reveal


def startup_failure():
    try:
        importlib.import_module("tolvane.email_address")
    except ModuleNotFoundError as exc:
        return exc
    raise AssertionError("the import succeeded")


def startup_frame(exc):
    tb = exc.__traceback__
    while tb.tb_frame.f_code.co_name != "init tolvane.email_address":
        tb = tb.tb_next
    return tb.tb_frame


hide("logger")
first_failure, second_failure = startup_failure(), startup_failure()
first, second = startup_frame(first_failure), startup_frame(second_failure)
reveal("logger")
module = importlib.import_module("tolvane.email_address")
try:
    module.EmailAddress.validate()
except TypeError as exc:
    binding_failure = exc
print(
    repr(
        {
            "shared_code": first.f_code is second.f_code,
            "distinct_globals": first.f_globals is not second.f_globals,
            "names": (first.f_globals["__name__"], second.f_globals["__name__"]),
            "lines": (first.f_lineno, second.f_lineno),
            "texts": ["".join(traceback.format_exception(exc)) for exc in (first_failure, binding_failure)],
        }
    )
)
