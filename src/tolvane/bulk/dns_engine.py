"""One DNS engine per run: every question of the run goes through it, once.

The engine owns the wire: a pool of UDP sockets on random source ports, renewed as the
run goes (RFC 5452), an event loop on a thread of its own, and for each (name, type) pair
at most one question in flight, whoever asks.  An answer goes to every asker that waited
for it and into a cache kept for its TTL; a time-out or a failure is kept for the rest of
the run.

A question without an answer is sent again when its retransmission timer fires, to the
next server where there are several; the timer comes from the server's measured round
trip (RFC 6298) and backs off on each try, all within the question's budget, which
starts at its first send.  Sends are paced per server, in the manner of TCP congestion
control: a window of questions in flight and a query rate, both growing while answers
come back and cut when sends go unanswered.

Queries are encoded here and responses are read only as far as matching and caching
need (header, question, the records' bounds and TTLs, the OPT record's part of the
response code); whoever asked parses the whole answer.
"""

from __future__ import annotations

import collections
import dataclasses
import errno
import heapq
import itertools
import math
import os
import resource
import selectors
import socket
import struct
import threading
import time
from collections.abc import Callable, Sequence
from typing import NamedTuple

import dns.rcode
import dns.rdatatype

from tolvane.bulk.servers import Server

# Round-trip estimate and retransmission time-out (RFC 6298, with unbound's start).
INITIAL_RTO = 0.376
# A busy server's answers stall for tens of milliseconds now and then, all at once: a
# lower floor retransmits them for nothing, and takes the stall for losses to cut on.
MIN_RTO = 0.1
RTT_GAIN = 1 / 8
RTTVAR_GAIN = 1 / 4
RTTVAR_WEIGHT = 4
# No single try waits longer than this share of the budget, so that several fit in it...
MAX_TRY_SHARE = 1 / 4
# ...unless the server's round trip is longer: a try then waits this many round trips.
# (Below the round trip every answer would come after its try was taken for lost.)
SLOW_SERVER_TRY_ROUND_TRIPS = 2
# A try that would leave less than this of the budget waits to the end instead.
SHORTEST_LAST_TRY = MIN_RTO

# Pacing, per server: questions in flight (a window) and queries a second (a rate).
INITIAL_WINDOW = 16
MIN_WINDOW = 1
# The window grows only while at least this share of it is in use.
WINDOW_USE_SHARE = 0.5
INITIAL_RATE = 400.0
MIN_RATE = 10.0
# The rate stays within this multiple of the rate answers came back at lately (or of
# INITIAL_RATE), so that it outruns what the server delivers by a bounded amount only;
# below the point where losses began it grows up to that bound (slow start).
DELIVERY_GAIN = 2.0
# "Lately": the last few slots.
DELIVERY_SLOTS = 2
# When more than LOSS_TOLERANCE of the latest sends go unanswered (a lost packet now and
# then, or the first tries to a list's dead domains, are no sign of congestion; a limiter
# that drops the rest of its second loses nearly all), the window is cut to LOSS_BACKOFF
# of itself and the rate to DELIVERY_BACKOFF of the least number of answers that came
# back in one second (any second ending within the last one).  A limiter that counts by the clock second lets
# up to two of its quotas through in a second that straddles its boundary; the least of
# the seconds measured is at most one quota (see _Slots.least_second).
LOSS_BACKOFF = 0.7
DELIVERY_BACKOFF = 0.8
LOSS_TOLERANCE = 0.15
# Nor are fewer losses than this, whatever their share of a few sends.
LOSSES_FOR_A_CUT = 8
# One cut for the losses of sends made before it, and none sooner than this after it:
# a rate limiter that counts by the second drops everything for the rest of one.
SECONDS_BETWEEN_CUTS = 0.2
# Above its threshold, the rate grows each second by this share of the most answers that
# came back in one second so far (or of the threshold, if more): by a constant step
# (additive increase), so that it nears the limit slowly, yet within a few seconds of a
# cut that fell well below it.
RATE_GROWTH_SHARE = 0.25
# Sends allowed at once beyond the rate, as seconds of it.
BURST_SECONDS = 0.02
# Questions in flight toward all servers together.
MAX_IN_FLIGHT = 1024
# Of a question asked with its own deadline, the first retry goes ahead of new questions
# (a lost packet is retried soon); once it too went unanswered, the name is more likely
# one that never answers, and its later retries go behind the first tries of new
# questions, which it holds back no more.  (A run's retries all go first: their losses
# cut the pace, so that a limiter's dropped second is asked again at one it takes.)
RETRIES_AHEAD_OF_NEW = 1
# First tries of questions asked with their own deadline in flight at a server that go
# out without waiting for the rate (see DnsEngine._choose_server): below what a
# forwarder such as dnsmasq takes at once (150 by default), which refuses the rest, yet
# room for a hundred names that never answer, each held until taken for lost, beside
# the ones that do; beyond them the rate paces the rest.
DEADLINE_FIRST_TRIES_IN_FLIGHT = 128
# Rates are measured in slots of this length, kept for two seconds.
SLOT_SECONDS = 0.1
SLOTS_PER_SECOND = 10
SLOTS_KEPT = 2 * SLOTS_PER_SECOND

# Each query leaves from a socket drawn at random from a pool of this many per address
# family, each bound to a port the kernel chose at random; a socket is replaced after
# carrying this many queries, and closed once its last question is done.  Sockets open
# at once stay within MAX_UDP_SOCKETS (a socket that cannot be opened leaves the old
# one in use).
PORT_POOL_SIZE = 32
QUERIES_PER_PORT = 32
MAX_UDP_SOCKETS = 128
# Nor more than this share of the process's limit on open files (the common soft limit of
# 1,024 gives 128), which the workers' pipes and the TCP fallback need too.
FD_LIMIT_SHARE = 1 / 8
# Query ids and socket choices are drawn from the system's randomness this many at a time.
RANDOM_DRAWS = 1024
SOCKET_BUFFER_BYTES = 1 << 20
EDNS_PAYLOAD = 1232
LARGEST_MESSAGE = 65535
# Datagrams read from one socket before the loop looks at its other work.
READS_PER_WAKE = 256

