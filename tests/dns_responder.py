"""A DNS responder on 127.0.0.1 for deliverability tests.

``DnsResponder`` answers UDP queries from a zone that the test chooses, built with
dnspython's message API.  The ``dns_server`` fixture starts one, points dnspython's
default resolver at it and forbids, while the test runs, any socket traffic to an
address outside the loopback range.  ``child_setup_source`` gives the same set-up as
the source of a ``sitecustomize`` module for a child interpreter.

A zone maps a domain name to a list of records in text form, such as
``"MX 10 mx.example.org."``.  A name missing from the zone gets NXDOMAIN; a name in the
zone gets an empty answer for a type it has no record of.
"""

from __future__ import annotations

import collections
import socket
import sys
import threading
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.resolver
import dns.rrset
import pytest

LOOPBACK_HOSTS = ("127.0.0.1", "::1", "localhost")

# Domains for each way deliverability can go.
DELIVERABILITY_ZONE = {
    "with-mx.example.org": ["MX 10 mx.with-mx.example.org."],
    "a-only.example.org": ["A 93.184.216.34"],
    "aaaa-only.example.org": ["AAAA 2606:2800:220:1::1"],
    "null-mx.example.org": ["MX 0 ."],
    "txt-only.example.org": ['TXT "no mail here"'],
    "private-a.example.org": ["A 10.1.2.3"],
    "spf-reject.example.org": ["A 93.184.216.34", 'TXT "v=spf1 -all"'],
}


class DnsResponder:
    """Answers queries for ``zone`` on a UDP port of 127.0.0.1 from its own thread.

    ``silent`` makes it record queries without ever answering; ``silent_names`` does
    that for some names only.  ``delays`` maps a domain name to the seconds to wait
    before answering queries for it, ``rcodes`` to a response code to answer with
    instead of the zone's records (such as "SERVFAIL").  Records carry ``ttl``.
    """

    def __init__(self, zone, *, silent=False, silent_names=(), delays=None, rcodes=None, ttl=300):
        self.zone = {_key(name): list(records) for name, records in zone.items()}
        self.silent = silent
        self.silent_names = {_key(name) for name in silent_names}
        self.delays = {_key(name): delay for name, delay in (delays or {}).items()}
        self.rcodes = {_key(name): dns.rcode.from_text(rcode) for name, rcode in (rcodes or {}).items()}
        self.ttl = ttl
        self.queries = []
        self._lock = threading.Lock()
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind(("127.0.0.1", 0))
        self._socket.settimeout(0.05)
        self.port = self._socket.getsockname()[1]
        self._stop = threading.Event()
        self._timers = []
        self._thread = threading.Thread(target=self._serve, name="dns-responder", daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self._stop.set()
        self._thread.join()
        for timer in self._timers:
            timer.cancel()
        self._socket.close()

    def queried(self):
        """The (name, type) pairs received so far, in arrival order."""
        with self._lock:
            return list(self.queries)

    def counts(self):
        """How often each (name, type) pair was asked so far."""
        return collections.Counter(self.queried())

    def _serve(self):
        while not self._stop.is_set():
            try:
                wire, peer = self._socket.recvfrom(65535)
            except TimeoutError:
                continue
            except OSError:
                return
            query = dns.message.from_wire(wire)
            question = query.question[0]
            name = question.name.to_text(omit_final_dot=True).lower()
            with self._lock:
                self.queries.append((name, dns.rdatatype.to_text(question.rdtype)))
            if self.silent or name in self.silent_names:
                continue
            answer = self._answer(query, name).to_wire()
            delay = self.delays.get(name, 0)
            if delay:
                timer = threading.Timer(delay, self._send, (answer, peer))
                self._timers.append(timer)
                timer.start()
            else:
                self._send(answer, peer)

    def _answer(self, query, name):
        response = dns.message.make_response(query)
        response.flags |= dns.flags.AA
        question = query.question[0]
        if name in self.rcodes:
            response.set_rcode(self.rcodes[name])
            return response
        records = self.zone.get(name)
        if records is None:
            response.set_rcode(dns.rcode.NXDOMAIN)
            return response
        wanted = dns.rdatatype.to_text(question.rdtype)
        rdatas = [data for rdtype, _, data in (r.partition(" ") for r in records) if rdtype.upper() == wanted]
        if rdatas:
            response.answer.append(dns.rrset.from_text(question.name, self.ttl, "IN", wanted, *rdatas))
        return response

    def _send(self, answer, peer):
        try:
            self._socket.sendto(answer, peer)
        except OSError:
            pass


def _key(name):
    return name.lower().rstrip(".")


def resolver_for(port):
    """A resolver that asks only the responder on 127.0.0.1:``port``, with no cache."""
    resolver = dns.resolver.Resolver(configure=False)
    resolver.port = port
    resolver.nameservers = ["127.0.0.1"]
    return resolver


class NonLoopbackTraffic(OSError):
    """Raised when a test tries to reach an address outside the loopback range."""


_guard = {"armed": False, "blocked": []}


def _destination(args):
    address = args[1] if len(args) > 1 else None
    if isinstance(address, tuple) and address and isinstance(address[0], str):
        return address[0]
    return None


def _loopback_guard(event, args):
    if not _guard["armed"] or event not in ("socket.connect", "socket.sendto", "socket.sendmsg"):
        return
    host = _destination(args)
    if host is not None and host not in LOOPBACK_HOSTS and not host.startswith("127."):
        _guard["blocked"].append((event, host))
        raise NonLoopbackTraffic(f"test tried to reach {host} ({event})")


sys.addaudithook(_loopback_guard)


@pytest.fixture
def dns_server():
    """Starts responders on demand: ``dns_server(zone, silent=..., delays=...)``.

    The last one started becomes dnspython's default resolver; the previous default is
    restored afterwards.  The test fails if anything tried to leave the loopback range.
    """
    started = []
    previous = dns.resolver.default_resolver

    def start(zone=None, **options):
        responder = DnsResponder(zone or {}, **options).__enter__()
        started.append(responder)
        dns.resolver.default_resolver = resolver_for(responder.port)
        return responder

    _guard["blocked"].clear()
    _guard["armed"] = True
    try:
        yield start
    finally:
        _guard["armed"] = False
        dns.resolver.default_resolver = previous
        for responder in started:
            responder.__exit__(None, None, None)
    assert not _guard["blocked"], f"traffic outside 127.0.0.1: {_guard['blocked']}"


def child_setup_source(port):
    """Source of a ``sitecustomize`` module that gives a child interpreter the same
    set-up: the default resolver asks 127.0.0.1:``port`` and non-loopback traffic fails
    (and is reported on standard error).
    """
    return f"""
import sys as _sys
import dns.resolver as _resolver

_default = _resolver.Resolver(configure=False)
_default.port = {port!r}
_default.nameservers = ["127.0.0.1"]
_resolver.default_resolver = _default

def _guard(event, args):
    if event not in ("socket.connect", "socket.sendto", "socket.sendmsg"):
        return
    address = args[1] if len(args) > 1 else None
    if isinstance(address, tuple) and address and isinstance(address[0], str):
        host = address[0]
        if host not in {LOOPBACK_HOSTS!r} and not host.startswith("127."):
            print(f"non-loopback traffic to {{host}} ({{event}})", file=_sys.stderr)
            raise OSError(f"test tried to reach {{host}}")

_sys.addaudithook(_guard)
"""


def timed(function, *args, **kwargs):
    """Call ``function`` and return its result and the seconds it took."""
    start = time.monotonic()
    result = function(*args, **kwargs)
    return result, time.monotonic() - start
