"""Sweeps allocation failures over the making of an uncached trace entry, one forked child
per N, and prints the reports as JSON.  The argument ``prefilled`` caches another entry
first, so that the cache exists and has room; ``absent`` leaves it to the failing call."""

import sys

from allocation_failures import chain_fault, describe, fork_sweep, under_failure
from tolvane import email_address as mod
from tolvane.email_address import EmailAddress

MESSAGE = "validate() takes at least 1 positional argument (0 given)"
TRACE_NAME = "tolvane.email_address.EmailAddress.validate"
PREFILL = sys.argv[1] == "prefilled"

if PREFILL:
    # Another entry is cached first, so the cache exists and has room.
    try:
        EmailAddress.__dict__["email"].fget()
    except TypeError:
        pass


def entry_code(exc):
    tb, found = exc.__traceback__, None
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "src/tolvane/email_address.py":
            found = (code, code.co_name, tb.tb_lineno, tb.tb_frame.f_globals is vars(mod))
        tb = tb.tb_next
    return found


def fail_once():
    try:
        EmailAddress.validate()
    except TypeError as exc:
        return entry_code(exc)
    raise AssertionError("validate() did not fail")


def step(n, every_later):
    ok, value = under_failure(n, EmailAddress.validate, every_later)
    if ok:
        return {"label": "FAULT returned " + describe(value)}
    fault = chain_fault(value)
    if fault:
        return {"label": "FAULT " + fault}
    if type(value) is MemoryError:
        return {"label": "memory-error"}
    if type(value) is not TypeError or str(value) != MESSAGE:
        return {"label": "FAULT unexpected " + describe(value)}
    entry = entry_code(value)
    if entry is None or entry[1:] != (TRACE_NAME, 45, True):
        return {"label": f"FAULT entry {entry!r}"}
    first, second = fail_once(), fail_once()
    if first[0] is not second[0]:
        return {"label": "FAULT the cache does not keep entries after the failure"}
    # The entry is there; whether its code object went into the cache tells whether the
    # cache could take it.
    return {"label": "success" if entry[0] is first[0] else "entry-not-cached"}


fork_sweep(step)
