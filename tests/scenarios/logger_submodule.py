"""Imports tolvane.email_address after the package tests/scenarios/loggers/package/logger,
which lacks `logging`: the submodule `logger.logging` is found only through the import
machinery.  Prints (as JSON) what was imported and how the factory was called."""

import json
import sys

import logger

before = {"attribute": hasattr(logger, "logging"), "submodule loaded": "logger.logging" in sys.modules}
import tolvane.email_address as module  # noqa: E402

submodule = sys.modules.get("logger.logging")
print(
    json.dumps(
        {
            "before": before,
            "bound submodule": submodule is not None and module.logging is submodule,
            "factory calls": getattr(submodule, "calls", None),
            "works": module.EmailAddress("jane.doe@example.com", 3).email,
        }
    )
)
