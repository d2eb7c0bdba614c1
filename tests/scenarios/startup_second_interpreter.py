"""Imports the module in the main interpreter, where it succeeds ("after-success") or fails
for a hidden logger ("after-failed-import"), then in a second interpreter.  Prints (as a
Python literal) the second interpreter's failure and the main interpreter's module after."""

import _interpreters
import importlib
import sys

from module_hiding import hide
from support import MODULE_SOURCE_PATH

case = sys.argv[1]
if case == "after-success":
    module = importlib.import_module("tolvane.email_address")
else:
    hide("logger")
    try:
        importlib.import_module("tolvane.email_address")
    except ModuleNotFoundError:
        pass
    else:
        raise SystemExit("the import in the main interpreter succeeded")
interpreter = _interpreters.create(_interpreters.new_config("legacy"))
try:
    info = _interpreters.exec(interpreter, "import tolvane.email_address")
finally:
    _interpreters.destroy(interpreter)
if case == "after-success":
    main = (
        importlib.import_module("tolvane.email_address") is module,
        module.EmailAddress("jane.doe@example.com").email,
    )
else:
    main = "not imported"
print(
    repr(
        dict(
            sub=None if info is None else (info.type.__name__, info.msg),
            entry_in_traceback=None if info is None else MODULE_SOURCE_PATH in info.errdisplay,
            main=main,
        )
    )
)
