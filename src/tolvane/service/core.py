"""A checking service for single addresses, shared by every thread and event loop.

The service owns one DNS engine (``tolvane.bulk.dns_engine``: single flight, TTL cache,
pacing) and one thread of its own.  A check whose domain's answers are held is
validated at once on the caller's thread.  Otherwise the service's thread resolves the
domain the way the bulk lane does: email_validator's deliverability routine runs
against the answers gathered so far, a question it lacks goes to the engine (once per
(name, type), whoever waits), and the routine runs again when the answer comes.  Once
it gets through, or the caller's budget ends, the caller gets the answers and makes the
one ``EmailAddress.validate`` call with them in.  DNS never runs on the caller's thread,
so an event loop only ever does that validate call.
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import functools
import heapq
import itertools
import os
import queue
import threading
import time
import weakref
from collections.abc import Callable, Iterable
from typing import Any

import dns.rdatatype
import email_validator
from email_validator.deliverability import validate_email_deliverability
from email_validator.rfc_constants import EMAIL_MAX_LENGTH

from tolvane.bulk import answers
from tolvane.bulk.answers import Entry, Key, Pending
from tolvane.bulk.checker import DEFAULT_TIMEOUT, MIN_TIMEOUT, NameserverText, check_timeout, servers_to_ask
from tolvane.bulk.dns_engine import DnsEngine, Outcome
from tolvane.bulk.lane import domain_names
from tolvane.bulk.normalized import normalized
from tolvane.bulk.results import INVALID, UNKNOWN, VALID, Result

# Checks waiting for DNS at once, at most; one more is refused (ServiceBusy).
MAX_WAITING = 10_000
# Bytes of answers kept for checks that need no DNS, least recently used domain dropped
# first; each domain's are kept until the first of its answers' TTLs ends.  About 8,000
# domains with a few records each.
KNOWN_BYTES = 48 << 20
# What a held answer costs in memory, parsed (measured with tracemalloc): each answer
# with its message, and each record in it.
HELD_ANSWER_BYTES = 5 << 10
HELD_RECORD_BYTES = 700
# Seconds a waiting check's end comes after its question's deadline, so that the engine's
# outcome then (a failure rather than silence) comes first.
OUTCOME_GRACE = 0.02
# Seconds beyond its budget after which a blocking caller looks whether the service's
# thread, which answers by the budget's end whatever DNS does, is still there (it may be
# busy), and again after each as many.
DELIVERY_MARGIN = 1.0

# The answers one check is validated with.
Held = dict[Key, Entry]
# What the service's thread hands a waiting check: its answers, or None once closed.
Deliver = Callable[[Held | None], None]

_STOP = ("stop",)
# email_validator's fallback for a domain without MX records asks for its A, then AAAA,
# then TXT records, each after the answer before: asked together, they take one round
# trip instead of up to three.
_FALLBACK_TYPES = tuple(int(rdtype) for rdtype in (dns.rdatatype.A, dns.rdatatype.AAAA, dns.rdatatype.TXT))


class ServiceClosed(RuntimeError):
    """The checking service was closed: it checks nothing more."""


class ServiceBusy(RuntimeError):
    """Too many checks wait for DNS at once (MAX_WAITING)."""


class _Request:
    """One check waiting for its domain's answers."""

    __slots__ = ("domain", "deadline", "deliver", "done")

    def __init__(self, domain: str, deadline: float, deliver: Deliver) -> None:
        self.domain = domain
        # On the clock of time.monotonic().
        self.deadline = deadline
        # Dropped once done: it may hold an event loop and its future.
        self.deliver: Deliver | None = deliver
        self.done = False


class _Domain:
    """A domain being resolved on the service's thread, for the checks that wait for it."""

    __slots__ = ("text", "ascii", "i18n", "consulted", "pending", "requests")

    def __init__(self, text: str, ascii_name: str, i18n: str) -> None:
        self.text = text
        self.ascii = ascii_name
        self.i18n = i18n
        # The answers its deliverability routine got so far, and the question it waits for.
        self.consulted: Held = {}
        self.pending: Key | None = None
        self.requests: list[_Request] = []


def _domain_text(address: str) -> str:
    # The text after the last @-sign, as the bulk lane groups addresses.
    return address[address.rfind("@") + 1 :].lower()


