"""Throw-away mail services: the domains of the ``disposable-email-domains`` package, the
list kept by the disposable-email-domains project (reviewed additions, a plain set, many
releases a year; upgrading the package refreshes it), with a user's own additions and
exceptions.

A domain counts when it or any domain above it is listed (``a.b.mailinator.com`` is
``mailinator.com``'s).  Between a listed domain and an allowed one, the one nearer to the
name asked about decides: allowing ``team.mailinator.com`` spares that domain and those
below it, and listing ``temp.example.org`` marks it even when ``example.org`` is allowed.
"""

import functools
from collections.abc import Iterable, Set

from disposable_email_domains import blocklist

from tolvane.flags.domains import DOMAIN_CACHE_SIZE, comparable_domain, domain_of


class DisposableDomains:
    """Answers whether a domain, or an address's domain, belongs to a throw-away mail service."""

    def __init__(self, extra: Iterable[str] = (), allowed: Iterable[str] = (), listed: Set[str] = blocklist) -> None:
        self._listed = frozenset(listed) | {comparable_domain(domain) for domain in extra}
        self._allowed = frozenset(comparable_domain(domain) for domain in allowed)
        self._domain_is_listed = functools.lru_cache(maxsize=DOMAIN_CACHE_SIZE)(self._lookup)

    def __contains__(self, domain: object) -> bool:
        return isinstance(domain, str) and self._domain_is_listed(comparable_domain(domain))

    def address_is_disposable(self, address: str) -> bool:
        """Whether the domain of ``address`` (after its last ``@``) is a throw-away one."""
        return self._domain_is_listed(comparable_domain(domain_of(address)))

    def _lookup(self, domain: str) -> bool:
        # The name itself, then each domain above it, the nearest first.
        while domain:
            if domain in self._allowed:
                return False
            if domain in self._listed:
                return True
            _, _, domain = domain.partition(".")
        return False
