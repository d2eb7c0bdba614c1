"""The submodule `logger.logging`, a module that can be called as the decorator factory."""

import sys
import types

calls = []


class _FactoryModule(types.ModuleType):
    def __call__(self, **kwargs):
        calls.append(kwargs)
        return lambda target: target


sys.modules[__name__].__class__ = _FactoryModule
