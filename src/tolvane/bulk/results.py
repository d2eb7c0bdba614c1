"""What a check gives back: a result per address, and what the checker did."""

from __future__ import annotations

import dataclasses
import functools
from typing import TYPE_CHECKING, Final, Literal, NamedTuple

from tolvane.bulk.dns_engine import DnsStats, ServerStats

if TYPE_CHECKING:
    from tolvane.flags import DisposableDomains, DomainSuggester

Status = Literal["valid", "invalid", "unknown"]
VALID: Final = "valid"
INVALID: Final = "invalid"
UNKNOWN: Final = "unknown"


class Result(NamedTuple):
    """The verdict on one address: ``status`` is "valid", "invalid" or "unknown".

    ``address`` is the address as checked: without the whitespace around it.
    ``reason`` is ``EmailAddress.validate``'s message ("Valid" for a valid address);
    for "unknown", it names the DNS question that got no answer.  ``normalized`` is
    email_validator's normalised form of a valid address (its ASCII form where it has
    one), or None where it is not known.  ``duplicate_of`` is, for a repeat of an
    address earlier in a list (the same ``normalized``, or spelling), the position of
    its first occurrence where the caller tracks them (the command does); else None.

    ``disposable``, ``role`` and ``suggestion`` are worked out from the address with the
    default tables: whether its domain is a throw-away mail service's, whether its
    mailbox is a role's (info@, sales@), and a corrected address for a likely mistyped
    domain (or None).  None of them changes the verdict.
    """

    address: str
    status: Status
    reason: str
    normalized: str | None = None
    duplicate_of: int | None = None

    @property
    def valid(self) -> bool:
        return self.status == VALID

    @property
    def disposable(self) -> bool:
        return _default_disposable().address_is_disposable(self.address)

    @property
    def role(self) -> bool:
        from tolvane.flags import is_role_local_part, local_part_of

        return is_role_local_part(local_part_of(self.address))

    @property
    def suggestion(self) -> str | None:
        from tolvane.flags.run import domain_answers

        return _default_suggester().suggest(self.address, domain_answers=domain_answers(self.status, self.reason))


# The flags' tables, made when first asked for: the throw-away list takes a few
# milliseconds to load, which a caller that never asks need not pay.
@functools.cache
def _default_disposable() -> DisposableDomains:
    from tolvane.flags import DisposableDomains

    return DisposableDomains()


@functools.cache
def _default_suggester() -> DomainSuggester:
    from tolvane.flags import DomainSuggester

    return DomainSuggester()


@dataclasses.dataclass
class WorkerStats:
    """What one process did for a checker: addresses checked (each with one
    ``EmailAddress.validate`` call), DNS questions it asked of the run's engine (answered
    from the engine's cache, joined to a question in flight, or put on the wire) and
    its CPU time in seconds."""

    pid: int
    addresses: int = 0
    dns_questions: int = 0
    cpu_seconds: float = 0.0

    @property
    def validate_calls(self) -> int:
        return self.addresses


NO_DNS = DnsStats(lookups=0, retransmissions=0, answers=0, timeouts=0, failures=0, cached=0, peak_rate=0.0, servers=())


def add_dns_stats(total: DnsStats, run: DnsStats) -> DnsStats:
    """Two runs' DNS statistics as one: counts added, the higher peak rate, each
    server's counts added."""
    servers = {server.server: server for server in total.servers}
    for server in run.servers:
        known = servers.get(server.server)
        servers[server.server] = (
            server
            if known is None
            else ServerStats(
                server.server,
                known.queries + server.queries,
                known.answers + server.answers,
                known.servfail + server.servfail,
                known.refused + server.refused,
            )
        )
    return DnsStats(
        lookups=total.lookups + run.lookups,
        retransmissions=total.retransmissions + run.retransmissions,
        answers=total.answers + run.answers,
        timeouts=total.timeouts + run.timeouts,
        failures=total.failures + run.failures,
        cached=total.cached + run.cached,
        peak_rate=max(total.peak_rate, run.peak_rate),
        servers=tuple(servers.values()),
    )


def silent_servers(stats: DnsStats) -> list[str]:
    """The servers that were asked and never answered at all, not even with an error."""
    return [
        server.server
        for server in stats.servers
        if server.queries and not (server.answers or server.servfail or server.refused)
    ]