def _timed_out(key: Key, budget: float) -> Entry:
    return Entry(key, 0.0, unanswered=answers.describe_unanswered(key, True), timed_out=True, budget=budget)


def _not_held(key: Key) -> Entry:
    # validate asked what the deliverability routine did not: an unknown, never a guess.
    return Entry(key, 0.0, unanswered=answers.describe_unanswered(key, False))


class CheckService:
    """Checks single addresses: ``check`` blocks its caller (any thread), ``acheck`` is
    awaited (asyncio or uvloop); both give a ``tolvane.Result``.

    ``timeout``: the default DNS budget of a check in seconds, from MIN_TIMEOUT to
    MAX_TIMEOUT (default DEFAULT_TIMEOUT); each call may give its own.  ``nameservers``:
    as for ``tolvane.Checker`` (default: those of dnspython's default resolver).  The DNS
    engine and the service's thread start on the first check that needs DNS, and again
    in a child process after ``os.fork``.  A check whose domain does not answer within
    its budget is ``unknown``.  Surrounding whitespace is removed from the address first.
    ``close`` (or leaving a ``with`` block, or the interpreter's exit) stops the service;
    a closed service raises ``ServiceClosed``.
    """

    def __init__(self, *, timeout: float | None = None, nameservers: Iterable[NameserverText] | None = None) -> None:
        from tolvane.email_address import EmailAddress

        self._validate = EmailAddress.validate
        self._budget = DEFAULT_TIMEOUT if timeout is None else check_timeout(timeout)
        self._servers = servers_to_ask(nameservers)
        self._closed = False
        self._routed = False
        self._reset()
        answers.start_routing()
        self._routed = True
        _services.add(self)

    def _reset(self) -> None:
        """The state of a service that has not started: at creation, and in a fork's child."""
        self._lock = threading.Lock()
        # By domain: when its answers expire, the answers, what they cost (bytes).
        self._known: collections.OrderedDict[str, tuple[float, Held, int]] = collections.OrderedDict()
        self._known_bytes = 0
        self._waiting = 0
        self._events: queue.SimpleQueue[tuple[Any, ...]] = queue.SimpleQueue()
        self._engine: DnsEngine | None = None
        self._thread: threading.Thread | None = None
        # The service's thread only.
        self._resolving: dict[str, _Domain] = {}
        self._asked: dict[Key, list[_Domain]] = {}
        # When each question in ``_asked`` was first asked of the engine.
        self._first_asked: dict[Key, float] = {}
        self._deadlines: list[tuple[float, int, _Request]] = []
        self._order = itertools.count()
        self._resolver = _Resolver()

    def __enter__(self) -> CheckService:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Idempotent.  Stops the service's thread and DNS engine; checks still waiting
        raise ``ServiceClosed``."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            thread, engine = self._thread, self._engine
            if thread is not None:
                self._events.put(_STOP)
        if thread is not None:
            thread.join()
        if engine is not None:
            engine.close()
        if self._routed:
            self._routed = False
            answers.stop_routing()
        _services.discard(self)

    # The callers' side.

    def check(self, address: str, *, timeout: float | None = None) -> Result:
        """The verdict on ``address``, blocking only the calling thread, for at most the
        budget (``timeout`` seconds, default the service's) and one validate call."""
        address, budget = self._arguments(address, timeout)
        held = self._held(address)
        if held is None:
            box: queue.SimpleQueue[Held | None] = queue.SimpleQueue()
            request = self._submit(address, budget, box.put)
            try:
                held = self._delivered(box, budget)
            except BaseException:
                self._cancel(request)
                raise
            if held is None:
                raise ServiceClosed("the checking service was closed during the check")
        return self._verdict(address, held)

    def _delivered(self, box: queue.SimpleQueue[Held | None], budget: float) -> Held | None:
        wait = budget + DELIVERY_MARGIN
        while True:
            try:
                return box.get(timeout=wait)
            except queue.Empty:
                thread = self._thread
                if thread is None or not thread.is_alive():
                    raise ServiceClosed("the checking service's thread stopped") from None
            wait = DELIVERY_MARGIN

    async def acheck(self, address: str, *, timeout: float | None = None) -> Result:
        """The verdict on ``address``; awaits its answers without DNS on the event loop,
        whose only work is the validate call.  A cancelled check leaves nothing waiting."""
        address, budget = self._arguments(address, timeout)
        held = self._held(address)
        if held is None:
            loop = asyncio.get_running_loop()
            future: asyncio.Future[Held | None] = loop.create_future()
            request = self._submit(address, budget, functools.partial(_hand_to_loop, loop, future))
            try:
                held = await future
            except BaseException:
                self._cancel(request)
                raise
            if held is None:
                raise ServiceClosed("the checking service was closed during the check")
        return self._verdict(address, held)

    def _arguments(self, address: object, timeout: float | None) -> tuple[str, float]:
        if not isinstance(address, str):
            raise TypeError(f"address must be str, got {type(address).__name__}")
        budget = self._budget if timeout is None else check_timeout(timeout)
        # str's own strip: plain text, whatever methods a subclass of str brings.
        return str.strip(address), budget

    def _held(self, address: str) -> Held | None:
        """The answers of the address's domain if they are held and fresh; none at all for
        an address too long to be valid, which validate refuses without DNS."""
        text = _domain_text(address)
        with self._lock:
            if self._closed:
                raise ServiceClosed("the checking service is closed")
            if len(address) > EMAIL_MAX_LENGTH:
                return {}
            known = self._known.get(text)
            if known is None:
                return None
            if known[0] <= time.time():
                del self._known[text]
                self._known_bytes -= known[2]
                return None
            self._known.move_to_end(text)
            return known[1]

    def _submit(self, address: str, budget: float, deliver: Deliver) -> _Request:
        request = _Request(_domain_text(address), time.monotonic() + budget, deliver)
        with self._lock:
            if self._closed:
                raise ServiceClosed("the checking service is closed")
            if self._waiting >= MAX_WAITING:
                raise ServiceBusy(f"{MAX_WAITING} checks are waiting for DNS already; try again later")
            self._waiting += 1
            if self._thread is None:
                self._start()
            self._events.put(("check", address, request))
        return request

    def _cancel(self, request: _Request) -> None:
        self._events.put(("cancel", request))

    def _verdict(self, address: str, held: Held) -> Result:
        """The one validate call, with the answers in."""
        run = answers.RunAnswers(held, _not_held)
        answers.check_installed()
        # A check made inside validate (by a logger) hands the outer one its answers back.
        outer = answers._routing.answers
        answers.route_this_thread(run)
        try:
            valid, reason = self._validate(address)
        finally:
            answers.route_this_thread(outer)
        if not valid:
            return Result(address, INVALID, reason)
        if run.unanswered is not None:
            return Result(address, UNKNOWN, run.unanswered)
        return Result(address, VALID, reason, normalized(address))

    def _start(self) -> None:
        # Under the lock.
        engine = DnsEngine(self._servers, timeout=self._budget)
        try:
            thread = threading.Thread(target=self._run, name="tolvane-service", daemon=True)
            thread.start()
        except BaseException:
            engine.close()
            raise
        self._engine, self._thread = engine, thread

    def _after_fork_in_child(self) -> None:
        """The engine's and the service's threads did not come along: their sockets are
        closed here, and both start again on the next check that needs DNS."""
        engine = self._engine
        self._reset()
        if engine is not None:
            engine._close_sockets()

    # The service's thread.

    def _run(self) -> None:
        events = self._events
        try:
            while True:
                wait = self._deadlines[0][0] - time.monotonic() if self._deadlines else None
                try:
                    event = events.get(timeout=max(wait, 0.0)) if wait is not None else events.get()
                except queue.Empty:
                    event = None
                if event is _STOP:
                    return
                if event is not None:
                    kind = event[0]
                    if kind == "check":
                        self._take(event[1], event[2])
                    elif kind == "outcome":
                        self._answered(event[1], event[2])
                    else:
                        self._withdraw(event[1])
                self._end_late()
        finally:
            # Stopped, or failed: nothing is left waiting, and nothing more is taken.
            with self._lock:
                self._closed = True
            self._abandon()

    def _take(self, address: str, request: _Request) -> None:
        with self._lock:
            known = self._known.get(request.domain)
        if known is not None and known[0] > time.time():
            self._finish(request, known[1])
            return
        domain = self._resolving.get(request.domain)
        if domain is None:
            ascii_name, i18n = domain_names(request.domain)
            if ascii_name is None or i18n is None or not _passes_syntax(address):
                self._finish(request, {})  # validate rejects it without DNS
                return
            domain = self._resolving[request.domain] = _Domain(request.domain, ascii_name, i18n)
            self._wait(domain, request)
            self._resolve(domain)
            return
        self._wait(domain, request)

    def _wait(self, domain: _Domain, request: _Request) -> None:
        domain.requests.append(request)
        heapq.heappush(self._deadlines, (request.deadline + OUTCOME_GRACE, next(self._order), request))

    def _resolve(self, domain: _Domain) -> None:
        """Run the deliverability routine; hand the answers to the waiting checks once it
        gets through."""
        self._resolver.domain = domain
        try:
            validate_email_deliverability(domain.ascii, domain.i18n, dns_resolver=self._resolver)  # type: ignore[arg-type]
        except Pending as pending:
            domain.pending = pending.key
            name, rdtype = pending.key
            for key in [pending.key] + [
                (name, other) for other in _FALLBACK_TYPES if rdtype in _FALLBACK_TYPES and other != rdtype
            ]:
                if key not in domain.consulted:
                    self._await(domain, key)
            return
        except Exception:
            pass  # a verdict: validate reaches it again, from the same answers
        finally:
            self._resolver.domain = None
        domain.pending = None
        if self._resolving.get(domain.text) is domain:
            del self._resolving[domain.text]
        held = domain.consulted
        if all(entry.unanswered is None for entry in held.values()):
            self._remember(domain.text, held)
        for request in domain.requests:
            self._finish(request, held)
        domain.requests = []

    def _await(self, domain: _Domain, key: Key) -> None:
        """The domain waits for ``key``'s outcome: asked of the engine unless it is already."""
        waiting = self._asked.get(key)
        if waiting is None:
            self._asked[key] = [domain]
            self._ask(key, max(request.deadline for request in domain.requests))
        elif domain not in waiting:
            waiting.append(domain)

    def _ask(self, key: Key, deadline: float) -> None:
        """Ask the engine, for the checks that wait until ``deadline`` at most.  The engine
        cannot be told that no one waits any more, so it is asked in rounds: the first of
        the service's budget, each next one as long as the question has been asked so far.
        A question no one waits for ends within as long as it was waited for."""
        engine = self._engine
        assert engine is not None
        if engine.fault is not None:
            engine = self._replace_engine(engine)
        now = time.monotonic()
        first_asked = self._first_asked.setdefault(key, now)
        round_end = min(deadline, now + max(self._budget, now - first_asked))
        engine.ask(key[0], key[1], functools.partial(self._on_outcome, key), deadline=round_end)

    def _replace_engine(self, failed: DnsEngine) -> DnsEngine:
        """A new engine for one that stopped on a fault of its own, whose questions got
        that as their outcome: the service runs for the process's life."""
        with self._lock:
            if not self._closed:
                try:
                    self._engine = DnsEngine(self._servers, timeout=self._budget)
                except OSError:
                    pass  # out of descriptors, say: the failed one answers, and the next ask tries again
            engine = self._engine
        assert engine is not None
        if engine is not failed:
            failed.close()
        return engine

    def _on_outcome(self, key: Key, outcome: Outcome) -> None:
        # On the engine's thread, or on this one when the engine knew the answer.
        self._events.put(("outcome", key, outcome))

    def _answered(self, key: Key, outcome: Outcome) -> None:
        domains = [domain for domain in self._asked.pop(key, ()) if domain.requests]
        if domains:
            deadline = max(request.deadline for domain in domains for request in domain.requests)
            if outcome.timed_out and deadline - time.monotonic() >= MIN_TIMEOUT:
                # The round ended, or it was asked for a check with a shorter budget than
                # others that joined it.
                self._asked[key] = domains
                self._ask(key, deadline)
                return
        self._first_asked.pop(key, None)
        if not domains:
            return
        entry = Entry.from_outcome(key, outcome.response, outcome.timed_out, self._budget)
        for domain in domains:
            domain.consulted[key] = entry
            self._resolve(domain)

    def _end_late(self) -> None:
        """The checks whose budget ended get what their domain has, the question it waits
        for as timed out."""
        deadlines = self._deadlines
        now = time.monotonic()
        while deadlines and deadlines[0][0] <= now:
            request = heapq.heappop(deadlines)[2]
            if request.done:
                continue
            domain = self._resolving.get(request.domain)
            held: Held = {}
            if domain is not None:
                held = dict(domain.consulted)
                if domain.pending is not None:
                    held[domain.pending] = _timed_out(domain.pending, self._budget)
                self._drop_request(domain, request)
            self._finish(request, held)

    def _withdraw(self, request: _Request) -> None:
        if request.done:
            return
        request.done = True
        request.deliver = None
        self._release()
        domain = self._resolving.get(request.domain)
        if domain is not None:
            self._drop_request(domain, request)

    def _drop_request(self, domain: _Domain, request: _Request) -> None:
        if request in domain.requests:
            domain.requests.remove(request)
        if not domain.requests:
            # No one waits: the question in flight ends in the engine, unheard.
            del self._resolving[domain.text]

    def _finish(self, request: _Request, held: Held | None) -> None:
        if request.done:
            return
        request.done = True
        self._release()
        deliver, request.deliver = request.deliver, None
        assert deliver is not None
        deliver(held)

    def _release(self) -> None:
        with self._lock:
            self._waiting -= 1
            waiting = self._waiting
        deadlines = self._deadlines
        if len(deadlines) > 2 * waiting:
            # Mostly checks that ended before their deadline: kept, they would last as long
            # as the longest budget.
            deadlines[:] = [entry for entry in deadlines if not entry[2].done]
            heapq.heapify(deadlines)

    def _remember(self, text: str, held: Held) -> None:
        expires = min((entry.expires for entry in held.values()), default=0.0)
        if expires <= time.time():
            return
        cost = _held_bytes(held)
        with self._lock:
            replaced = self._known.pop(text, None)
            if replaced is not None:
                self._known_bytes -= replaced[2]
            self._known[text] = (expires, held, cost)
            self._known_bytes += cost
            while self._known_bytes > KNOWN_BYTES:
                _, (_, _, evicted) = self._known.popitem(last=False)
                self._known_bytes -= evicted

    def _abandon(self) -> None:
        waiting, self._deadlines = self._deadlines, []
        for _, _, request in waiting:
            self._finish(request, None)
        self._resolving.clear()
        self._asked.clear()
        self._first_asked.clear()
        while True:
            try:
                event = self._events.get_nowait()
            except queue.Empty:
                return
            if event[0] == "check":
                self._finish(event[2], None)


