"""Imports the module, removes it from sys.modules and imports it again.  Prints (as a
Python literal) whether the second import gave the same module and class, and the factory
calls before and after."""

import importlib
import sys

import logger

first = importlib.import_module("tolvane.email_address")
cls = first.EmailAddress
calls = len(logger.factory_calls)
del sys.modules["tolvane.email_address"]
second = importlib.import_module("tolvane.email_address")
print(
    repr(
        dict(
            same_module=second is first,
            same_class=second.EmailAddress is cls,
            registered=sys.modules["tolvane.email_address"] is first,
            factory_calls=(calls, len(logger.factory_calls)),
        )
    )
)
