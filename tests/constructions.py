"""What constructing EmailAddress gives, and raw vector calls of it, shared by the fast-path
tests and their scenarios."""

from doubles import OwnHash
from support import described_exception

ADDRESS = "jane.doe@b.example"


def made(make):
    """What constructing with ``make()`` gave: the instance's class and contents, or the exception."""
    try:
        instance = make()
    except BaseException as exc:
        return described_exception(exc)
    return ("made", type(instance).__name__, instance.email, instance.timeout)


# A raw vector call: positional values, then keyword values named by `names`; and the
# keyword dict that the interpreter's generic call makes of the same names and values.
RAW_CALLS = {
    "exact str names": ([ADDRESS, 5], ("email", "timeout"), {"email": ADDRESS, "timeout": 5}),
    "non-str name": ([ADDRESS], (1,), {1: ADDRESS}),
    "one name twice": ([ADDRESS, 5], ("email", "email"), {"email": 5}),
    "name equal but not the same object": (
        [ADDRESS, 5],
        ("email", "".join(["ema", "il"])),
        {"email": 5},
    ),
    "str subclass name with its own hash": ([ADDRESS], (OwnHash("email"),), {OwnHash("email"): ADDRESS}),
}
