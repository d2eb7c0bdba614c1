"""Imports tolvane.email_address, then loads its extension file again under the bare name
email_address (the loader's steps, outside the import system), and reloads the module.
Prints (as a Python literal) what the second load gave and whether the first module kept
its spec and still reloads and works."""

import importlib
import importlib.util

from tolvane import email_address as mod

spec = mod.__spec__
second = importlib.util.spec_from_file_location("email_address", mod.__file__)
try:
    module = importlib.util.module_from_spec(second)
    second.loader.exec_module(module)
except ImportError as exc:
    outcome = ("ImportError", str(exc))
else:
    outcome = ("loaded", "the first module" if module is mod else "another module")
print(
    repr(
        {
            "second load": outcome,
            "spec kept": mod.__spec__ is spec,
            "reload": "the same module" if importlib.reload(mod) is mod else "another module",
            "works": mod.EmailAddress("jane.doe@example.com", 3).email,
        }
    )
)
