"""Checking many addresses: in input order, one DNS question per (name, type) per run,
on every core.

Every verdict comes from one ``EmailAddress.validate`` call per address.  Around it:
one DNS engine per run (``dns_engine``) that every lane asks, lanes that fetch a
domain's answers before its addresses are validated (``lane``, ``answers``), worker
processes (``pool``), results in input order as soon as they are known (``window``).
An address whose verdict rests on a lookup that timed out or that no server answered
is reported as ``unknown`` instead of ``valid``.
"""

from tolvane.bulk.checker import (
    CHUNK_SIZE,
    DEFAULT_TIMEOUT,
    DEFAULT_WINDOW,
    MAX_TIMEOUT,
    MIN_TIMEOUT,
    Checker,
    CheckerWarning,
    check_many,
    check_timeout,
)
from tolvane.bulk.dns_engine import DnsEngineFailed, DnsStats, ServerStats
from tolvane.bulk.pool import WorkerDied
from tolvane.bulk.results import INVALID, UNKNOWN, VALID, Result, WorkerStats, silent_servers
from tolvane.bulk.servers import Server, parse_server

__all__ = [
    "CHUNK_SIZE",
    "DEFAULT_TIMEOUT",
    "DEFAULT_WINDOW",
    "INVALID",
    "MAX_TIMEOUT",
    "MIN_TIMEOUT",
    "UNKNOWN",
    "VALID",
    "Checker",
    "CheckerWarning",
    "DnsEngineFailed",
    "DnsStats",
    "Result",
    "Server",
    "ServerStats",
    "WorkerDied",
    "WorkerStats",
    "check_many",
    "check_timeout",
    "parse_server",
    "silent_servers",
]