# Cache: entries are evicted least recently used first beyond this many bytes (about
# 240,000 questions at their measured cost): more than a window's domains, and bounded
# for lists of millions of distinct domains.
CACHE_BYTES = 128 << 20
# What one entry costs beyond its name and response (measured: see tests/test_dns_engine.py).
CACHE_ENTRY_OVERHEAD = 480
# Seconds a "does not exist" or "no such record" is kept when the response has no SOA.
NEGATIVE_TTL_WITHOUT_SOA = 60

STOPPED = "the check was stopped"

_HEADER = struct.Struct("!HHHHHH")
_DRAW = struct.Struct("!HH")
_FIXED_RR = struct.Struct("!HHIH")
_U16 = struct.Struct("!H")
_U32 = struct.Struct("!I")
_CLASS_IN = 1
_TYPE_SOA = int(dns.rdatatype.SOA)
_TYPE_OPT = int(dns.rdatatype.OPT)
# An SOA's data ends in five 32-bit numbers, after at least two one-byte names.
_SOA_SMALLEST_DATA = 2 + 5 * 4
# The OPT record's TTL holds the upper bits of the response code in its top byte.
_EXTENDED_RCODE_SHIFT = 24
_HEADER_RCODE_BITS = 4
_QR = 0x8000
_TC = 0x0200
_OPCODE = 0x7800
_RCODE = 0x000F
_USABLE_RCODES = frozenset({int(dns.rcode.NOERROR), int(dns.rcode.NXDOMAIN)})
_FORMERR = int(dns.rcode.FORMERR)
_REFUSED = int(dns.rcode.REFUSED)
_SERVFAIL = int(dns.rcode.SERVFAIL)
_QUERY_FLAGS = 0x0100  # a standard query, recursion desired
# The OPT record of an EDNS query: root name, type 41, payload size as its class.
_OPT_RECORD = b"\x00" + struct.pack("!HHIH", 41, EDNS_PAYLOAD, 0, 0)
_POINTER = 0xC0
# Label types other than a length (0b00) and a pointer (0b11) are obsolete or unknown.
_LABEL_TYPE = 0xC0
_MAX_LABEL = 63
_MAX_NAME = 255


class DnsEngineFailed(RuntimeError):
    """The engine's thread met a fault of its own and stopped: no question of the run can
    be answered any more."""


class Outcome(NamedTuple):
    """What a question came to: a usable response, or why there is none."""

    response: bytes | None
    failure: str | None
    timed_out: bool


@dataclasses.dataclass(frozen=True)
class ServerStats:
    server: str
    queries: int
    answers: int
    servfail: int
    refused: int


@dataclasses.dataclass(frozen=True)
class DnsStats:
    lookups: int
    retransmissions: int
    answers: int
    timeouts: int
    failures: int
    cached: int
    peak_rate: float
    servers: tuple[ServerStats, ...]


def encode_question(name: str, rdtype: int) -> bytes:
    """The question section for ``name`` (ASCII, no final dot) and ``rdtype``, class IN."""
    wire = bytearray()
    for label in name.encode("ascii").split(b".") if name else ():
        if not 0 < len(label) <= _MAX_LABEL:
            raise ValueError(f"{name!r} has an empty label or one longer than {_MAX_LABEL} bytes")
        wire.append(len(label))
        wire += label
    wire.append(0)
    if len(wire) > _MAX_NAME:
        raise ValueError(f"{name!r} is longer than {_MAX_NAME} bytes")
    return bytes(wire.lower()) + struct.pack("!HH", rdtype, _CLASS_IN)


def _skip_name(wire: bytes, offset: int) -> int:
    while True:
        length = wire[offset]
        if length & _LABEL_TYPE == _POINTER:
            return offset + 2
        if length & _LABEL_TYPE:
            raise ValueError(f"a label of unknown type {length:#x}")
        offset += 1 + length
        if length == 0:
            return offset


class Reading(NamedTuple):
    """What the engine reads of a response: its full response code and how long it keeps."""

    rcode: int
    ttl: float


def read_response(response: bytes, question_end: int) -> Reading:
    """The response code of ``response`` (with the upper bits an OPT record carries) and
    the seconds it may be kept: the least TTL of its answers, or for a negative answer
    the least of the authority SOA's TTL and minimum (RFC 2308).  ValueError when its
    records do not fit in it."""
    try:
        _, flags, _, answers, authorities, additionals = _HEADER.unpack_from(response)
        offset = question_end
        answer_ttl = negative_ttl = math.inf
        extended_rcode = 0
        for _ in range(answers):
            offset = _skip_name(response, offset)
            _, _, ttl, length = _FIXED_RR.unpack_from(response, offset)
            answer_ttl = min(answer_ttl, ttl)
            offset += _FIXED_RR.size + length
        for _ in range(authorities):
            offset = _skip_name(response, offset)
            rdtype, _, ttl, length = _FIXED_RR.unpack_from(response, offset)
            offset += _FIXED_RR.size + length
            if rdtype == _TYPE_SOA:
                if length < _SOA_SMALLEST_DATA:
                    raise ValueError("an SOA record too short for its fields")
                # The SOA's minimum is its last field.
                negative_ttl = min(negative_ttl, ttl, _U32.unpack_from(response, offset - 4)[0])
        for _ in range(additionals):
            offset = _skip_name(response, offset)
            rdtype, _, ttl, length = _FIXED_RR.unpack_from(response, offset)
            offset += _FIXED_RR.size + length
            if rdtype == _TYPE_OPT:
                extended_rcode = ttl >> _EXTENDED_RCODE_SHIFT
    except (IndexError, struct.error):
        raise ValueError("records that run past the end of the message") from None
    if offset > len(response):
        raise ValueError("records that run past the end of the message")
    rcode = extended_rcode << _HEADER_RCODE_BITS | flags & _RCODE
    if answers:
        return Reading(rcode, answer_ttl)
    return Reading(rcode, NEGATIVE_TTL_WITHOUT_SOA if negative_ttl == math.inf else negative_ttl)


