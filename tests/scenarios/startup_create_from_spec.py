"""Hands a module spec straight to the creation hook through the C API, so that the import
system's own filling-in of module attributes does not hide what the hook copied.  Arguments:
the extension's path, a folder for a package's search locations and the name of the module
spec (see SPECS).  Prints (as a Python literal) where each module attribute came from, or the
exception the hook raised."""

import ctypes
import importlib.machinery
import sys
import types

# The API version that PyModule_FromDefAndSpec2 expects.
PYTHON_API_VERSION = 1013

path, folder, spec_name = sys.argv[1:]
loader = importlib.machinery.ExtensionFileLoader("tolvane.email_address", path)
library = ctypes.PyDLL(path)
library.PyInit_email_address.restype = ctypes.c_void_p
definition = library.PyInit_email_address()
create = ctypes.pythonapi.PyModule_FromDefAndSpec2
create.restype = ctypes.py_object
create.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]


class RaisingSpec:
    name = "tolvane.email_address"
    loader = None
    parent = "tolvane"
    submodule_search_locations = None

    @property
    def origin(self):
        raise ValueError("origin unreadable")


ORDINARY = dict(
    name="tolvane.email_address", loader=loader, origin=path, parent="tolvane", submodule_search_locations=None
)
SPECS = {
    "ordinary-module": lambda: types.SimpleNamespace(**ORDINARY),
    "none-values-copied": lambda: types.SimpleNamespace(
        name="renamed", loader=None, origin=None, parent=None, submodule_search_locations=None
    ),
    "no-origin-attribute": lambda: types.SimpleNamespace(**{k: v for k, v in ORDINARY.items() if k != "origin"}),
    "name-only": lambda: types.SimpleNamespace(name="tolvane.email_address"),
    "package-search-locations": lambda: types.SimpleNamespace(**dict(ORDINARY, submodule_search_locations=[folder])),
    "origin-lookup-raises": RaisingSpec,
}


def describe(module, spec):
    ns = vars(module)
    out = dict()
    for key, attribute in [
        ("__loader__", "loader"),
        ("__file__", "origin"),
        ("__package__", "parent"),
        ("__path__", "submodule_search_locations"),
    ]:
        if key not in ns:
            out[key] = "absent"
        elif hasattr(spec, attribute) and ns[key] is getattr(spec, attribute):
            out[key] = "copied from the ModuleSpec"
        else:
            out[key] = repr(ns[key])
    out["__name__"] = ns["__name__"]
    return out


spec = SPECS[spec_name]()
try:
    result = describe(create(definition, spec, PYTHON_API_VERSION), spec)
except Exception as exc:
    result = (type(exc).__name__, str(exc))
print(repr(result))
