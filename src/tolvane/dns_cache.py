"""A dnspython resolver that asks each DNS question once per run.

``RunResolver`` is installed as dnspython's default resolver, which email_validator asks
when no resolver is passed to it.  It keeps every outcome of a (name, type) question:
answers and "no answer" until their TTL runs out, "does not exist" for its negative TTL,
and time-outs or "no server answered" for the rest of the run, so that a dead domain
costs one time-out.  A second asker of a question in flight waits for the same answer.

The questions go out from an event loop on a thread of the resolver's own, so the time
an answer takes is measured there and not on a thread that is busy with syntax work.
A thread that checks addresses in bulk can ask not to wait: inside ``deferring()`` a
question that is not answered yet raises ``AnswerPending`` instead, which the bulk
checker catches to check the address again once the answer is in.
"""

from __future__ import annotations

import asyncio
import contextlib
import copy
import dataclasses
import functools
import heapq
import ipaddress
import itertools
import math
import threading
import time
from collections.abc import Iterator, Sequence
from concurrent.futures import Future

import dns.asyncresolver
import dns.exception
import dns.message
import dns.name
import dns.nameserver
import dns.rdataclass
import dns.rdatatype
import dns.resolver

# Outcomes that leave deliverability unknown; email_validator accepts the address.
UNANSWERED = (dns.exception.Timeout, dns.resolver.NoNameservers)

DNS_PORT = 53
# Lookups a resolver has on the wire at once; more wait their turn (their time-out
# starts when they go out), so that a burst of new domains does not flood the server.
MAX_LOOKUPS_IN_FLIGHT = 128


class AnswerPending(BaseException):
    """A question asked inside ``deferring()`` has no answer yet.

    A BaseException, so that email_validator and ``EmailAddress.validate`` let it pass
    instead of turning it into a verdict.  ``question`` is done once the answer is in.
    """

    def __init__(self, question: Future[None]) -> None:
        super().__init__()
        self.question = question


class _ThreadState(threading.local):
    # Shared by every RunResolver: whichever one is the default answers this thread.
    deferring = False
    unanswered: str | None = None
    # Lookups wait for a place on the wire in this order (lowest first), then in turn.
    priority = 0


_thread_state = _ThreadState()


def start_check(priority: int = 0) -> None:
    """Forget, for this thread, what the previous check's lookups left unanswered; the
    lookups this check starts get a place on the wire before those of higher ``priority``."""
    _thread_state.unanswered = None
    _thread_state.priority = priority


def unanswered_lookup() -> str | None:
    """Why a lookup since ``start_check()`` on this thread got no answer, or None."""
    return _thread_state.unanswered


@contextlib.contextmanager
def deferring() -> Iterator[None]:
    """On this thread, questions without an answer yet raise ``AnswerPending``."""
    _thread_state.deferring = True
    try:
        yield
    finally:
        _thread_state.deferring = False


def parse_nameserver(text: str) -> dns.nameserver.Do53Nameserver:
    """A DNS server from ``IP``, ``IP:PORT`` or ``[IPv6]:PORT``; ValueError if malformed."""
    host, port = text, str(DNS_PORT)
    if text.startswith("["):
        host, bracket, rest = text[1:].partition("]")
        if not bracket or (rest and not rest.startswith(":")):
            raise ValueError(f"expected IP, IP:PORT or [IPv6]:PORT, got {text!r}")
        port = rest[1:] or port
    elif text.count(":") == 1:
        host, port = text.split(":")
    try:
        address = str(ipaddress.ip_address(host))
    except ValueError:
        raise ValueError(f"not an IP address: {host!r}") from None
    if not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"not a port number: {port!r}")
    return dns.nameserver.Do53Nameserver(address, int(port))


