"""With a logger module without ``logging`` (loggers/without_logging) and a callable module
registered as ``logger.logging``, imports the module.  Prints (as a Python literal) what was
bound as ``logging``, its calls and whether the logger gained the attribute."""

import importlib
import sys
import types

import logger


class FactoryModule(types.ModuleType):
    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return lambda target: target


submodule = FactoryModule("logger.logging")
submodule.calls = []
sys.modules["logger.logging"] = submodule
module = importlib.import_module("tolvane.email_address")
print(
    repr(
        dict(
            bound=module.logging is submodule,
            calls=submodule.calls,
            attribute_added=hasattr(logger, "logging"),
        )
    )
)
