"""A logger whose factory or decorator raises on one chosen call, named by the environment
variable TOLVANE_LOGGER_FAILS_AT as "factory:N" or "decorator:N".  Each factory call records
the module object that is executing at that moment."""

import os
import sys

FAILING_PART, FAILING_CALL = os.environ["TOLVANE_LOGGER_FAILS_AT"].split(":")
factory_calls = []
executing = []


def logging(**kwargs):
    factory_calls.append(kwargs)
    executing.append(sys.modules.get("tolvane.email_address"))
    number = len(factory_calls)
    fails_here = number == int(FAILING_CALL)
    if fails_here and FAILING_PART == "factory":
        raise LookupError(f"factory refused call {number}")

    def decorate(target):
        if fails_here and FAILING_PART == "decorator":
            raise LookupError(f"decorator refused call {number}")
        return target

    return decorate
