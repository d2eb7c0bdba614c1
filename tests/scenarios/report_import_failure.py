"""Imports tolvane.email_address and prints (as JSON) how the import failed: the
exception's type, message and notes, and the module's trace entries as (function name,
line).  Prints "imported" when it succeeds.

With the argument ``bare-logger`` a module ``logger`` without a file (and without
``logging``) is put into sys.modules first; with ``file-none-logger``, one whose
``__file__`` is None; with ``missing-logger``, None (so that ``import logger`` fails).
"""

import json
import sys
import types

if sys.argv[1:] == ["bare-logger"]:
    sys.modules["logger"] = types.ModuleType("logger")
elif sys.argv[1:] == ["file-none-logger"]:
    sys.modules["logger"] = types.ModuleType("logger")
    sys.modules["logger"].__file__ = None
elif sys.argv[1:] == ["missing-logger"]:
    sys.modules["logger"] = None

try:
    import tolvane.email_address  # noqa: F401
except Exception as exc:
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "src/tolvane/email_address.py":
            entries.append([code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    report = {
        "type": type(exc).__name__,
        "message": str(exc),
        "notes": getattr(exc, "__notes__", None),
        "entries": entries,
    }
else:
    report = "imported"
print(json.dumps(report))
