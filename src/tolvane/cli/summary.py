"""Counts of a run: the exit status, the summary by kind of verdict, and the warning
when no DNS server ever answered."""

from __future__ import annotations

import collections
import dataclasses
import functools
import itertools
import re
import time
from typing import Any

from tolvane.bulk import DnsStats, silent_servers
from tolvane.cli import statuses
from tolvane.cli.writers import json_document, shown

# Kinds of verdict, by status and by what the reason says; the first match wins.
KINDS = (
    ("invalid", re.compile(r"The domain name .* does not exist$"), "domain does not exist"),
    ("invalid", re.compile(r"The domain name .* does not accept email$"), "no mail server"),
    ("invalid", re.compile(r"The domain name .* does not send email$"), "no mail server, sends no email"),
    ("invalid", re.compile(r"There was an error while checking if the domain name"), "DNS error"),
    ("invalid", re.compile(r"(Line|Argument) \d+ .*not valid UTF-8"), "not UTF-8"),
    ("invalid", re.compile(r"Line \d+ of .* is longer than \d+ bytes$"), "line too long"),
    ("unknown", re.compile(r"No answer in time"), "DNS lookup timed out"),
    ("unknown", re.compile(r"No DNS server answered"), "no DNS server answered"),
)
# The kind of any other reason, by status.
OTHER_KINDS = {"invalid": "syntax error", "unknown": "DNS lookup unanswered", "valid": "valid"}
TOP_DOMAINS = 3
# Reasons whose kind is remembered: most name their domain, and some their line.
KIND_CACHE_SIZE = 1 << 14
STATUSES = ("valid", "invalid", "unknown")


@functools.lru_cache(maxsize=KIND_CACHE_SIZE)
def kind_of(status: str, reason: str) -> str:
    for kind_status, pattern, kind in KINDS:
        if kind_status == status and pattern.match(reason):
            return kind
    return OTHER_KINDS[status]


class Tally:
    """What the run gave: statuses, and per kind of verdict its count and domains."""

    def __init__(self) -> None:
        self.statuses: collections.Counter[str] = collections.Counter()
        self._kinds: dict[tuple[str, str], collections.Counter[str]] = {}
        self.start = time.monotonic()
        # Results known when the run was stopped, held behind an address unanswered.
        self.held = 0
        # Repeats of an address seen earlier in the run, printed or not.
        self.duplicates = 0

    def add_batch(self, addresses: list[str], statuses: list[str], reasons: list[str]) -> None:
        """Count a batch of results (most of a list is valid, and counted at once)."""
        self.statuses.update(statuses)
        for position in itertools.compress(range(len(statuses)), map("valid".__ne__, statuses)):
            self._add_kind(addresses[position], statuses[position], reasons[position])

    def _add_kind(self, address: str, status: str, reason: str) -> None:
        kind = kind_of(status, reason)
        domains = self._kinds.get((status, kind))
        if domains is None:
            domains = self._kinds[(status, kind)] = collections.Counter()
        local, at, domain = address.rpartition("@")
        domains[domain.lower() if at else ""] += 1

    @property
    def total(self) -> int:
        return self.statuses.total()

    def exit_status(self) -> int:
        if self.statuses["invalid"]:
            return statuses.INVALID
        return statuses.UNKNOWN if self.statuses["unknown"] else statuses.VALID

    def counts(self) -> str:
        return ", ".join(f"{self.statuses[status]} {status}" for status in STATUSES)

    def kinds(self) -> list[dict[str, Any]]:
        """The kinds of verdict other than valid, most common first, each with its most
        common domains."""
        kinds = []
        for (status, kind), domains in sorted(self._kinds.items(), key=lambda item: -item[1].total()):
            top = [(domain, count) for domain, count in domains.most_common(TOP_DOMAINS + 1) if domain]
            kinds.append(
                {
                    "kind": kind,
                    "status": status,
                    "count": domains.total(),
                    "top_domains": [{"domain": domain, "count": count} for domain, count in top[:TOP_DOMAINS]],
                }
            )
        return kinds

    def warnings(self, dns: DnsStats) -> list[str]:
        """What the user must know to read the results: results known but not given, and
        servers that never answered."""
        notes = []
        if self.held:
            notes.append(
                f"stopped with {self.held} more results known but not printed: they come after "
                "an address whose DNS lookup had no answer yet, and are printed only in input order"
            )
        return notes + self._server_warnings(dns)

    def _server_warnings(self, dns: DnsStats) -> list[str]:
        silent = silent_servers(dns)
        if not (silent and dns.timeouts):
            return []
        asked = [server for server in dns.servers if server.queries]
        unknown = f"the addresses reported unknown ({self.statuses['unknown']}) were not checked for deliverability"
        if len(silent) == len(asked):
            return [
                f"no DNS server answered any of the {dns.lookups} DNS lookups (asked: {', '.join(silent)}): "
                f"{unknown} (is the name server right, and up?)"
            ]
        return [f"DNS server {server} never answered; the others did" for server in silent]

    def summary_text(self, dns: DnsStats) -> str:
        elapsed = time.monotonic() - self.start
        rate = self.total / max(elapsed, 1e-9)
        lines = [
            f"{self.total} addresses in {elapsed:.2f} s ({rate:.0f} addresses/s): "
            f"{self.counts()}; {self.duplicates} duplicates; {dns.lookups} DNS lookups",
            f"DNS: {dns.answers} answers, {dns.timeouts} timed out, {dns.failures} failed, "
            f"{dns.retransmissions} retransmissions, {dns.cached} from cache; "
            f"at most {dns.peak_rate:.0f} queries/s",
        ]
        kinds = self.kinds()
        if kinds:
            lines.append("by kind:")
        for record in kinds:
            line = f"{record['count']:>9}  {record['kind']} ({record['status']})"
            if record["top_domains"]:
                line += "; top domains: " + ", ".join(
                    f"{top['domain']} {top['count']}" for top in record["top_domains"]
                )
            lines.append(line)
        lines += [f"warning: {warning}" for warning in self.warnings(dns)]
        # Domains are the input's: escaped as in the results.
        return "".join(shown(line) + "\n" for line in lines)

    def summary_json(self, dns: DnsStats) -> str:
        elapsed = time.monotonic() - self.start
        record = {
            "addresses": self.total,
            **{status: self.statuses[status] for status in STATUSES},
            "held": self.held,
            "duplicates": self.duplicates,
            "seconds": round(elapsed, 3),
            "dns_lookups": dns.lookups,
            "dns": dataclasses.asdict(dns),
            "kinds": self.kinds(),
            "warnings": self.warnings(dns),
        }
        return json_document(record) + "\n"
