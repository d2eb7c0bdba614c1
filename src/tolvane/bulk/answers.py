"""The checking side of DNS: what the run's engine sent back, as dnspython gives it.

A lane (see ``lane``) keeps the outcomes it asked for in ``AnswerStore``: each wire
response parsed once into what ``dns.resolver.Resolver.resolve`` returns or raises, so
that email_validator, asking through dnspython's default resolver, cannot tell the
difference.  ``RoutingResolver`` is that default resolver while runs are going on: each
thread that checks for a run gets that run's answers, and every other thread gets the
resolver that was the default before, untouched.
"""

from __future__ import annotations

import collections
import dataclasses
import functools
import math
import threading
import time
from collections.abc import Callable
from typing import Any, Protocol

import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.resolver

# A question as email_validator asks it: name in lower case without the final dot, and
# the record type's number.
Key = tuple[str, int]

# Bytes of answers kept by a lane beyond those its waiting addresses need, least
# recently used dropped first; a parsed answer takes about ENTRY_BYTES plus
# PARSED_BYTES_PER_WIRE_BYTE for each byte of its response (measured with tracemalloc,
# dnspython 2.7: 3.0 KiB for one MX record, 163 KiB for 400).
IDLE_ANSWER_BYTES = 16 * 1024 * 1024
ENTRY_BYTES = 2048
PARSED_BYTES_PER_WIRE_BYTE = 20


class Pending(BaseException):
    """Raised out of email_validator's deliverability routine while an answer it needs
    is still on its way; a BaseException, so that the routine lets it pass."""

    def __init__(self, key: Key) -> None:
        super().__init__(key)
        self.key = key


def describe_unanswered(key: Key, timed_out: bool) -> str:
    """The reason given for an ``unknown`` address."""
    name, rdtype = key
    kind = dns.rdatatype.to_text(dns.rdatatype.RdataType(rdtype))
    if timed_out:
        return f"No answer in time to the DNS query for the {kind} records of {name}"
    return f"No DNS server answered the query for the {kind} records of {name}"


@functools.cache
def _rdtype(rdtype: Any) -> int:
    return int(dns.rdatatype.RdataType.make(rdtype))


def question_key(qname: dns.name.Name | str, rdtype: Any) -> Key:
    name = qname.to_text(omit_final_dot=True) if isinstance(qname, dns.name.Name) else qname.rstrip(".")
    return name.lower(), _rdtype(rdtype)


def _negative_ttl(response: dns.message.Message) -> float:
    # RFC 2308: the SOA's TTL, at most its minimum.  Without one the engine's own rule
    # keeps it; this side asks the engine again.
    for rrset in response.authority:
        if rrset.rdtype == dns.rdatatype.SOA:
            return float(min(rrset.ttl, rrset[0].minimum))
    return 0.0


