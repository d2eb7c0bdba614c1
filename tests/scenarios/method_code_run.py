"""Runs the code of each method object of EmailAddress, as a function made from its code
object and globals (the usual way to copy a function), plainly, under a trace function and
under sys.monitoring.  Prints (as a Python literal), for each method and each way, the
exception the run raised and the file and line of the run's last traceback entry."""

import sys
import types

from support import method_object

KEYS = ["__init__", "email.fget", "email.fset", "validate", "timeout.fget", "timeout.fset", "is_valid.fget"]


def run(function):
    copy = types.FunctionType(function.__code__, function.__globals__)
    try:
        copy(*range(function.__code__.co_argcount))
    except BaseException as exc:
        tb = exc.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        return (type(exc).__name__, str(exc), tb.tb_frame.f_code.co_filename, tb.tb_lineno)
    return ("returned",)


def traced(function):
    sys.settrace(lambda frame, event, arg: None)
    try:
        return run(function)
    finally:
        sys.settrace(None)


def monitored(function):
    monitoring = sys.monitoring
    tool = monitoring.DEBUGGER_ID
    events = monitoring.events.LINE | monitoring.events.PY_START | monitoring.events.RAISE
    monitoring.use_tool_id(tool, "method code run")
    try:
        for event in (monitoring.events.LINE, monitoring.events.PY_START, monitoring.events.RAISE):
            monitoring.register_callback(tool, event, lambda *args: None)
        monitoring.set_events(tool, events)
        return run(function)
    finally:
        monitoring.set_events(tool, 0)
        monitoring.free_tool_id(tool)


WAYS = {"plain": run, "traced": traced, "monitored": monitored}
print(repr({key: {way: call(method_object(key)) for way, call in WAYS.items()} for key in KEYS}))
