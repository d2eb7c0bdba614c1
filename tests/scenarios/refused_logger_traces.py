"""With a logger whose factory refuses its first call (loggers/refuse_first), imports the
module (which fails), imports it again and calls the constructor with too many arguments,
a few times.  Prints (as a Python literal) the module's trace entries of the start-up
failure and of the first call, what their frames share with the module and with each
other, and the frames from the start-up entry inward."""

import importlib
import os
import traceback

from support import MODULE_SOURCE_PATH, module_trace_entries

try:
    importlib.import_module("tolvane.email_address")
except LookupError as exc:
    startup = exc
module = importlib.import_module("tolvane.email_address")
# Binding failures of the constructor, at the line where start-up failed.
BINDING_FAILURES = 3
bindings = []
for _ in range(BINDING_FAILURES):
    try:
        module.EmailAddress(1, 2, 3, 4)
    except TypeError as exc:
        bindings.append(exc)
binding = bindings[0]


def module_frame(tb):
    while tb.tb_frame.f_code.co_filename != MODULE_SOURCE_PATH:
        tb = tb.tb_next
    return tb.tb_frame


startup_frame, binding_frame = module_frame(startup.__traceback__), module_frame(binding.__traceback__)
frames = [
    (f.f_code.co_name, os.path.basename(f.f_code.co_filename)) for f, _ in traceback.walk_tb(startup.__traceback__)
]
print(
    repr(
        {
            "startup": module_trace_entries(startup.__traceback__),
            "binding": module_trace_entries(binding.__traceback__),
            "distinct_code": startup_frame.f_code is not binding_frame.f_code,
            "binding_code_objects": len({id(module_frame(exc.__traceback__).f_code) for exc in bindings}),
            "binding_globals": binding_frame.f_globals is vars(module),
            "startup_globals": startup_frame.f_globals is not vars(module),
            "inward": frames[frames.index(("init tolvane.email_address", "email_address.py")) :],
        }
    )
)