@dataclasses.dataclass(slots=True)
class Entry:
    """One question's outcome, ready to hand out any number of times."""

    key: Key
    expires: float
    answer: dns.resolver.Answer | None = None
    response: dns.message.Message | None = None  # of "does not exist"
    unanswered: str | None = None
    timed_out: bool = False
    budget: float = 0.0
    pins: int = 0
    # What it takes in memory, about.
    cost: int = ENTRY_BYTES

    @classmethod
    def from_outcome(cls, key: Key, response: bytes | None, timed_out: bool, budget: float) -> Entry:
        if response is None:
            return cls(
                key, math.inf, unanswered=describe_unanswered(key, timed_out), timed_out=timed_out, budget=budget
            )
        received = time.time()
        cost = ENTRY_BYTES + PARSED_BYTES_PER_WIRE_BYTE * len(response)
        try:
            message = dns.message.from_wire(response)
            qname = dns.name.from_text(key[0])
            if message.rcode() == dns.rcode.NXDOMAIN:
                return cls(key, received + _negative_ttl(message), response=message, cost=cost)
            assert isinstance(message, dns.message.QueryMessage)
            answer = dns.resolver.Answer(qname, dns.rdatatype.RdataType(key[1]), dns.rdataclass.IN, message)
        except Exception:
            # dnspython would drop a server whose response it cannot read, and with no
            # other left, say that no server answered.
            return cls(key, math.inf, unanswered=describe_unanswered(key, False), budget=budget)
        expires = answer.expiration if answer.rrset is not None else received + _negative_ttl(message)
        return cls(key, expires, answer=answer, cost=cost)

    def resolve(self, raise_on_no_answer: bool = True) -> dns.resolver.Answer:
        """What ``Resolver.resolve`` would return, or raise (a new exception each time)."""
        answer = self.answer
        if answer is not None:
            if answer.rrset is None and raise_on_no_answer:
                raise dns.resolver.NoAnswer(response=answer.response)  # type: ignore[no-untyped-call]
            return answer
        if self.response is not None:
            qname = dns.name.from_text(self.key[0])
            raise dns.resolver.NXDOMAIN(qnames=[qname], responses={qname: self.response})  # type: ignore[no-untyped-call]
        if self.timed_out:
            raise dns.resolver.LifetimeTimeout(timeout=self.budget, errors=[])  # type: ignore[no-untyped-call]
        request = dns.message.make_query(self.key[0], dns.rdatatype.RdataType(self.key[1]))
        raise dns.resolver.NoNameservers(request=request, errors=[])  # type: ignore[no-untyped-call]


class AnswerStore:
    """A lane's outcomes.  An entry pinned (by the domains whose addresses wait for it)
    stays whatever its TTL; the others (idle) are kept within IDLE_ANSWER_BYTES, least
    recently used dropped first."""

    def __init__(self) -> None:
        self._entries: dict[Key, Entry] = {}
        self._idle: collections.OrderedDict[Key, None] = collections.OrderedDict()
        self.idle_bytes = 0

    def __len__(self) -> int:
        return len(self._entries)

    def clear(self) -> None:
        self._entries.clear()
        self._idle.clear()
        self.idle_bytes = 0

    def get(self, key: Key) -> Entry | None:
        return self._entries.get(key)

    def fresh(self, key: Key, now: float) -> Entry | None:
        """The entry for ``key`` unless it is unpinned and its TTL ran out (then dropped)."""
        entry = self._entries.get(key)
        if entry is not None and not entry.pins and entry.expires <= now:
            del self._entries[key]
            self._leave_idle(entry)
            return None
        return entry

    def put(self, entry: Entry) -> None:
        old = self._entries.get(entry.key)
        if old is not None:
            entry.pins = old.pins
            if not old.pins:
                self._leave_idle(old)
        self._entries[entry.key] = entry
        if not entry.pins:
            self._rest(entry)

    def pin(self, key: Key) -> None:
        entry = self._entries[key]
        if not entry.pins:
            self._leave_idle(entry)
        entry.pins += 1

    def unpin(self, key: Key) -> None:
        entry = self._entries.get(key)
        if entry is None:
            return
        entry.pins -= 1
        if not entry.pins:
            self._rest(entry)

    def _leave_idle(self, entry: Entry) -> None:
        del self._idle[entry.key]
        self.idle_bytes -= entry.cost

    def _rest(self, entry: Entry) -> None:
        self._idle[entry.key] = None
        self.idle_bytes += entry.cost
        while self.idle_bytes > IDLE_ANSWER_BYTES:
            oldest, _ = self._idle.popitem(last=False)
            self.idle_bytes -= self._entries.pop(oldest).cost


class HeldAnswers(Protocol):
    """Where answers are held: a lane's store, or a mapping of one check's answers."""

    def get(self, key: Key, /) -> Entry | None: ...


