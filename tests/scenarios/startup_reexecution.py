"""With a logger whose factory refuses its first call (loggers/failing), imports the module
(which fails), imports it again and hands a module object to the execution hook through the
C API: the recorded module ("module"), the module of the failed import ("earlier") or a new
module object ("new"), the argument.  The import system marks an executed module object and
never executes it twice, so this is the way to reach the guard.  Prints (as a Python
literal) the hook's outcome and whether anything changed."""

import ctypes
import importlib
import sys
import types

import logger
from support import module_trace_entries

try:
    import tolvane.email_address  # noqa: F401
except LookupError:
    pass
earlier = logger.executing[0]
module = importlib.import_module("tolvane.email_address")
library = ctypes.PyDLL(module.__file__)
library.PyInit_email_address.restype = ctypes.c_void_p
execute = ctypes.pythonapi.PyModule_ExecDef
execute.restype = ctypes.c_int
execute.argtypes = [ctypes.py_object, ctypes.c_void_p]
target = {"module": module, "earlier": earlier, "new": types.ModuleType("email_address")}[sys.argv[1]]
snapshot = dict(vars(module))
calls = len(logger.factory_calls)
sentinel = object()
module.validate_email = sentinel
try:
    outcome = execute(target, library.PyInit_email_address())
except BaseException as exc:
    outcome = (type(exc).__name__, str(exc), module_trace_entries(exc.__traceback__))
print(
    repr(
        dict(
            distinct=earlier is not None and earlier is not module,
            outcome=outcome,
            unchanged=(
                module.validate_email is sentinel
                and all(vars(module)[k] is v for k, v in snapshot.items() if k != "validate_email")
                and len(logger.factory_calls) == calls
            ),
            target_untouched="EmailAddress" not in vars(target) if target is not module else None,
            still_recorded=importlib.import_module("tolvane.email_address") is module,
        )
    )
)
