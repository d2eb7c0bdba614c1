"""Imports the module in a second interpreter first, then in the main one.  Prints (as a
Python literal) the second interpreter's outcome and the main interpreter's."""

import _interpreters
import importlib

interpreter = _interpreters.create(_interpreters.new_config("legacy"))
try:
    info = _interpreters.exec(interpreter, "import tolvane.email_address")
finally:
    _interpreters.destroy(interpreter)
try:
    importlib.import_module("tolvane.email_address")
except BaseException as exc:
    main = (type(exc).__name__, str(exc))
else:
    main = "imported"
print(repr(dict(sub=info, main=main)))
