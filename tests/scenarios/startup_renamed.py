"""Imports a copy of the extension as the top-level module ``email_address`` from the folder
given as the first argument, while sys.modules["tolvane.email_address"] is free
("key-free"), holds an object ("key-holds-object") or holds None ("key-holds-None"), the
second argument.  Prints (as a Python literal) what the import made and registered."""

import importlib
import sys

import logger

folder, case = sys.argv[1:]
occupant = {"key-free": "absent", "key-holds-object": object(), "key-holds-None": None}[case]
sys.path.insert(0, folder)
if occupant != "absent":
    sys.modules["tolvane.email_address"] = occupant
module = importlib.import_module("email_address")
entry = sys.modules.get("tolvane.email_address", "missing")
print(
    repr(
        dict(
            name=module.__name__,
            file=module.__file__.startswith(folder),
            package=module.__package__,
            registered_as_name=sys.modules["email_address"] is module,
            dotted_entry="the module" if entry is module else "the occupant" if entry is occupant else repr(entry),
            prefixes=[kwargs for args, kwargs in logger.factory_calls],
            class_module=module.EmailAddress.__module__,
            works=module.EmailAddress("jane.doe@example.com", 3).email,
        )
    )
)
