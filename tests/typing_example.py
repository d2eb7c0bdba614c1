"""Everyday use of EmailAddress, checked with ``mypy --strict`` against the shipped stubs."""

from typing import assert_type

from tolvane.email_address import EmailAddress


def first_invalid(addresses: list[str], timeout: int = 3) -> tuple[str, str] | None:
    for address in addresses:
        valid, reason = EmailAddress.validate(address, timeout)
        if not valid:
            return address, reason
    return None


def update(record: EmailAddress, address: str) -> bool:
    record.email = address
    record.timeout = record.timeout + 1
    return record.is_valid


record = EmailAddress("jane.doe@example.com", timeout=5)
assert_type(record.email, str)
assert_type(record.timeout, int)
assert_type(record.is_valid, bool)
assert_type(EmailAddress.validate("jane.doe@example.com"), tuple[bool, str])
assert_type(EmailAddress.validate(email="jane.doe@example.com", timeout=1), tuple[bool, str])
assert_type(record.validate(record.email), tuple[bool, str])
assert_type(first_invalid(["jane.doe@example.com"]), tuple[str, str] | None)
assert_type(update(record, "john@example.org"), bool)