class _Slots:
    """Counts over the last SLOTS_KEPT slots of SLOT_SECONDS."""

    __slots__ = ("counts", "index")

    def __init__(self) -> None:
        self.counts = [0] * SLOTS_KEPT
        self.index = 0

    def add(self) -> None:
        self.counts[self.index] += 1

    def last_second(self) -> int:
        return self.recent(SLOTS_PER_SECOND)

    def total(self) -> int:
        return sum(self.counts)

    def least_second(self, elapsed: float) -> int | None:
        """The least count of a second of full slots ending within the last second (None
        before a second has passed).  Once two seconds have, one of those seconds is
        (nearly) one of a limiter's that counts by the clock second; before, the seconds
        measured may each straddle its boundary and hold up to two of its quotas."""
        full = min(int(elapsed / SLOT_SECONDS), SLOTS_KEPT - 1)
        if full < SLOTS_PER_SECOND:
            return None
        seconds = [
            sum(self.counts[(self.index - end - step) % SLOTS_KEPT] for step in range(SLOTS_PER_SECOND))
            for end in range(1, full - SLOTS_PER_SECOND + 2)
        ]
        return min(seconds)

    def recent(self, slots: int) -> int:
        """The count of the current slot and the ``slots`` - 1 before it."""
        return sum(self.counts[(self.index - step) % SLOTS_KEPT] for step in range(slots))

    def per_second(self, slots: int, elapsed: float) -> float:
        """The rate over the last ``slots`` full slots (fewer if ``elapsed`` is shorter)."""
        slots = min(slots, int(elapsed / SLOT_SECONDS))
        if not slots:
            return 0.0
        total = sum(self.counts[(self.index - step) % SLOTS_KEPT] for step in range(1, slots + 1))
        return total / (slots * SLOT_SECONDS)

    def roll(self) -> None:
        self.index = (self.index + 1) % SLOTS_KEPT
        self.counts[self.index] = 0


class _ServerState:
    """What the engine knows of one server: round trip, pacing and counts."""

    def __init__(self, server: Server, index: int, max_try_wait: float, max_rate: float | None) -> None:
        self.server = server
        self.index = index
        self.name = str(server)
        self.address = (server.host, server.port)
        self.family = socket.AF_INET6 if ":" in server.host else socket.AF_INET
        self.max_try_wait = max_try_wait
        self.srtt: float | None = None
        self.first_measured = math.inf
        self.rttvar = 0.0
        self.rto = min(INITIAL_RTO, max_try_wait)
        # Cleared for good by a FORMERR to a query with an OPT record (RFC 6891, 7.).
        self.edns = True
        self.in_flight = 0
        # First tries of questions with their own deadline in flight (see DEADLINE_FIRST_TRIES_IN_FLIGHT).
        self.deadline_first_tries = 0
        self.window = float(INITIAL_WINDOW)
        self.window_threshold = math.inf
        self.max_rate = math.inf if max_rate is None else max_rate
        self.rate = min(INITIAL_RATE, self.max_rate)
        # The rate where losses began; until then the rate grows exponentially.
        self.rate_threshold = math.inf
        self.tokens = 1.0
        self.refilled = self.started = time.monotonic()
        # Losses of sends made before this moment belong to a cut already made.
        self.recovery_point = -math.inf
        self.sends = _Slots()
        self.answered = _Slots()
        self.lost = _Slots()
        # Retries that went unanswered: not counted as losses (see _Send.first).
        self.lost_retries = _Slots()
        self.best_second = 0
        self.queries = 0
        self.answers = 0
        self.servfail = 0
        self.refused = 0

    def silent(self, now: float, budget: float) -> bool:
        """Whether it has sent nothing back for a whole budget while asked."""
        return self.queries > 0 and now - self.last_reply > budget

    def can_send(self, now: float, *, windowed: bool) -> bool:
        if windowed and self.in_flight >= self.window:
            return False
        if self.tokens < 1:
            self.tokens = min(max(1.0, self.rate * BURST_SECONDS), self.tokens + (now - self.refilled) * self.rate)
            self.refilled = now
        return self.tokens >= 1

    def seconds_to_token(self) -> float:
        return (1 - self.tokens) / self.rate

    def took(self, now: float, *, windowed: bool) -> None:
        if not self.queries:
            self.started = self.last_reply = now
        # Sends to a silent server take no token they do not have.
        self.tokens = max(0.0, self.tokens - 1)
        if windowed:
            self.in_flight += 1
        self.queries += 1
        self.sends.add()

    def typical_answer_time(self) -> float:
        """How long an answer usually takes to come back: the smoothed round trip.  Not
        its outliers' bound: after a stall (a limiter's closed second, answers read late)
        that bound can exceed what is left of every budget, and no retry would go out."""
        return 0.0 if self.srtt is None else self.srtt

    def longest_try_wait(self) -> float:
        """The longest a try waits: a share of the budget, or a few round trips if longer."""
        if self.srtt is None:
            return self.max_try_wait
        return max(self.max_try_wait, SLOW_SERVER_TRY_ROUND_TRIPS * self.srtt)

    def measured(self, rtt: float, now: float) -> None:
        self.last_reply = now
        if self.srtt is None:
            self.first_measured = now
            self.srtt = rtt
            self.rttvar = rtt / 2
        else:
            self.rttvar += RTTVAR_GAIN * (abs(self.srtt - rtt) - self.rttvar)
            self.srtt += RTT_GAIN * (rtt - self.srtt)
        self.rto = min(max(self.srtt + RTTVAR_WEIGHT * self.rttvar, MIN_RTO), self.longest_try_wait())

    def answered_in_flight(self, *, windowed: bool) -> None:
        if windowed:
            self.in_flight -= 1
        self.answered_late()

    def answered_late(self) -> None:
        """An answer came back, in flight still or taken for lost already."""
        self.answered.add()
        if self.in_flight < WINDOW_USE_SHARE * self.window:
            return  # the window is not what holds sends back: no reason to grow it
        if self.window < self.window_threshold:
            self.window += 1
        else:
            self.window += 1 / self.window
        self.window = min(self.window, MAX_IN_FLIGHT)

    def lost_in_flight(
        self, sent_at: float, now: float, *, counts: bool, windowed: bool, refused: bool = False
    ) -> None:
        if windowed:
            self.in_flight -= 1
        if sent_at < self.first_measured:
            # Taken for lost at a guess of its RTO, made before any round trip was
            # measured: no sign of load, as likely a server farther away than the guess.
            return
        if not counts:
            self.lost_retries.add()
            return
        self.lost.add()
        if (
            sent_at < self.recovery_point
            or now < self.recovery_point + SECONDS_BETWEEN_CUTS
            or self.lost.recent(DELIVERY_SLOTS) < LOSSES_FOR_A_CUT
            or self.lost.recent(DELIVERY_SLOTS) <= LOSS_TOLERANCE * self.sends.recent(DELIVERY_SLOTS)
        ):
            return
        self.recovery_point = now
        self.window_threshold = max(MIN_WINDOW, self.window * LOSS_BACKOFF)
        self.window = self.window_threshold
        if refused:
            # A forwarder refuses what its query slots (dnsmasq's 150) have no room for:
            # too many at once, not too many a second.  (A rate cut to the answers of a
            # first second still ramping up held the pace at a fraction of what it
            # forwards.)
            return
        # Not a share of the rate itself: cuts in a row, while a limiter drops the rest of
        # its second, would compound.
        delivered = self.answered.least_second(now - self.started)
        if delivered is None:
            # Within the first second the answers so far are all there is to go by; with
            # next to none, too few to tell a limit from a few unlucky packets.  (A floor
            # beyond that kept the pace at several times a limit of 100 a second, which
            # then dropped retries for longer than their budget.)
            delivered = self.answered.total()
        cut = DELIVERY_BACKOFF * delivered
        if delivered < LOSSES_FOR_A_CUT:
            cut = max(cut, LOSS_BACKOFF * min(self.rate, INITIAL_RATE))
        self.rate = self.rate_threshold = max(MIN_RATE, min(self.rate, cut))

    def next_slot(self, now: float) -> None:
        """Grows the rate, within DELIVERY_GAIN of the answers' rate, after a slot whose
        losses were within LOSS_TOLERANCE.  Only cuts lower it: a lull in the questions
        (workers starting, input that pauses) says nothing of what the server takes."""
        self.best_second = max(self.best_second, self.answered.recent(SLOTS_PER_SECOND))
        self.sends.roll()
        self.answered.roll()
        self.lost.roll()
        self.lost_retries.roll()
        previous = self.lost.index - 1
        if self.lost.counts[previous] > LOSS_TOLERANCE * self.sends.counts[previous]:
            return
        # Unanswered retries count with the answers here: the sends to names that never
        # answer would otherwise hold the pace at a share of what the server answers.
        elapsed = now - self.started
        delivered = self.answered.per_second(DELIVERY_SLOTS, elapsed) + self.lost_retries.per_second(
            DELIVERY_SLOTS, elapsed
        )
        bound = max(INITIAL_RATE, DELIVERY_GAIN * delivered)
        if self.rate < self.rate_threshold:
            grown = min(bound, self.rate_threshold)
        else:
            step = RATE_GROWTH_SHARE * max(self.rate_threshold, self.best_second) * SLOT_SECONDS
            grown = min(bound, self.rate + step)
        self.rate = min(max(self.rate, grown), self.max_rate)

    def stats(self) -> ServerStats:
        return ServerStats(self.name, self.queries, self.answers, self.servfail, self.refused)


