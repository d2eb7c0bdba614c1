"""Sweeps allocation failures over module start-up, one forked child per N, and prints the
reports as JSON.

Start-up runs the module's creation and execution hooks through the interpreter's own
extension loader functions, as the import system does, but without the import system's
interpreted code: with every allocation failing, that code can spin for ever on its own.
"""

import _imp
import _testcapi
import gc
import importlib.util
import sys

import email_validator

import logger  # noqa: F401 (imported before the sweep, so that start-up finds it loaded)
import tolvane  # noqa: F401 (the package, so that only the extension is new to each child)
from allocation_failures import chain_fault, describe, fork_sweep, stand_in_lost

NAME = "tolvane.email_address"
module_spec = importlib.util.find_spec(NAME)
assert module_spec is not None and NAME not in sys.modules
modules = sys.modules


def start(n, every_later):
    # Creation and execution, with sys.modules handled as the import system does.
    sys._getframe()
    gc.disable()
    _testcapi.set_nomemory(n - 1, 0 if every_later else n)
    try:
        module = _imp.create_dynamic(module_spec)
        modules[NAME] = module
        _imp.exec_dynamic(module)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        gc.enable()
        modules.pop(NAME, None)
        return False, exc
    _testcapi.remove_mem_hooks()
    gc.enable()
    return True, module


def works(module):
    module.validate_email = lambda email, check_deliverability, timeout: email_validator.ValidatedEmail()
    item = module.EmailAddress("jane.doe@example.com", 3)
    return (item.email, item.timeout, item.is_valid, module.EmailAddress.validate("x@y.z")) == (
        "jane.doe@example.com",
        3,
        True,
        (True, "Valid"),
    )


def step(n, every_later):
    ok, value = start(n, every_later)
    if ok:
        return {"label": "success" if works(value) else "FAULT started module does not work"}
    fault = chain_fault(value)
    if fault:
        return {"label": "FAULT " + fault}
    if type(value) is MemoryError:
        label = "memory-error"
    elif type(value) is SystemError and stand_in_lost(str(value)):
        label = "stand-in-lost-exception"
    else:
        return {"label": "FAULT unexpected " + describe(value)}
    del value
    # A failed start-up leaves nothing behind that stops a later one.
    ok, value = start(10**9, False)
    if not ok:
        return {"label": "FAULT start-up after failure: " + describe(value)}
    return {"label": label if works(value) else "FAULT module started after failure does not work"}


fork_sweep(step)