class _Resolver:
    """The resolver handed to the deliverability routine while a domain is resolved:
    the answers gathered so far, and Pending for the first one missing."""

    def __init__(self) -> None:
        self.domain: _Domain | None = None

    def resolve(self, qname: Any, rdtype: Any = "A", *args: Any, **kwargs: Any) -> Any:
        assert self.domain is not None
        key = answers.question_key(qname, rdtype)
        entry = self.domain.consulted.get(key)
        if entry is None:
            raise Pending(key)
        return entry.resolve(kwargs.get("raise_on_no_answer", True))


def _held_bytes(held: Held) -> int:
    """What ``held`` costs in memory, near enough."""
    total = 0
    for entry in held.values():
        message = entry.answer.response if entry.answer is not None else entry.response
        records = 0 if message is None else sum(len(rrset) for section in message.sections for rrset in section)
        total += HELD_ANSWER_BYTES + HELD_RECORD_BYTES * records
    return total


def _passes_syntax(address: str) -> bool:
    """Whether validate would get as far as DNS: an address that fails before needs none."""
    try:
        email_validator.validate_email(address, check_deliverability=False)
    except Exception:
        return False
    return True


def _hand_to_loop(loop: asyncio.AbstractEventLoop, future: asyncio.Future[Held | None], held: Held | None) -> None:
    try:
        loop.call_soon_threadsafe(_settle, future, held)
    except RuntimeError:
        pass  # the loop is closed: no one awaits the check any more


def _settle(future: asyncio.Future[Held | None], held: Held | None) -> None:
    if not future.done():
        future.set_result(held)


# Every service not closed yet, for the fork's child and the interpreter's exit.
_services: weakref.WeakSet[CheckService] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for service in list(_services):
        service._after_fork_in_child()


def close_all() -> None:
    """Closes every service of this process."""
    for service in list(_services):
        service.close()


os.register_at_fork(after_in_child=_after_fork_in_child)
atexit.register(close_all)