class _Send:
    """One datagram (or TCP query) of a question to a server."""

    __slots__ = (
        "question",
        "server",
        "port",
        "key",
        "query_id",
        "edns",
        "sent_at",
        "retry_at",
        "first",
        "windowed",
        "deadline_first",
        "in_flight",
        "replied",
        "connection",
    )

    def __init__(
        self,
        question: _Question,
        server: _ServerState,
        port: _Port | None,
        key: int,
        query_id: int,
        sent_at: float,
        retry_at: float,
    ) -> None:
        self.question = question
        self.server = server
        # The UDP socket it left from (None over TCP), and its key among the outstanding.
        self.port = port
        self.key = key
        self.query_id = query_id
        self.edns = server.edns
        self.sent_at = sent_at
        self.retry_at = retry_at
        # A question's first try: only its loss tells of the server's load.  The
        # retries of a name that never answers would cut the pace for everyone.
        self.first = question.tries == 1 and not question.own_deadline
        # The sends of a question asked with its own deadline take no place in the window:
        # their losses are not counted (one address at a time, a dead domain's silence is
        # no sign of load), so those of names that never answer would keep it full with
        # nothing to tell of it.  The rate paces their retries.
        self.windowed = not question.own_deadline
        self.deadline_first = question.tries == 1 and question.own_deadline
        # Counted in the server's window until answered or taken for lost.
        self.in_flight = True
        self.replied = False
        self.connection: _TcpConnection | None = None


class _Question:
    """Everything about one (name, type) question: waiters, tries, timers."""

    __slots__ = (
        "key",
        "waiters",
        "wire",
        "tries",
        "deadline",
        "last_server",
        "failed",
        "replies",
        "sends",
        "tcp",
        "done",
        "own_deadline",
    )

    def __init__(self, key: tuple[str, int], waiter: Callable[[Outcome], None], deadline: float | None) -> None:
        self.key = key
        self.waiters: list[Callable[[Outcome], None]] = [waiter]
        # Whether its asker set its deadline, instead of the engine's time-out from its first send.
        self.own_deadline = deadline is not None
        # The question section, lower case (a response must repeat it).
        self.wire = b""
        self.tries = 0
        self.deadline = math.inf if deadline is None else deadline
        self.last_server = -1
        # Servers that answered it SERVFAIL, REFUSED or the like.
        self.failed: set[int] = set()
        # What each server said, for the failure's description.
        self.replies: dict[str, str] = {}
        self.sends: list[_Send] = []
        self.tcp = False
        self.done = False