@dataclasses.dataclass(frozen=True)
class ServerSettings:
    """Which DNS servers a run asks; picklable, so worker processes get the same."""

    nameservers: tuple[str | dns.nameserver.Nameserver, ...]
    port: int
    nameserver_ports: tuple[tuple[str, int], ...]
    # Seconds for one attempt at one server; email_validator bounds the whole lookup.
    attempt_timeout: float

    @classmethod
    def from_arguments(cls, nameservers: Sequence[str | dns.nameserver.Nameserver] | None) -> ServerSettings:
        """The given servers (text as for ``parse_nameserver``), or when None those of
        dnspython's default resolver (the system's, unless the program changed it)."""
        if nameservers is None:
            base = dns.resolver.get_default_resolver()
            return cls(tuple(base.nameservers), base.port, tuple(base.nameserver_ports.items()), base.timeout)
        servers = tuple(parse_nameserver(s) if isinstance(s, str) else s for s in nameservers)
        if not servers:
            raise ValueError("nameservers is empty: give at least one, or None for the system's")
        return cls(servers, DNS_PORT, (), dns.resolver.Resolver(configure=False).timeout)

    def apply(self, resolver: dns.resolver.BaseResolver) -> None:
        resolver.port = self.port
        resolver.nameserver_ports = dict(self.nameserver_ports)
        resolver.nameservers = list(self.nameservers)
        resolver.timeout = self.attempt_timeout


class _Turns:
    """Places on the wire, handed out lowest priority first; used on the loop only."""

    def __init__(self, places: int) -> None:
        self._free = places
        self._waiting: list[tuple[int, int, asyncio.Future[None]]] = []
        self._arrivals = itertools.count()

    async def take(self, priority: int) -> None:
        if self._free and not self._waiting:
            self._free -= 1
            return
        turn = asyncio.get_running_loop().create_future()
        heapq.heappush(self._waiting, (priority, next(self._arrivals), turn))
        try:
            await turn
        except asyncio.CancelledError:
            if turn.done() and not turn.cancelled():
                self.give_back()
            raise

    def give_back(self) -> None:
        while self._waiting:
            turn = heapq.heappop(self._waiting)[2]
            if not turn.done():
                turn.set_result(None)
                return
        self._free += 1


# A question: name (lower case, no final dot), record type and class.
_Key = tuple[str, dns.rdatatype.RdataType, dns.rdataclass.RdataClass]


class _Question:
    """One (name, type, class) question and, once ``future`` is done, its outcome."""

    __slots__ = ("future", "answer", "error", "expires")

    def __init__(self) -> None:
        self.future: Future[None] = Future()
        self.answer: dns.resolver.Answer | None = None
        self.error: Exception | None = None
        # Kept for the run unless the outcome carries a TTL.
        self.expires = math.inf


# Record types and classes arrive as text ("MX") on every call: convert each once.
_rdtype = functools.cache(dns.rdatatype.RdataType.make)
_rdclass = functools.cache(dns.rdataclass.RdataClass.make)


def _negative_ttl(error: dns.resolver.NXDOMAIN) -> float:
    # The SOA of each response gives it (dnspython falls back to its own default).
    responses: dict[dns.name.Name, dns.message.QueryMessage] = error.responses()  # type: ignore[no-untyped-call]
    return min(float(response.resolve_chaining().minimum_ttl) for response in responses.values())


def _describe_unanswered(name: str, rdtype: dns.rdatatype.RdataType, error: Exception) -> str:
    kind = dns.rdatatype.to_text(rdtype)
    if isinstance(error, dns.exception.Timeout):
        return f"No answer in time to the DNS query for the {kind} records of {name}"
    return f"No DNS server answered the query for the {kind} records of {name}"


