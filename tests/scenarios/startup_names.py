"""Runs start-up attempts of tolvane.email_address in order, under its dotted name and
under another one, and prints (as JSON) what sys.modules holds after each.

Each argument is one step, ``ACTION:ROUTE``:
  ACTION  ok (start-up can succeed), fail (``import logger`` fails), fail-replacing (the
          ``logger`` import puts "replacement" under the dotted name, then fails),
          occupy (puts "occupant" under the dotted name), vacate (removes what is there)
  ROUTE   dotted (the import system, as tolvane.email_address), other (the import system,
          as the top-level module email_address, from a link to the extension file),
          direct (a loader's exec_module of the extension file, outside the import
          system, under the name email_address), placed (as direct, the program having
          put the module object under the dotted name itself first)
After the steps, ``from tolvane.email_address import EmailAddress`` is tried once more.
"""

import importlib
import importlib.machinery
import importlib.util
import json
import os
import sys
import tempfile
import types

DOTTED = "tolvane.email_address"
OTHER = "email_address"
EXTENSION = importlib.util.find_spec(DOTTED).origin

# A link, not a copy: the loader then maps the same shared library, whose process-wide
# state all routes share (a copy would be a second library with state of its own).
folder = tempfile.mkdtemp(prefix="tolvane-names-")
suffix = next(s for s in importlib.machinery.EXTENSION_SUFFIXES if EXTENSION.endswith(s))
os.symlink(EXTENSION, os.path.join(folder, OTHER + suffix))
sys.path.insert(0, folder)

namespaces = []  # (step, namespace) of every module object an attempt executed


def replacing_logger():
    module = types.ModuleType("logger")

    def __getattr__(name):
        sys.modules[DOTTED] = "replacement"
        raise AttributeError(name)

    module.__getattr__ = __getattr__
    return module


def failed_namespace(exc):
    # The frame of the start-up trace entry has the failed module's namespace as globals.
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name == "init tolvane.email_address":
            return tb.tb_frame.f_globals
        tb = tb.tb_next
    return None


def load(route, step):
    if route == "dotted":
        return importlib.import_module(DOTTED)
    if route == "other":
        return importlib.import_module(OTHER)
    spec = importlib.util.spec_from_file_location(OTHER, EXTENSION)
    module = importlib.util.module_from_spec(spec)
    namespaces.append((step, vars(module)))
    if route == "placed":
        sys.modules[DOTTED] = module
    spec.loader.exec_module(module)
    return module


def describe(entry):
    if entry is None:
        return "absent"
    if not isinstance(entry, types.ModuleType):
        return entry
    for step, namespace in namespaces:
        if vars(entry) is namespace:
            return f"step {step} " + ("working" if "EmailAddress" in namespace else "dead")
    return "unknown module"


def run(step, action, route):
    if action == "occupy":
        sys.modules[DOTTED] = "occupant"
        return "done"
    if action == "vacate":
        sys.modules.pop(DOTTED, None)
        return "done"
    sys.modules.pop("logger", None)
    if action == "fail":
        sys.modules["logger"] = None
    elif action == "fail-replacing":
        sys.modules["logger"] = replacing_logger()
    try:
        module = load(route, step)
    except ImportError as exc:
        namespace = failed_namespace(exc)
        if namespace is not None and all(namespace is not known for _, known in namespaces):
            namespaces.append((step, namespace))
        return type(exc).__name__
    finally:
        sys.modules.pop("logger", None)
    if all(vars(module) is not known for _, known in namespaces):
        namespaces.append((step, vars(module)))
    return "ok"


report = []
for step, argument in enumerate(sys.argv[1:], 1):
    action, _, route = argument.partition(":")
    outcome = run(step, action, route)
    report.append([argument, outcome, describe(sys.modules.get(DOTTED)), describe(sys.modules.get(OTHER))])
try:
    from tolvane.email_address import EmailAddress
except ImportError as exc:
    final = type(exc).__name__
else:
    final = describe(sys.modules[DOTTED]) if EmailAddress is sys.modules[DOTTED].EmailAddress else "another class"
report.append(["final import", final])
print(json.dumps(report))