def _udp_socket_limit() -> int:
    """The most UDP sockets the engine keeps open at once."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return MAX_UDP_SOCKETS
    return min(MAX_UDP_SOCKETS, int(soft * FD_LIMIT_SHARE))


def _send_key(port: _Port | None, server: _ServerState, query_id: int) -> int:
    """What a send is found by: its socket (0 over TCP), its server and its query id."""
    return ((0 if port is None else port.serial) << 32) | (server.index << 16) | query_id


class _Port:
    """A UDP socket of the pool, on a port of its own."""

    __slots__ = ("sock", "serial", "family", "uses", "outstanding", "retired")

    def __init__(self, sock: socket.socket, serial: int, family: int) -> None:
        self.sock = sock
        # Part of the key of each query sent from it: answers count only on their socket.
        self.serial = serial
        self.family = family
        self.uses = 0
        # Sends from it whose questions are not done: a late answer still counts.
        self.outstanding = 0
        self.retired = False


class _TcpConnection:
    """A query over TCP after a truncated answer, driven by the loop."""

    def __init__(self, sock: socket.socket, send: _Send, query: bytes) -> None:
        self.sock = sock
        self.send = send
        self.outgoing = _U16.pack(len(query)) + query
        self.incoming = bytearray()


class DnsEngine:
    """Asks the run's DNS questions; see the module's description."""

    def __init__(self, servers: Sequence[Server], *, timeout: float, max_rate: float | None = None) -> None:
        if not servers:
            raise ValueError("no DNS server to ask")
        if not timeout > 0:
            raise ValueError(f"the DNS time-out must be positive, got {timeout!r}")
        if max_rate is not None and not max_rate > 0:
            raise ValueError(f"the DNS rate must be positive, got {max_rate!r}")
        self._timeout = timeout
        max_try_wait = max(MIN_RTO, timeout * MAX_TRY_SHARE)
        # A server listed twice is one server, asked once.
        distinct = dict.fromkeys(servers)
        self._servers = [_ServerState(server, i, max_try_wait, max_rate) for i, server in enumerate(distinct)]
        # By the address a datagram comes from, in the kernel's writing too.
        self._server_at: dict[tuple[str, int], _ServerState] = {}
        for state in self._servers:
            self._server_at[state.address] = state
            host, percent, zone = state.server.host.partition("%")
            kernels = socket.inet_ntop(state.family, socket.inet_pton(state.family, host)) + percent + zone
            self._server_at[(kernels, state.server.port)] = state
        self._server_names = ", ".join(state.name for state in self._servers)
        self._draws: list[tuple[int, int]] = []
        self._lock = threading.Lock()
        self._questions: dict[tuple[str, int], _Question] = {}
        self._cache: collections.OrderedDict[tuple[str, int], tuple[float, Outcome, int]] = collections.OrderedDict()
        self._cache_bytes = 0
        self._inbox: list[_Question] = []
        self._woken = False
        self._closed = False
        # Set when the engine's thread stopped on a fault of its own.
        self.fault: DnsEngineFailed | None = None
        # Engine thread only from here.
        self._outstanding: dict[int, _Send] = {}
        self._new: collections.deque[_Question] = collections.deque()
        self._retries: collections.deque[_Question] = collections.deque()
        # Retries of questions with deadlines beyond RETRIES_AHEAD_OF_NEW: after new questions.
        self._deferred: collections.deque[_Question] = collections.deque()
        self._timers: list[tuple[float, int, object]] = []
        self._timer_order = itertools.count()
        self._in_flight = 0
        self._next_server = 0
        self._sends = _Slots()
        self._slot_end = time.monotonic() + SLOT_SECONDS
        self._pacing_wake = math.inf
        self._connections: set[_TcpConnection] = set()
        self._lookups = 0
        self._retransmissions = 0
        self._answers = 0
        self._timeouts = 0
        self._failures = 0
        self._cached = 0
        self._peak_rate = 0.0
        self._selector = selectors.DefaultSelector()
        # The pool each query draws its socket from, by family, and every socket open.
        self._pools: dict[int, list[_Port]] = {}
        self._ports: set[_Port] = set()
        self._port_serials = itertools.count(1)
        families = {state.family for state in self._servers}
        self._most_ports = _udp_socket_limit()
        pool_size = max(1, min(PORT_POOL_SIZE, self._most_ports // len(families)))
        self._wake_reader, self._wake_writer = socket.socketpair()
        try:
            for family in families:
                self._pools[family] = [self._open_port(family) for _ in range(pool_size)]
            self._wake_reader.setblocking(False)
            self._selector.register(self._wake_reader, selectors.EVENT_READ, self._on_wake)
            self._thread = threading.Thread(target=self._run, name="tolvane-dns-engine", daemon=True)
            self._thread.start()
        except BaseException:
            self._close_sockets()
            raise

    def _open_port(self, family: int) -> _Port:
        sock = socket.socket(family, socket.SOCK_DGRAM)
        try:
            sock.setblocking(False)
            for option in (socket.SO_RCVBUF, socket.SO_SNDBUF):
                sock.setsockopt(socket.SOL_SOCKET, option, SOCKET_BUFFER_BYTES)
            sock.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", 0))
            port = _Port(sock, next(self._port_serials), family)
            self._selector.register(sock, selectors.EVENT_READ, port)
        except BaseException:
            sock.close()
            raise
        self._ports.add(port)
        return port

    def _close_port(self, port: _Port) -> None:
        self._ports.discard(port)
        self._selector.unregister(port.sock)
        port.sock.close()

    # The asking side (any thread).

    def ask(
        self, name: str, rdtype: int, on_outcome: Callable[[Outcome], None], *, deadline: float | None = None
    ) -> None:
        """Thread-safe. The outcome of the question (``name``, ``rdtype``) goes to
        ``on_outcome``, exactly once: at once on this thread when it is known, else later
        from the engine's thread.  At most one question per pair is on the wire.

        ``deadline`` (on the clock of ``time.monotonic``): when the question ends without
        an answer, instead of the engine's time-out after its first send (joining one in
        flight, it keeps that one's).  Its failure is not cached: it says nothing of
        what a later deadline would get."""
        key = (name.lower(), int(rdtype))
        with self._lock:
            known = self._known(key)
            if known is None:
                question = self._questions.get(key)
                if question is not None:
                    question.waiters.append(on_outcome)
                    self._cached += 1
                    return
                question = self._questions[key] = _Question(key, on_outcome, deadline)
                self._inbox.append(question)
                if not self._woken:
                    self._woken = True
                    self._wake()
                return
        on_outcome(known)

    def _known(self, key: tuple[str, int]) -> Outcome | None:
        if self._closed:
            return self._stopped_outcome()
        entry = self._cache.get(key)
        if entry is None:
            return None
        expires, outcome, cost = entry
        if expires <= time.monotonic():
            del self._cache[key]
            self._cache_bytes -= cost
            return None
        self._cache.move_to_end(key)
        self._cached += 1
        return outcome

    def _stopped_outcome(self) -> Outcome:
        if self.fault is not None:
            return Outcome(None, str(self.fault), False)
        return Outcome(None, STOPPED, False)

    def _wake(self) -> None:
        try:
            self._wake_writer.send(b"\0")
        except BlockingIOError:
            pass

    def stats(self) -> DnsStats:
        """What the engine did so far; safe from any thread."""
        return DnsStats(
            lookups=self._lookups,
            retransmissions=self._retransmissions,
            answers=self._answers,
            timeouts=self._timeouts,
            failures=self._failures,
            cached=self._cached,
            peak_rate=max(self._peak_rate, float(self._sends.last_second())),
            servers=tuple(state.stats() for state in self._servers),
        )

    def cache_entries(self) -> int:
        """Outcomes held in the cache now."""
        return len(self._cache)

    def close(self) -> None:
        """Idempotent. Stops the engine's thread and closes its sockets; questions still
        waiting get the outcome "the check was stopped"."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._wake()
        self._thread.join()
        self._close_sockets()
        self._abandon()

    def _abandon(self) -> None:
        """Tells every question still waiting that the engine stopped."""
        with self._lock:
            waiting = list(self._questions.values())
            self._questions.clear()
            self._inbox.clear()
        outcome = self._stopped_outcome()
        for question in waiting:
            self._deliver(question.waiters, outcome)

    def _close_sockets(self) -> None:
        for connection in self._connections:
            connection.sock.close()
        self._connections.clear()
        for port in self._ports:
            port.sock.close()
        self._ports.clear()
        self._wake_reader.close()
        self._wake_writer.close()
        self._selector.close()

    # The engine's thread.

    def _run(self) -> None:
        try:
            while not self._closed:
                now = time.monotonic()
                wait = max(
                    0.0, min(self._slot_end, self._pacing_wake, self._timers[0][0] if self._timers else math.inf) - now
                )
                for key, _ in self._selector.select(wait):
                    if type(key.data) is _Port:
                        self._on_readable(key.data)
                    else:
                        key.data(key.fileobj)
                now = time.monotonic()
                if now >= self._slot_end:
                    self._next_slot(now)
                if self._timers and self._timers[0][0] <= now:
                    self._drain()
                while self._timers and self._timers[0][0] <= now:
                    self._on_timer(heapq.heappop(self._timers)[2], now)
                self._pump(time.monotonic())
        except BaseException as error:
            # A fault of the engine itself: every question, now and later, gets it.
            fault = DnsEngineFailed(f"the DNS engine stopped on a fault: {type(error).__name__}: {error}")
            fault.__cause__ = error
            with self._lock:
                self.fault = fault
                self._closed = True
            self._abandon()

    def _on_wake(self, _: object) -> None:
        try:
            while self._wake_reader.recv(4096):
                pass
        except BlockingIOError:
            pass
        with self._lock:
            self._woken = False
            arrived, self._inbox = self._inbox, []
        for question in arrived:
            name, rdtype = question.key
            try:
                question.wire = encode_question(name, rdtype)
            except (ValueError, UnicodeError) as error:
                self._finish(question, Outcome(None, f"cannot ask {self._describe(question)}: {error}", False))
                continue
            self._new.append(question)

    def _next_slot(self, now: float) -> None:
        self._peak_rate = max(self._peak_rate, float(self._sends.last_second()))
        self._sends.roll()
        for state in self._servers:
            state.next_slot(now)
        self._slot_end = max(self._slot_end + SLOT_SECONDS, now)

    def _timer(self, when: float, what: object) -> None:
        heapq.heappush(self._timers, (when, next(self._timer_order), what))

    def _pump(self, now: float) -> None:
        """Sends what pacing allows: retries first (their budget runs), then new questions,
        then the deferred retries (see RETRIES_AHEAD_OF_NEW)."""
        self._pacing_wake = math.inf
        for queue in (self._retries, self._new, self._deferred):
            while queue and self._in_flight < MAX_IN_FLIGHT:
                question = queue[0]
                if question.done:
                    queue.popleft()
                    continue
                state = self._choose_server(question, now)
                if state is None:
                    return
                queue.popleft()
                if question.tries and question.deadline - now < state.typical_answer_time():
                    continue  # an answer could not come back in time: its deadline ends it
                self._transmit(question, state, now)

    def _choose_server(self, question: _Question, now: float) -> _ServerState | None:
        count = len(self._servers)
        start = question.last_server + 1 if question.tries else self._next_server
        blocked = math.inf
        silent = [state.silent(now, self._timeout) for state in self._servers]
        if all(silent):
            # Nothing comes back from anyone: each question gets one try that waits out its
            # budget, within MAX_IN_FLIGHT alone, so that a dead server ends the run soon.
            state = self._servers[start % count]
            self._next_server = (state.index + 1) % count
            return state
        # The others answer: a silent server gets nothing more.  A retry goes to a server
        # that has not failed the question while there is one.
        order = [self._servers[(start + step) % count] for step in range(count)]
        usable = [state for state in order if not silent[state.index]]
        untried = [state for state in usable if state.index not in question.failed]
        windowed = not question.own_deadline
        # The first try of a question asked with its own deadline goes out at once, token
        # or not (it still spends one, for what is paced behind it), while fewer than
        # DEADLINE_FIRST_TRIES_IN_FLIGHT are in flight at the server: such questions come
        # from a service's callers, one try each as a threaded resolver's would, and at a
        # cold start the rate would hold them behind each other for hundreds of
        # milliseconds.  Once the server has refused or failed a query (dnsmasq refuses
        # what is beyond its forwards), and under a rate the user set, every send keeps
        # to the pace.
        deadline_first = not windowed and not question.tries
        for state in untried or usable:
            unpaced = (
                deadline_first
                and state.max_rate == math.inf
                and state.deadline_first_tries < DEADLINE_FIRST_TRIES_IN_FLIGHT
                and not state.refused
                and not state.servfail
            )
            if unpaced or state.can_send(now, windowed=windowed):
                if not question.tries:
                    self._next_server = (state.index + 1) % count
                return state
            if not windowed or state.in_flight < state.window:
                blocked = min(blocked, state.seconds_to_token())
        self._pacing_wake = now + blocked
        return None

    def _transmit(self, question: _Question, state: _ServerState, now: float) -> None:
        if question.tries:
            self._retransmissions += 1
        else:
            self._lookups += 1
            if not question.own_deadline:
                question.deadline = now + self._timeout
        question.tries += 1
        question.last_server = state.index
        state.took(now, windowed=not question.own_deadline)
        self._in_flight += 1
        self._sends.add()
        pool = self._pools[state.family]
        while True:
            query_id, choice = self._draw()
            port = None if question.tcp else pool[choice % len(pool)]
            key = _send_key(port, state, query_id)
            if key not in self._outstanding:
                break
        send = _Send(question, state, port, key, query_id, now, now + self._try_wait(question, state, now))
        if send.deadline_first:
            state.deadline_first_tries += 1
        self._outstanding[key] = send
        question.sends.append(send)
        if state.edns:
            query = _HEADER.pack(query_id, _QUERY_FLAGS, 1, 0, 0, 1) + question.wire + _OPT_RECORD
        else:
            query = _HEADER.pack(query_id, _QUERY_FLAGS, 1, 0, 0, 0) + question.wire
        if port is None:
            self._connect(send, query)
        else:
            port.outstanding += 1
            try:
                port.sock.sendto(query, state.address)
            except OSError:
                pass  # as good as lost: the timer retries it
            self._used(port, pool)
        # Taken for lost after the server's RTO (freeing its place in the window), sent
        # again after the try's wait, which backs off.
        if state.silent(now, self._timeout):
            self._timer(send.retry_at, send)
        else:
            self._timer(min(send.retry_at, now + state.rto), send)

    def _draw(self) -> tuple[int, int]:
        """A query id and a number to choose its socket by, from the system's randomness."""
        if not self._draws:
            self._draws = list(_DRAW.iter_unpack(os.urandom(_DRAW.size * RANDOM_DRAWS)))
        return self._draws.pop()

    def _used(self, port: _Port, pool: list[_Port]) -> None:
        """Replaces ``port`` in ``pool`` with a socket on a new port once it carried its share."""
        port.uses += 1
        if port.uses < QUERIES_PER_PORT or len(self._ports) >= self._most_ports:
            return
        try:
            fresh = self._open_port(port.family)
        except OSError:
            return  # out of descriptors, for one: the old port carries on
        pool[pool.index(port)] = fresh
        port.retired = True
        if not port.outstanding:
            self._close_port(port)

    def _try_wait(self, question: _Question, state: _ServerState, now: float) -> float:
        remaining = question.deadline - now
        if state.silent(now, self._timeout):
            return remaining
        wait = min(state.rto * 2 ** (question.tries - 1), state.longest_try_wait())
        return remaining if remaining - wait < SHORTEST_LAST_TRY else wait

    def _on_timer(self, what: object, now: float) -> None:
        if isinstance(what, _Send):
            send = what
            question = send.question
            if question.done or send.replied:
                return
            if send.in_flight:
                self._settle(send, answered=False, now=now)
            if now < send.retry_at:
                self._timer(send.retry_at, send)
                return
            if send.connection is not None:
                self._drop_connection(send.connection)
            self._retry_or_end(question, now)
        elif isinstance(what, _Question):
            # The end of the budget of a question waiting for a retry.
            if not what.done:
                self._end_unanswered(what)

    def _retry_or_end(self, question: _Question, now: float) -> None:
        if now >= question.deadline - SHORTEST_LAST_TRY / 2:
            self._end_unanswered(question)
            return
        if question.own_deadline and question.tries > RETRIES_AHEAD_OF_NEW:
            self._deferred.append(question)
        else:
            self._retries.append(question)
        self._timer(question.deadline, question)

    def _end_unanswered(self, question: _Question) -> None:
        described = self._describe(question)
        tries = f"{question.tries} {'try' if question.tries == 1 else 'tries'}"
        if question.replies:
            said = ", ".join(f"{server} {reply}" for server, reply in question.replies.items())
            self._failures += 1
            self._finish(question, Outcome(None, f"No usable answer to {described} ({said}; {tries})", False))
        else:
            self._timeouts += 1
            failure = f"No answer in {self._timeout:g} s to {described} from {self._server_names} ({tries})"
            self._finish(question, Outcome(None, failure, True))

    def _describe(self, question: _Question) -> str:
        name, rdtype = question.key
        return f"the DNS query for the {dns.rdatatype.to_text(dns.rdatatype.RdataType(rdtype))} records of {name}"

    def _settle(self, send: _Send, *, answered: bool, now: float, refused: bool = False) -> None:
        """Takes ``send`` out of flight, as answered or as lost (``refused``: by the server)."""
        send.in_flight = False
        self._in_flight -= 1
        state = send.server
        if send.deadline_first:
            state.deadline_first_tries -= 1
        if answered:
            state.answered_in_flight(windowed=send.windowed)
            return
        state.lost_in_flight(send.sent_at, now, counts=send.first, windowed=send.windowed, refused=refused)

    def _on_readable(self, port: _Port) -> None:
        """Reads READS_PER_WAKE datagrams at most."""
        if port not in self._ports:
            return  # closed by what was read before it in the same round
        sock = port.sock
        for _ in range(READS_PER_WAKE):
            try:
                wire, address = sock.recvfrom(LARGEST_MESSAGE)
            except BlockingIOError:
                return
            except OSError:
                if port not in self._ports:
                    return  # closed once its last question was done, by what it read
                continue  # an ICMP error reported on the socket: the timers deal with it
            state = self._server_at.get(address[:2])
            if state is None or len(wire) < _HEADER.size:
                continue
            send = self._outstanding.get(_send_key(port, state, _U16.unpack_from(wire)[0]))
            if send is not None:
                self._on_response(send, wire, from_tcp=False)

    def _drain(self) -> None:
        """Reads every datagram waiting.  Done before timers end questions for lack of an
        answer: while this thread was kept from running (the interpreter lock busy on
        other threads), answers that came in time may still be unread."""
        while True:
            ready = [key.data for key, _ in self._selector.select(0) if type(key.data) is _Port]
            if not ready:
                return
            for port in ready:
                self._on_readable(port)

    def _on_response(self, send: _Send, wire: bytes, *, from_tcp: bool) -> None:
        question = send.question
        question_end = _HEADER.size + len(question.wire)
        _, flags, questions, _, _, _ = _HEADER.unpack_from(wire)
        if (
            not flags & _QR
            or flags & _OPCODE
            or questions != 1
            or wire[_HEADER.size : question_end].lower() != question.wire
        ):
            return  # not an answer to this question: the send stays in flight
        now = time.monotonic()
        state = send.server
        state.measured(now - send.sent_at, now)
        refused = flags & _RCODE == _REFUSED
        if send.in_flight:
            # A busy forwarder (dnsmasq with its query slots taken) refuses what it has
            # no room for: a refusal counts as a loss.  A SERVFAIL says the name's own
            # servers failed, which no slower pace mends.
            self._settle(send, answered=not refused, now=now, refused=refused)
        elif not send.replied and not refused:
            # Taken for lost too soon: it was delivered all the same.
            state.answered_late()
        if send.connection is not None:
            self._drop_connection(send.connection)
        if flags & _TC and not from_tcp:
            send.replied = True
            question.tcp = True
            self._transmit(question, state, now)
            return
        try:
            rcode, ttl = read_response(wire, question_end)
        except ValueError as error:
            said = f"sent an unreadable answer ({error})"
            if from_tcp:
                self._failed(send, said, now)
                return
            # Cut short on the way, most likely (a middlebox that drops the end of a large
            # answer without setting TC): asked again at once over TCP, as if truncated.
            question.replies[state.name] = said
            send.replied = True
            question.tcp = True
            self._transmit(question, state, now)
            return
        if rcode == _FORMERR and send.edns:
            # A server that does not know EDNS: asked again at once without it.
            state.edns = False
            send.replied = True
            self._transmit(question, state, now)
            return
        if rcode in _USABLE_RCODES:
            state.answers += 1
            self._answers += 1
            self._finish(question, Outcome(wire, None, False), ttl)
            return
        if rcode == _SERVFAIL:
            state.servfail += 1
        elif rcode == _REFUSED:
            state.refused += 1
        self._failed(send, dns.rcode.to_text(dns.rcode.Rcode.make(rcode)), now)

    def _failed(self, send: _Send, said: str, now: float) -> None:
        """A try that came to nothing usable from its server: what it said is kept."""
        question = send.question
        question.failed.add(send.server.index)
        question.replies[send.server.name] = said
        if len(question.failed) < len(self._servers) and not send.replied:
            # A server that has not failed it yet is asked at once; otherwise the try's
            # timer asks again after its wait, until the budget ends.
            send.replied = True
            self._retry_or_end(question, now)

    def _finish(self, question: _Question, outcome: Outcome, ttl: float = math.inf) -> None:
        question.done = True
        for send in question.sends:
            del self._outstanding[send.key]
            port = send.port
            if port is not None:
                port.outstanding -= 1
                if port.retired and not port.outstanding:
                    self._close_port(port)
            if send.in_flight:
                send.in_flight = False
                self._in_flight -= 1
                if send.windowed:
                    send.server.in_flight -= 1
                if send.deadline_first:
                    send.server.deadline_first_tries -= 1
            if send.connection is not None:
                self._drop_connection(send.connection)
        question.sends.clear()
        with self._lock:
            del self._questions[question.key]
            waiters = question.waiters
            if ttl > 0 and (outcome.response is not None or not question.own_deadline):
                self._remember(question.key, outcome, ttl)
        self._deliver(waiters, outcome)

    def _remember(self, key: tuple[str, int], outcome: Outcome, ttl: float) -> None:
        cost = CACHE_ENTRY_OVERHEAD + len(key[0]) + len(outcome.response or outcome.failure or "")
        self._cache[key] = (time.monotonic() + ttl, outcome, cost)
        self._cache_bytes += cost
        while self._cache_bytes > CACHE_BYTES:
            _, (_, _, evicted) = self._cache.popitem(last=False)
            self._cache_bytes -= evicted

    @staticmethod
    def _deliver(waiters: list[Callable[[Outcome], None]], outcome: Outcome) -> None:
        for waiter in waiters:
            try:
                waiter(outcome)
            except Exception as error:
                # Reported as any exception a thread leaves uncaught; the engine goes on.
                threading.excepthook(
                    threading.ExceptHookArgs((type(error), error, error.__traceback__, threading.current_thread()))
                )

    # TCP, for answers that did not fit a datagram.

    def _connect(self, send: _Send, query: bytes) -> None:
        state = send.server
        try:
            sock = socket.socket(state.family, socket.SOCK_STREAM)
        except OSError as failure:
            # Out of descriptors, for one: a try that failed, which the timer retries.
            send.question.replies[state.name] = f"could not be reached over TCP ({failure.strerror or failure})"
            return
        sock.setblocking(False)
        connection = _TcpConnection(sock, send, query)
        send.connection = connection
        self._connections.add(connection)
        error = sock.connect_ex(state.address)
        if error not in (0, errno.EINPROGRESS, errno.EWOULDBLOCK):
            self._drop_connection(connection)
            return  # the timer retries it
        self._selector.register(sock, selectors.EVENT_WRITE, lambda _: self._on_tcp_writable(connection))

    def _on_tcp_writable(self, connection: _TcpConnection) -> None:
        try:
            sent = connection.sock.send(connection.outgoing)
        except BlockingIOError:
            return
        except OSError:
            self._drop_connection(connection)
            return
        connection.outgoing = connection.outgoing[sent:]
        if not connection.outgoing:
            self._selector.modify(connection.sock, selectors.EVENT_READ, lambda _: self._on_tcp_readable(connection))

    def _on_tcp_readable(self, connection: _TcpConnection) -> None:
        try:
            data = connection.sock.recv(LARGEST_MESSAGE)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._drop_connection(connection)
            return
        connection.incoming += data
        if len(connection.incoming) < _U16.size:
            return
        length = _U16.unpack_from(connection.incoming)[0]
        if len(connection.incoming) < _U16.size + length:
            return
        wire = bytes(connection.incoming[_U16.size : _U16.size + length])
        send = connection.send
        self._drop_connection(connection)
        if len(wire) >= _HEADER.size and _U16.unpack_from(wire)[0] == send.query_id:
            self._on_response(send, wire, from_tcp=True)

    def _drop_connection(self, connection: _TcpConnection) -> None:
        if connection not in self._connections:
            return
        self._connections.discard(connection)
        connection.send.connection = None
        try:
            self._selector.unregister(connection.sock)
        except KeyError:
            pass
        connection.sock.close()


__all__ = [
    "DnsEngine",
    "DnsStats",
    "Outcome",
    "ServerStats",
    "STOPPED",
    "DnsEngineFailed",
    "Reading",
    "read_response",
    "encode_question",
]