class RunAnswers:
    """What a checking thread's ``resolve`` calls are answered from: the answers held,
    and for a question not among them, ``wait_for`` (which asks the engine and waits)."""

    def __init__(self, store: HeldAnswers, wait_for: Callable[[Key], Entry]) -> None:
        self._store = store
        self._wait_for = wait_for
        # Why the last address's verdict rests on a question without an answer, or None.
        self.unanswered: str | None = None

    def resolve(
        self,
        qname: dns.name.Name | str,
        rdtype: Any = dns.rdatatype.A,
        rdclass: Any = dns.rdataclass.IN,
        tcp: bool = False,
        source: str | None = None,
        raise_on_no_answer: bool = True,
        source_port: int = 0,
        lifetime: float | None = None,
        search: bool | None = None,
    ) -> dns.resolver.Answer:
        key = question_key(qname, rdtype)
        entry = self._store.get(key)
        if entry is None:
            entry = self._wait_for(key)
        if entry.unanswered is not None:
            self.unanswered = entry.unanswered
        return entry.resolve(raise_on_no_answer)


class _Routing(threading.local):
    answers: RunAnswers | None = None


_routing = _Routing()
_install_lock = threading.Lock()
_runs_routed = 0


class RoutingResolver(dns.resolver.Resolver):
    """dnspython's default resolver while runs are going on in this process.

    On a thread that checks for a run, ``resolve`` answers from that run and attribute
    writes (email_validator sets ``lifetime``) stay with the run; on every other thread
    each attribute read, write and call goes to the resolver that was the default.
    """

    def __init__(self, original: dns.resolver.Resolver | None) -> None:  # noqa: D107 - no dnspython set-up
        object.__setattr__(self, "_original", original)

    def _target(self) -> dns.resolver.Resolver:
        original: dns.resolver.Resolver | None = object.__getattribute__(self, "_original")
        if original is None:
            # What dnspython's get_default_resolver() would have made.
            original = dns.resolver.Resolver()
            object.__setattr__(self, "_original", original)
        return original

    def __getattribute__(self, name: str) -> Any:
        answers = _routing.answers
        if answers is not None and name == "resolve":
            return answers.resolve
        if name in _OWN:
            return object.__getattribute__(self, name)
        return getattr(object.__getattribute__(self, "_target")(), name)

    def __setattr__(self, name: str, value: Any) -> None:
        if _routing.answers is None:
            setattr(self._target(), name, value)

    def __delattr__(self, name: str) -> None:
        if _routing.answers is None:
            delattr(self._target(), name)


_OWN = frozenset({"_target", "__class__", "__dict__", "__setattr__", "__delattr__"})
_router: RoutingResolver | None = None


def _ensure_installed() -> RoutingResolver:
    """The router as dnspython's default; a default put in its place meanwhile becomes
    the one it forwards to."""
    global _router
    current = dns.resolver.default_resolver
    if _router is None:
        _router = RoutingResolver(current)
    elif current is not _router:
        object.__setattr__(_router, "_original", current)
    dns.resolver.default_resolver = _router
    return _router


def check_installed() -> None:
    """Put the router back if something replaced dnspython's default during a run."""
    if dns.resolver.default_resolver is not _router:
        with _install_lock:
            if _runs_routed:
                _ensure_installed()


def start_routing() -> None:
    """A run starts in this process: make sure the router is the default."""
    global _runs_routed
    with _install_lock:
        _ensure_installed()
        _runs_routed += 1


def stop_routing() -> None:
    """A run ended: after the last, the default is again what it was."""
    global _runs_routed
    with _install_lock:
        _runs_routed -= 1
        if not _runs_routed and _router is not None and dns.resolver.default_resolver is _router:
            dns.resolver.default_resolver = object.__getattribute__(_router, "_original")


def route_this_thread(answers: RunAnswers | None) -> None:
    """This thread's ``resolve`` calls go to ``answers`` (None: to the original)."""
    _routing.answers = answers


def original_default() -> dns.resolver.Resolver:
    """dnspython's default resolver as the program set it, seen through the router."""
    if _router is not None and dns.resolver.default_resolver is _router:
        return _router._target()
    return dns.resolver.get_default_resolver()
