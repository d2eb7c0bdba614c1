"""Imports the module from the folder given as the argument, which holds a build declaring
another Python version, while warnings are errors (PYTHONWARNINGS), then again with the
warning ignored.  Prints (as a Python literal) the first failure and the second module."""

import importlib
import sys
import warnings

from support import module_trace_entries

(folder,) = sys.argv[1:]
sys.path.insert(0, folder)
try:
    importlib.import_module("tolvane.email_address")
except BaseException as exc:
    failure = (type(exc).__name__, str(exc), module_trace_entries(exc.__traceback__))
else:
    failure = "imported"
warnings.simplefilter("ignore", RuntimeWarning)
module = importlib.import_module("tolvane.email_address")
print(
    repr(
        dict(
            failure=failure,
            variant=module.__file__.startswith(folder),
            works=module.EmailAddress("jane.doe@example.com").email,
        )
    )
)
