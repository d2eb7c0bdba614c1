"""Run by the embedding program tests/c_sources/reinitialise.c in each runtime it starts:
imports tolvane.email_address, with the module ``logger`` missing when the environment's
HIDE_LOGGER_IN_RUNTIME names this runtime's number (counted in the environment variable
EMBEDDED_RUNTIME, which this code advances).  Prints (as a Python literal) what the import
gave and what the module then does."""

import os
import sys

runtime = int(os.environ.get("EMBEDDED_RUNTIME", "0")) + 1
os.environ["EMBEDDED_RUNTIME"] = str(runtime)
if os.environ.get("HIDE_LOGGER_IN_RUNTIME") == str(runtime):
    sys.modules["logger"] = None
try:
    from tolvane import email_address as mod
except ImportError as exc:
    print(repr((runtime, "ImportError", str(exc))))
else:
    instance = mod.EmailAddress("jane.doe@example.com", 3)
    print(
        repr(
            (
                runtime,
                "imported",
                sorted(name for name in vars(mod) if not name.startswith("__")),
                (instance.email, instance.timeout),
                mod.EmailAddress.validate("no-at-sign")[0],
            )
        )
    )
