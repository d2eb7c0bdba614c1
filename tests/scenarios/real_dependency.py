"""The real email_validator in its test mode, where deliverability needs no DNS, behind an
audit hook that fails and records any socket use.  Prints (as a Python literal) whether
the module calls email_validator's own function, each address's result beside
email_validator's verdict, is_valid of a valid and an invalid address, and the socket
events seen."""

import sys

import email_validator

email_validator.TEST_ENVIRONMENT = True
traffic = []


def guard(event, args):
    if event.startswith("socket."):
        traffic.append(event)
        raise OSError(f"network use: {event}")


sys.addaudithook(guard)

from tolvane import email_address as mod  # noqa: E402
from tolvane.email_address import EmailAddress  # noqa: E402


def reference(address):
    try:
        email_validator.validate_email(address, check_deliverability=True, timeout=2)
    except email_validator.EmailNotValidError as exc:
        return str(exc)
    return "Valid"


ADDRESSES = [
    "jane.doe@example.com",
    "jane@test",
    "x@sub.example.org",
    "jane.doe@example",
    "no-at-sign",
    "",
    "a@b@example.com",
    "x@localhost",
    "jane doe@example.com",
    ".jane@example.com",
    "x@" + "a" * 64 + ".com",
]
print(
    repr(
        {
            "same function": mod.validate_email is email_validator.validate_email,
            "results": {address: (EmailAddress.validate(address), reference(address)) for address in ADDRESSES},
            "is_valid": (EmailAddress("jane.doe@example.com").is_valid, EmailAddress("no-at-sign").is_valid),
            "traffic": traffic,
        }
    )
)
