"""Everyday use of EmailAddress and of the bulk checker, checked with ``mypy --strict``
against the shipped stubs and the package's annotations (never run)."""

from collections.abc import Generator
from decimal import Decimal
from typing import Literal, assert_type

import tolvane
from tolvane import Checker, CheckService, Result, WorkerStats, acheck, check, check_many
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


class Seconds:
    """A time-out type of a program's own, converted through ``__index__``."""

    def __init__(self, count: int) -> None:
        self.count = count

    def __index__(self) -> int:
        return self.count


record = EmailAddress("jane.doe@example.com", timeout=5)
assert_type(record.email, str)
assert_type(record.timeout, int)
assert_type(record.is_valid, bool)
assert_type(EmailAddress.validate("jane.doe@example.com"), tuple[bool, str])
assert_type(EmailAddress.validate(email="jane.doe@example.com", timeout=1), tuple[bool, str])
assert_type(record.validate(record.email), tuple[bool, str])
assert_type(first_invalid(["jane.doe@example.com"]), tuple[str, str] | None)
assert_type(update(record, "john@example.org"), bool)

# Time-outs that are not ints are converted to one: the getter always gives an int.
slow = EmailAddress("jane.doe@example.com", 2.5)
slow.timeout = 2.9
assert_type(slow.timeout, int)
slow.timeout = Decimal("4.5")
slow.timeout = Seconds(3)
assert_type(slow.timeout, int)
assert_type(EmailAddress.validate("jane.doe@example.com", timeout=1.5), tuple[bool, str])
assert_type(EmailAddress("jane.doe@example.com", True).timeout, int)

# The bulk checker's names, imported lazily by the package, keep their types.
assert_type(check_many(["jane.doe@example.com"], timeout=1.5, workers=1), Generator[Result])
assert_type(tolvane.check_many(["jane.doe@example.com"]), Generator[Result])


def unknown_addresses(addresses: list[str]) -> list[str]:
    return [result.address for result in check_many(addresses, nameservers=["127.0.0.1:5353"]) if not result.valid]


with Checker(timeout=2, workers=1) as checker:
    result = next(checker.check(["jane.doe@example.com"]))
    assert_type(result, Result)
    assert_type(
        (result.address, result.status, result.reason, result.normalized),
        tuple[str, Literal["valid", "invalid", "unknown"], str, str | None],
    )
    assert_type(
        (result.duplicate_of, result.disposable, result.role, result.suggestion),
        tuple[int | None, bool, bool, str | None],
    )
    assert_type(result.valid, bool)
    assert_type(checker.check_batches(["jane.doe@example.com"]), Generator[list[Result]])
    assert_type(
        checker.check_columns(["jane.doe@example.com"]),
        Generator[tuple[list[str], list[str], list[str], list[str | None]]],
    )
    assert_type(checker.dns_lookups, int)
    assert_type(checker.worker_stats, list[WorkerStats])
assert_type(unknown_addresses(["jane.doe@example.com"]), list[str])


# The checking service: one address at a time, blocking or awaited.
assert_type(check(" jane.doe@example.com ", timeout=0.5), Result)
assert_type(tolvane.check("jane.doe@example.com", nameservers=["127.0.0.1:5353"]), Result)


async def sign_up(address: str) -> str | None:
    result = await acheck(address, timeout=1.5)
    if result.status == "invalid":
        return result.reason
    return None


async def own_service() -> None:
    with CheckService(timeout=1, nameservers=["127.0.0.1:5353"]) as service:
        assert_type(service.check("jane.doe@example.com"), Result)
        assert_type(await service.acheck("jane.doe@example.com", timeout=0.25), Result)
