"""Imports tolvane.email_address after the package tests/scenarios/logger_package/logger,
which lacks `logging`: the submodule `logger.logging` is found only through the import
machinery.  Prints (as JSON) what was imported and how the factory was called."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "logger_package"))

import logger  # noqa: E402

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
