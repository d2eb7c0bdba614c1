"""The flags of every address of one run, from its results in input order: what the
command and ``Result`` report as ``normalized``, ``duplicate_of``, ``disposable``, ``role``
and ``suggestion``."""

import itertools
from collections.abc import Sequence
from typing import NamedTuple

from tolvane.bulk.results import INVALID, VALID
from tolvane.flags.disposable import DisposableDomains
from tolvane.flags.domains import domain_of, local_part_of
from tolvane.flags.duplicates import FirstOccurrences
from tolvane.flags.keys import address_key
from tolvane.flags.roles import is_role_local_part
from tolvane.flags.typos import DomainSuggester

# How email_validator begins its reasons for a domain that does not exist, takes no mail
# or sends none: the domain is known not to answer with mail servers.
DOMAIN_TAKES_NO_MAIL = "The domain name "


class Flags(NamedTuple):
    """What is reported of one address beside its verdict."""

    normalized: str | None
    # The position (input line, or index) of the address's first occurrence, for a repeat.
    duplicate_of: int | None
    disposable: bool
    role: bool
    suggestion: str | None


class FlagColumns(NamedTuple):
    """The flags of a batch of results, a list each, in the batch's order."""

    duplicate_of: list[int | None]
    disposable: list[bool]
    role: list[bool]
    suggestion: list[str | None]


def domain_answers(status: str, reason: str) -> bool:
    """Whether the domain of an address with this verdict answers with mail servers, or
    may: only a rejection for the domain itself says that it does not."""
    return not (status == INVALID and reason.startswith(DOMAIN_TAKES_NO_MAIL))


class RunFlags:
    """Flags the addresses of one run, given in input order.  Memory is bounded by the
    parts' bounds, and by FirstOccurrences' 40 bytes or so per distinct address."""

    def __init__(self, disposable: DisposableDomains | None = None) -> None:
        self._disposable = DisposableDomains() if disposable is None else disposable
        self._suggester = DomainSuggester()
        self._first_occurrences = FirstOccurrences()

    def flags(self, address: str, status: str, reason: str, position: int, normalized: str | None = None) -> Flags:
        """The flags of ``address`` (with its verdict ``status`` and ``reason``, its
        ``position`` in the input and its normalised form, where it has one)."""
        if status == VALID:
            self._suggester.count_valid(domain_of(address))
        return Flags(
            normalized=normalized,
            duplicate_of=self._first_occurrences.first_position(address_key(address, normalized), position),
            disposable=self._disposable.address_is_disposable(address),
            role=is_role_local_part(local_part_of(address)),
            suggestion=self._suggester.suggest(address, domain_answers=domain_answers(status, reason)),
        )

    def duplicates(self, addresses: Sequence[str], normalized: Sequence[str | None], first: int) -> list[int | None]:
        """For each address of a batch whose first is at position ``first``: the position
        of its first occurrence, if it is a repeat; None otherwise."""
        first_position = self._first_occurrences.first_position
        return [
            first_position(address_key(address, form), position)
            for position, address, form in zip(itertools.count(first), addresses, normalized, strict=False)
        ]

    def columns(
        self,
        addresses: Sequence[str],
        statuses: Sequence[str],
        reasons: Sequence[str],
        normalized: Sequence[str | None],
        first: int,
    ) -> FlagColumns:
        """The flags of a batch of results, the same as ``flags`` gives one at a time;
        what depends on the domain alone is worked out once per domain of the batch."""
        domains = [domain_of(address) for address in addresses]
        count_valid = self._suggester.count_valid
        for domain, status in zip(domains, statuses, strict=True):
            if status == VALID:
                count_valid(domain)
        disposable_domains: dict[str, bool] = {}
        suggested_domains: dict[tuple[str, bool], str | None] = {}
        disposable: list[bool] = []
        suggestion: list[str | None] = []
        for address, domain, status, reason in zip(addresses, domains, statuses, reasons, strict=True):
            listed = disposable_domains.get(domain)
            if listed is None:
                listed = disposable_domains[domain] = domain in self._disposable
            disposable.append(listed)
            answers = domain_answers(status, reason)
            if (domain, answers) in suggested_domains:
                suggested = suggested_domains[(domain, answers)]
            else:
                suggested = suggested_domains[(domain, answers)] = self._suggester.suggest_domain(
                    domain, domain_answers=answers
                )
            suggestion.append(None if suggested is None else f"{local_part_of(address)}@{suggested}")
        return FlagColumns(
            duplicate_of=self.duplicates(addresses, normalized, first),
            disposable=disposable,
            role=[is_role_local_part(local_part_of(address)) for address in addresses],
            suggestion=suggestion,
        )
