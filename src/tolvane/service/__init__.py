"""Checking single addresses for programs that take them from people: web apps, forms.

``check`` (blocking its caller) and ``acheck`` (awaited) use the process's shared
``CheckService`` for the name servers given: one per set of servers, created on first
use, with one DNS engine and cache for every thread and event loop of the process.
``CheckService`` itself is there for a program that wants one of its own.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Iterable

from tolvane.bulk.checker import NameserverText, servers_to_ask
from tolvane.bulk.results import Result
from tolvane.bulk.servers import Server
from tolvane.service.core import MAX_WAITING, CheckService, ServiceBusy, ServiceClosed

__all__ = ["MAX_WAITING", "CheckService", "ServiceBusy", "ServiceClosed", "acheck", "check", "shared_service"]

# The shared services: by their servers, or None for dnspython's default resolver's
# servers as they were on first use.
_shared: dict[tuple[Server, ...] | None, CheckService] = {}
_shared_lock = threading.Lock()


def shared_service(nameservers: Iterable[NameserverText] | None = None) -> CheckService:
    """The process's service for ``nameservers`` (as for ``tolvane.Checker``), created
    on first use."""
    key = None if nameservers is None else servers_to_ask(nameservers)
    service = _shared.get(key)
    if service is None:
        with _shared_lock:
            service = _shared.get(key)
            if service is None:
                service = _shared[key] = CheckService(nameservers=key)
    return service


def check(address: str, *, timeout: float | None = None, nameservers: Iterable[NameserverText] | None = None) -> Result:
    """Check one address on the shared service, blocking only the calling thread: see
    ``CheckService.check``."""
    return shared_service(nameservers).check(address, timeout=timeout)


async def acheck(
    address: str, *, timeout: float | None = None, nameservers: Iterable[NameserverText] | None = None
) -> Result:
    """Check one address on the shared service without blocking the event loop: see
    ``CheckService.acheck``."""
    return await shared_service(nameservers).acheck(address, timeout=timeout)


def _after_fork_in_child() -> None:
    global _shared_lock
    _shared_lock = threading.Lock()


os.register_at_fork(after_in_child=_after_fork_in_child)
