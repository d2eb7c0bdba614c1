"""With loggers/init_kinds, whose decorator hands back the kind of constructor that
INIT_KIND names: constructs EmailAddress through its own vector call and through the
generic type call, by position and by keyword, with the address given as the argument, and
prints (as a Python literal) what the constructor was called with and the slots' contents."""

import sys

import logger
from tolvane.email_address import EmailAddress

address = sys.argv[1]
CALLS = {
    "by position": ((address, 5), {}),
    "by keyword": ((), {"email": address, "timeout": 5}),
}


def contents(instance):
    return tuple(getattr(instance, slot, "empty") for slot in ("_EmailAddress__email", "_EmailAddress__timeout"))


report = {}
for label, (args, kwargs) in CALLS.items():
    for way, construct in (
        ("class call", EmailAddress),
        ("type call", lambda *a, **k: type.__call__(EmailAddress, *a, **k)),
    ):
        logger.calls.clear()
        instance = construct(*args, **kwargs)
        report[label, way] = (list(logger.calls), contents(instance))
print(repr(report))
