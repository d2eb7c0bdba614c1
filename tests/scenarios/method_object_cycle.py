"""Makes a cycle through one attribute of the email setter's method object (the argument
names it, "none" for no cycle): either back to the class or, through a tuple (which
cannot break a cycle itself), back to the method object.  Then drops the class and
prints (as a Python literal) whether the class and the method object were freed, and how
many method objects the collector still tracks."""

import gc
import sys
import warnings
import weakref

import logger
from tolvane import email_address as mod


def make_cycle(attribute, f, cls):
    if attribute == "__dict__":
        f.owner = cls
    elif attribute == "__dict__ to itself":
        f.me = f
    elif attribute == "__defaults__":
        f.__defaults__ = (cls,)
    elif attribute == "__defaults__ to itself":
        f.__defaults__ = (f,)
    elif attribute == "__kwdefaults__":
        f.__kwdefaults__ = {"owner": cls}
    elif attribute == "__annotations__":
        f.__annotations__ = {"owner": cls}
    elif attribute == "__doc__":
        f.__doc__ = cls
    elif attribute == "__doc__ to itself":
        f.__doc__ = (f,)
    elif attribute == "__module__":
        f.__module__ = cls
    elif attribute == "__module__ to itself":
        f.__module__ = (f,)
    else:
        assert attribute == "none", attribute


warnings.simplefilter("ignore")
f = mod.EmailAddress.__dict__["email"].fset
make_cycle(sys.argv[1], f, mod.EmailAddress)
method_type = type(f)
refs = [weakref.ref(mod.EmailAddress), weakref.ref(f)]
del f, mod.EmailAddress
logger.decorated.clear()
gc.collect()
print(repr(([r() is None for r in refs], sum(type(o) is method_type for o in gc.get_objects()))))