class RunResolver(dns.resolver.Resolver):
    """A caching, single-flight resolver for one run; ``close()`` when done."""

    def __init__(self, settings: ServerSettings) -> None:
        super().__init__(configure=False)
        settings.apply(self)
        self._network = dns.asyncresolver.Resolver(configure=False)
        settings.apply(self._network)
        self._questions: dict[_Key, _Question] = {}
        self._lock = threading.Lock()
        self._turns = _Turns(MAX_LOOKUPS_IN_FLIGHT)
        self.lookups = 0
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="tolvane-dns", daemon=True)
        self._thread.start()

    def resolve(
        self,
        qname: dns.name.Name | str,
        rdtype: dns.rdatatype.RdataType | str = dns.rdatatype.A,
        rdclass: dns.rdataclass.RdataClass | str = dns.rdataclass.IN,
        tcp: bool = False,
        source: str | None = None,
        raise_on_no_answer: bool = True,
        source_port: int = 0,
        lifetime: float | None = None,
        search: bool | None = None,
    ) -> dns.resolver.Answer:
        if tcp or source or source_port:
            # Transport choices are the caller's own business: no cache for them.
            return super().resolve(
                qname, rdtype, rdclass, tcp, source, raise_on_no_answer, source_port, lifetime, search
            )
        name = qname.lower().rstrip(".") if isinstance(qname, str) else qname.to_text(omit_final_dot=True).lower()
        key = (name, _rdtype(rdtype), _rdclass(rdclass))
        question = self._question(key, self.lifetime if lifetime is None else lifetime)
        if not question.future.done():
            if _thread_state.deferring:
                raise AnswerPending(question.future)
            question.future.exception()
        if question.error is not None:
            if isinstance(question.error, UNANSWERED):
                _thread_state.unanswered = _describe_unanswered(name, key[1], question.error)
            # A copy: the stored one must not collect this caller's traceback.
            raise copy.copy(question.error)
        answer = question.answer
        assert answer is not None
        if answer.rrset is None and raise_on_no_answer:
            raise dns.resolver.NoAnswer(response=answer.response)  # type: ignore[no-untyped-call]
        return answer

    def _question(self, key: _Key, lifetime: float) -> _Question:
        """The question for ``key``, asked now unless asked before and not expired."""
        with self._lock:
            question = self._questions.get(key)
            if question is not None and (not question.future.done() or question.expires > time.time()):
                return question
            question = self._questions[key] = _Question()
            self.lookups += 1
        asyncio.run_coroutine_threadsafe(self._ask(question, key, lifetime, _thread_state.priority), self._loop)
        return question

    async def _ask(self, question: _Question, key: _Key, lifetime: float, priority: int) -> None:
        name, rdtype, rdclass = key
        try:
            await self._turns.take(priority)
            try:
                answer = await self._network.resolve(name, rdtype, rdclass, raise_on_no_answer=False, lifetime=lifetime)
            finally:
                self._turns.give_back()
        except dns.resolver.NXDOMAIN as error:
            question.error = error
            question.expires = time.time() + _negative_ttl(error)
        except Exception as error:
            question.error = error
        except BaseException:
            # Abandoned by close(): whoever waits is told so.
            question.future.cancel()
            raise
        else:
            question.answer = answer
            question.expires = answer.expiration
        question.future.set_result(None)

    def close(self) -> None:
        """Abandon the lookups in flight and stop the resolver's thread."""
        if self._loop.is_closed():
            return
        asyncio.run_coroutine_threadsafe(self._cancel_lookups(), self._loop).result()
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self._loop.close()

    async def _cancel_lookups(self) -> None:
        this = asyncio.current_task()
        lookups = [task for task in asyncio.all_tasks() if task is not this]
        for task in lookups:
            task.cancel()
        await asyncio.gather(*lookups, return_exceptions=True)


def install(resolver: dns.resolver.Resolver) -> dns.resolver.Resolver | None:
    """Make ``resolver`` dnspython's default; returns the one it replaces (maybe None)."""
    previous = dns.resolver.default_resolver
    dns.resolver.default_resolver = resolver
    return previous


def restore(resolver: dns.resolver.Resolver, previous: dns.resolver.Resolver | None) -> None:
    """Undo ``install(resolver)`` unless something else has become the default since."""
    if dns.resolver.default_resolver is resolver:
        dns.resolver.default_resolver = previous


__all__ = [
    "AnswerPending",
    "RunResolver",
    "ServerSettings",
    "UNANSWERED",
    "deferring",
    "install",
    "parse_nameserver",
    "restore",
    "start_check",
    "unanswered_lookup",
]
