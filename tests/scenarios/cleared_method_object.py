"""Reads a method object that the collector has cleared (the argument names it as
``support.method_object`` does), with a logger whose decorators return their argument.

The method object is detached from the class and left in a cycle of garbage with a
``Holder``; while the collector clears that cycle, a finaliser it runs first gives
``Holder`` a ``__del__`` that keeps the method object.  Then every reader of its attributes
runs on it, and the results are printed as a Python literal: for each reader, the value
(``repr`` and ``__reduce__`` as the text they make) or the exception's type and message."""

import gc
import re
import sys
import warnings

import logger
from support import method_object
from tolvane import email_address as mod
from tolvane.email_address import EmailAddress

key = sys.argv[1]
f = method_object(key)
if key == "__init__":
    del EmailAddress.__init__
elif key == "validate":
    del EmailAddress.validate
else:
    setattr(EmailAddress, key.split(".")[0], None)
logger.decorated.clear()
kept = []


class Holder:
    pass


class Armer:
    def __del__(self):
        Holder.__del__ = lambda self: kept.append(self.f)


gc.disable()
holder = Holder()
holder.f = f
f.holder = holder
armer = Armer()
armer.me = armer
del f, holder, armer
gc.collect()
(cleared,) = kept


def outcome(read):
    try:
        return ("value", read())
    except Exception as exc:
        return ("raised", type(exc).__name__, str(exc))


def set_qualname():
    cleared.__qualname__ = "Renamed.qualname"
    return cleared.__qualname__


def set_name():
    cleared.__name__ = "renamed"
    return cleared.__name__


def set_defaults():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cleared.__defaults__ = (1,)
    return cleared.__defaults__


READERS = {
    "repr": lambda: re.sub(r"0x[0-9a-f]+", "ADDRESS", repr(cleared)),
    "__reduce__": lambda: cleared.__reduce__(),
    "__qualname__": lambda: cleared.__qualname__,
    "__name__": lambda: cleared.__name__,
    "__doc__": lambda: cleared.__doc__,
    "__module__": lambda: cleared.__module__,
    "__globals__ is the module namespace": lambda: cleared.__globals__ is vars(mod),
    "__code__.co_name": lambda: cleared.__code__.co_name,
    "__closure__": lambda: cleared.__closure__,
    "__defaults__": lambda: cleared.__defaults__,
    "__kwdefaults__": lambda: cleared.__kwdefaults__,
    "__annotations__": lambda: cleared.__annotations__,
    "__dict__": lambda: cleared.__dict__,
    "_is_coroutine": lambda: cleared._is_coroutine,
    "call without arguments": lambda: cleared(),
    # Setters after the readers, which see the cleared state.
    "__qualname__ set": set_qualname,
    "__name__ set": set_name,
    "__defaults__ set": set_defaults,
}

print(repr({label: outcome(read) for label, read in READERS.items()}))
