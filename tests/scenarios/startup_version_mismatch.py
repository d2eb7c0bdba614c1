"""Imports the module from the folder given as the argument, which holds a build declaring
another Python version, recording the warnings.  Prints (as a Python literal) the runtime
warnings and which names start-up bound."""

import importlib
import sys
import warnings

(folder,) = sys.argv[1:]
sys.path.insert(0, folder)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    module = importlib.import_module("tolvane.email_address")
print(
    repr(
        dict(
            variant=module.__file__.startswith(folder),
            warnings=[(w.category.__name__, str(w.message)) for w in caught if issubclass(w.category, RuntimeWarning)],
            complete=sorted(k for k in ("EmailAddress", "__test__", "logging", "validate_email") if k in vars(module)),
        )
    )
)
