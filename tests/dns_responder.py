"""A fault-injecting DNS responder on 127.0.0.1, for the tests and the bulk benchmark.

``DnsResponder`` answers UDP and TCP queries from a zone that its user chooses, from one
asyncio event loop on its own thread, and can behave like the DNS users really have:
late answers, lost packets (chosen per (name, type) by a seed, or at random), few query
slots, a per-client rate limit, SERVFAIL or REFUSED for some names, truncated UDP answers
for others, and silence from some point on.  It counts what it receives and never dies of
what it receives.

A zone maps a domain name to a list of records in text form, such as
``"MX 10 mx.example.org."``.  A name missing from the zone gets NXDOMAIN; a name in the
zone gets an empty answer for a type it has no record of; both carry an SOA in the
authority section whose TTL and minimum are the negative TTL, so that resolvers cache them
for that long.

The ``dns_server`` fixture (registered in conftest.py) starts responders and points
dnspython's default resolver at the last one; ``loopback_only`` forbids, while it is
active, any socket traffic to an address outside the loopback range.
``child_setup_source`` gives the same set-up as the source of a ``sitecustomize`` module
for a child interpreter.  ``ask_all`` sends a burst of queries to any server on the loopback
and collects the answers.  Nothing here needs pytest, so the benchmark imports it too.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import contextlib
import dataclasses
import hashlib
import random
import re
import socket
import sys
import threading
import time

import dns.exception
import dns.message
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.resolver

LOOPBACK_HOSTS = ("127.0.0.1", "::1", "localhost")
HOST = "127.0.0.1"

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

DEFAULT_TTL = 300
DEFAULT_NEGATIVE_TTL = 300
# The SOA's serial and other timers, which no resolver reads from a negative answer.
SOA_SERIAL, SOA_REFRESH, SOA_RETRY, SOA_EXPIRE = 1, 3600, 600, 86400
# Room for the bursts of questions a bulk checker sends at once (the kernel doubles it,
# up to net.core.rmem_max).
RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024
# A UDP port whose TCP twin is taken by someone else is given back and another one tried.
PORT_TRIES = 20
# The rate limit counts each client's questions in windows of this many seconds.
RATE_WINDOW = 1.0

HEADER_BYTES = 12
TCP_LENGTH_BYTES = 2
LABEL_POINTER_BITS = 0xC0
# A pointer to the question's name, which follows the header.
QUESTION_NAME_POINTER = (0xC000 | HEADER_BYTES).to_bytes(2, "big")
FLAG_QR = 0x8000
FLAG_AA = 0x0400
FLAG_TC = 0x0200
FLAG_RD = 0x0100
OPCODE_BITS = 0x7800
# Bytes after a question's name: its type and its class.
QUESTION_TAIL_BYTES = 4
# An OPT record: the root name, then type, payload size, extended flags and data length.
OPT_FIXED_BYTES = 11
OPT_TYPE = dns.rdatatype.OPT.to_bytes(2, "big")
EDNS_PAYLOAD_BYTES = 1232
CLASS_IN = dns.rdataclass.IN.to_bytes(2, "big")

# Why a question got no answer, as the statistics name it.
LOST = "lost"  # the chosen or random packet loss
RATE = "rate"  # over the client's rate limit
SLOTS = "slots"  # every query slot taken
SILENT = "silent"  # a silent name, or the responder stopped answering


@dataclasses.dataclass(frozen=True)
class Question:
    name: str  # lower case, without the final dot
    rdtype: int
    rdclass: int
    end: int  # the offset just past the question in the query's wire form
    flags: int
    edns: bool  # the query carries an OPT record, so the answer carries one too


def parse_question(wire):
    """The first question of a query in wire form, or None for anything else: garbage,
    truncated bytes, a response, another opcode, not exactly one question."""
    if len(wire) < HEADER_BYTES:
        return None
    flags = int.from_bytes(wire[2:4], "big")
    if flags & (FLAG_QR | OPCODE_BITS) or int.from_bytes(wire[4:6], "big") != 1:
        return None
    position = HEADER_BYTES
    labels = []
    try:
        while True:
            length = wire[position]
            if length == 0:
                break
            if length & LABEL_POINTER_BITS:
                return None
            labels.append(wire[position + 1 : position + 1 + length].decode("ascii"))
            position += 1 + length
    except (IndexError, UnicodeDecodeError):
        return None
    end = position + 1 + QUESTION_TAIL_BYTES
    if end > len(wire) or any("." in label for label in labels):
        return None
    additional = int.from_bytes(wire[10:12], "big")
    edns = additional == 1 and _is_one_opt(wire[end:])
    if (additional and not edns) or (not additional and end != len(wire)):
        return None
    rdtype = int.from_bytes(wire[position + 1 : position + 3], "big")
    rdclass = int.from_bytes(wire[position + 3 : end], "big")
    return Question(".".join(labels).lower(), rdtype, rdclass, end, flags, edns)


def _is_one_opt(rest):
    """Whether ``rest``, what follows the question, is exactly one OPT record."""
    if len(rest) < OPT_FIXED_BYTES or rest[0] != 0 or rest[1:3] != OPT_TYPE:
        return False
    return OPT_FIXED_BYTES + int.from_bytes(rest[9:11], "big") == len(rest)


def name_wire(name):
    """A domain name in text form (a final dot or not) in wire form, uncompressed."""
    labels = [label.encode("ascii") for label in name.rstrip(".").split(".") if label]
    return b"".join(len(label).to_bytes(1, "big") + label for label in labels) + b"\0"


def _mx_wire(text):
    preference, exchange = text.split()
    return int(preference).to_bytes(2, "big") + name_wire(exchange)


TXT_STRINGS = re.compile(r'(?:"[^"\\]*"\s*)+')
TXT_STRING = re.compile(r'"([^"\\]*)"')
TXT_STRING_MAX_BYTES = 255


def _txt_wire(text):
    if not TXT_STRINGS.fullmatch(text.strip()):
        raise ValueError(f"not plain quoted strings: {text!r}")
    strings = [string.encode() for string in TXT_STRING.findall(text)]
    if any(len(data) > TXT_STRING_MAX_BYTES for data in strings):
        raise ValueError(f"a string longer than {TXT_STRING_MAX_BYTES} bytes: {text!r}")
    return b"".join(len(data).to_bytes(1, "big") + data for data in strings)


# The record types whose data is written here directly; dnspython writes any other.
RDATA_WRITERS = {
    dns.rdatatype.A: lambda text: socket.inet_pton(socket.AF_INET, text),
    dns.rdatatype.AAAA: lambda text: socket.inet_pton(socket.AF_INET6, text),
    dns.rdatatype.MX: _mx_wire,
    dns.rdatatype.TXT: _txt_wire,
}


def rdata_wire(rdtype, text):
    """The data of a record of ``rdtype`` given in text form, in wire form, uncompressed."""
    writer = RDATA_WRITERS.get(rdtype)
    if writer is not None:
        try:
            return writer(text)
        except (ValueError, OSError):
            pass
    return dns.rdata.from_text(dns.rdataclass.IN, rdtype, text).to_wire()


def record_wire(owner, rdtype, ttl, data):
    """A record of class IN: its owner's name already in wire form (or a pointer)."""
    return owner + rdtype.to_bytes(2, "big") + CLASS_IN + ttl.to_bytes(4, "big") + len(data).to_bytes(2, "big") + data


def soa_wire(apex, negative_ttl):
    """The SOA of the zone whose apex is ``apex`` (in wire form) that lets a resolver cache a
    negative answer for ``negative_ttl`` seconds (RFC 2308: the lesser of its TTL and its
    minimum)."""
    timers = (SOA_SERIAL, SOA_REFRESH, SOA_RETRY, SOA_EXPIRE, negative_ttl)
    data = b"\x02ns" + apex + b"\x0ahostmaster" + apex + b"".join(value.to_bytes(4, "big") for value in timers)
    return record_wire(apex, dns.rdatatype.SOA, negative_ttl, data)


@dataclasses.dataclass(frozen=True)
class ResponderStats:
    """What a responder received and did, since it started or since ``take_stats``."""

    by_pair: collections.Counter  # (name, type text) -> questions received, over UDP and TCP
    datagrams: int  # UDP datagrams received, whatever they held
    ignored: int  # datagrams that were not a query: garbage, responses, truncated bytes
    tcp_questions: int
    answered: int
    dropped: collections.Counter  # reason (LOST, RATE, SLOTS, SILENT) -> questions not answered
    peak_waiting: int  # the most answers waiting for their latency at once

    @property
    def questions(self) -> int:
        return sum(self.by_pair.values())

    @property
    def pairs(self) -> int:
        return len(self.by_pair)


def _key(name):
    return name.lower().rstrip(".")


def _share(seed, text):
    """A number in [0, 1) that ``text`` and ``seed`` fix, the same in every process."""
    digest = hashlib.blake2b(f"{seed}\0{text}".encode(), digest_size=8).digest()
    return int.from_bytes(digest, "big") / 2**64


class _Udp(asyncio.DatagramProtocol):
    def __init__(self, responder):
        self.responder = responder
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, peer):
        self.responder._received_datagram(data, peer)

    def error_received(self, exc):
        # A client gone away (ICMP port unreachable): nothing to do.
        pass


class DnsResponder:
    """Answers queries for ``zone`` on a UDP and TCP port of 127.0.0.1 from its own thread.

    Answers: records carry ``ttl`` and negative answers' SOA ``negative_ttl`` (``ttls``
    maps a name to both for that name alone); ``rcodes`` maps a name to a response code
    to answer with instead ("SERVFAIL", "REFUSED"); ``truncated_names`` get an empty UDP
    answer with TC=1 and their records over TCP.

    Timing: every answer waits ``latency`` seconds (``delays`` maps a name to its own);
    ``max_outstanding`` caps the answers waiting at once, dropping questions beyond it,
    like a forwarder with few query slots; ``rate_limit`` drops a client's questions
    beyond that many a second (per source address, in one-second windows).

    Loss: the first ``lost_attempts`` UDP queries of a ``first_query_loss`` share of the
    (name, type) pairs are lost, the pairs chosen by ``seed`` (``loses_first`` says which);
    ``random_loss`` loses that share of every UDP query at random, seeded too.

    Silence: ``silent`` records queries without ever answering (``stop_answering`` and
    ``resume_answering`` switch it while running), ``silent_names`` does that for some
    names only, ``silent_after`` stops answering after that many questions.
    """

    def __init__(
        self,
        zone,
        *,
        ttl=DEFAULT_TTL,
        negative_ttl=DEFAULT_NEGATIVE_TTL,
        ttls=None,
        rcodes=None,
        truncated_names=(),
        latency=0.0,
        delays=None,
        max_outstanding=None,
        rate_limit=None,
        first_query_loss=0.0,
        lost_attempts=1,
        random_loss=0.0,
        seed=0,
        silent=False,
        silent_names=(),
        silent_after=None,
    ):
        self.zone = {_key(name): list(records) for name, records in zone.items()}
        self.ttl = ttl
        self.negative_ttl = negative_ttl
        self.ttls = {_key(name): value for name, value in (ttls or {}).items()}
        self.rcodes = {_key(name): dns.rcode.from_text(rcode) for name, rcode in (rcodes or {}).items()}
        self.truncated_names = {_key(name) for name in truncated_names}
        self.latency = latency
        self.delays = {_key(name): delay for name, delay in (delays or {}).items()}
        self.max_outstanding = max_outstanding
        self.rate_limit = rate_limit
        self.first_query_loss = first_query_loss
        self.lost_attempts = lost_attempts
        self.random_loss = random_loss
        self.seed = seed
        self.silent = silent
        self.silent_names = {_key(name) for name in silent_names}
        self.silent_after = silent_after
        self._random = random.Random(seed)
        self._rdata_cache = {}  # (record type, data in text form) -> data in wire form
        self._lock = threading.Lock()
        self._reset_counts()
        self._waiting = 0
        self._windows = {}  # client address -> (window start, questions in it)
        self._udp_socket, self._tcp_socket = bind_udp_and_tcp()
        self.port = self._udp_socket.getsockname()[1]
        self._loop = asyncio.new_event_loop()
        self._udp = _Udp(self)
        self._tcp_server = None
        self._tcp_tasks = set()
        self._thread = threading.Thread(target=self._serve, name="dns-responder", daemon=True)
        self._started = False

    @property
    def address(self):
        """HOST:PORT, as the checker's --nameserver takes it."""
        return f"{HOST}:{self.port}"

    def __enter__(self):
        started = concurrent.futures.Future()
        self._thread.start()
        self._started = True
        self._loop.call_soon_threadsafe(lambda: self._loop.create_task(self._open(started)))
        try:
            started.result()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc_info):
        if self._started:
            self._started = False
            asyncio.run_coroutine_threadsafe(self._close(), self._loop).result()
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join()
        if not self._loop.is_closed():
            self._loop.close()
        self._udp_socket.close()
        self._tcp_socket.close()

    # What the test or the benchmark reads and switches, from any thread.

    def queried(self):
        """The (name, type text) pairs received so far over UDP and TCP, in arrival order."""
        with self._lock:
            return [(name, dns.rdatatype.to_text(rdtype)) for name, rdtype in self._queries]

    def tcp_queried(self):
        """The (name, type text) pairs received so far over TCP, in arrival order."""
        with self._lock:
            return [(name, dns.rdatatype.to_text(rdtype)) for name, rdtype in self._tcp_queries]

    def counts(self):
        """How often each (name, type text) pair was asked so far."""
        return collections.Counter(self.queried())

    def stats(self) -> ResponderStats:
        with self._lock:
            return self._stats()

    def take_stats(self) -> ResponderStats:
        """The statistics since the last call (or the start); then count afresh, the lost
        first queries included: each pair's next query is its first again."""
        with self._lock:
            stats = self._stats()
            self._reset_counts()
            self._peak_waiting = self._waiting
            return stats

    def stop_answering(self):
        self.silent = True

    def resume_answering(self):
        self.silent = False
        self.silent_after = None

    def loses_first(self, name, rdtype):
        """Whether the first queries of (``name``, ``rdtype``) are lost."""
        if isinstance(rdtype, str):
            rdtype = dns.rdatatype.from_text(rdtype)
        return _share(self.seed, f"{_key(name)}/{int(rdtype)}") < self.first_query_loss

    # The event loop's side.

    def _reset_counts(self):
        self._queries = []
        self._tcp_queries = []
        self._by_pair = collections.Counter()
        self._datagrams = 0
        self._ignored = 0
        self._answered = 0
        self._dropped = collections.Counter()
        self._peak_waiting = 0

    def _stats(self):
        return ResponderStats(
            by_pair=collections.Counter(
                {(name, dns.rdatatype.to_text(rdtype)): n for (name, rdtype), n in self._by_pair.items()}
            ),
            datagrams=self._datagrams,
            ignored=self._ignored,
            tcp_questions=len(self._tcp_queries),
            answered=self._answered,
            dropped=collections.Counter(self._dropped),
            peak_waiting=self._peak_waiting,
        )

    async def _open(self, started):
        try:
            await self._loop.create_datagram_endpoint(lambda: self._udp, sock=self._udp_socket)
            self._tcp_server = await asyncio.start_server(self._serve_tcp, sock=self._tcp_socket)
        except BaseException as error:
            started.set_exception(error)
            return
        started.set_result(None)

    async def _close(self):
        # Answers still waiting for their latency are dropped with the loop.
        if self._tcp_server is not None:
            self._tcp_server.close()
        for task in list(self._tcp_tasks):
            task.cancel()
        await asyncio.gather(*self._tcp_tasks, return_exceptions=True)
        if self._udp.transport is not None:
            self._udp.transport.close()

    def _serve(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_forever()

    def _received_datagram(self, wire, peer):
        try:
            with self._lock:
                self._datagrams += 1
                answer, delay = self._respond(wire, peer[0], over_tcp=False)
                if answer is None:
                    return
                if delay:
                    self._waiting += 1
                    self._peak_waiting = max(self._peak_waiting, self._waiting)
                    self._loop.call_later(delay, self._send_late, answer, peer)
                    return
            self._send(answer, peer)
        except Exception:
            # Whatever a datagram does, the responder goes on serving.
            with self._lock:
                self._ignored += 1

    def _send_late(self, answer, peer):
        with self._lock:
            self._waiting -= 1
        self._send(answer, peer)

    def _send(self, answer, peer):
        try:
            self._udp.transport.sendto(answer, peer)
        except (OSError, AttributeError):
            # The client's socket is gone, or the transport is closing.
            pass

    async def _serve_tcp(self, reader, writer):
        task = asyncio.current_task()
        self._tcp_tasks.add(task)
        peer = writer.get_extra_info("peername") or (HOST, 0)
        try:
            while True:
                length = int.from_bytes(await reader.readexactly(TCP_LENGTH_BYTES), "big")
                wire = await reader.readexactly(length)
                with self._lock:
                    answer, delay = self._respond(wire, peer[0], over_tcp=True)
                if answer is None:
                    continue
                if delay:
                    await asyncio.sleep(delay)
                writer.write(len(answer).to_bytes(TCP_LENGTH_BYTES, "big") + answer)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        except Exception:
            # A bad connection ends alone.
            with self._lock:
                self._ignored += 1
        finally:
            self._tcp_tasks.discard(task)
            writer.close()

    def _respond(self, wire, client, *, over_tcp):
        """The answer to a query and the seconds to wait before sending it, or (None, 0) for
        a query left unanswered.  Called with the lock held."""
        question = parse_question(wire)
        if question is None:
            self._ignored += 1
            return None, 0
        pair = (question.name, question.rdtype)
        attempt = self._by_pair[pair]
        self._by_pair[pair] += 1
        self._queries.append(pair)
        if over_tcp:
            self._tcp_queries.append(pair)
        reason = self._drop_reason(question, attempt, client, over_tcp)
        if reason is not None:
            self._dropped[reason] += 1
            return None, 0
        answer = self._answer_wire(wire, question, truncated=not over_tcp and question.name in self.truncated_names)
        self._answered += 1
        return answer, self.delays.get(question.name, self.latency)

    def _drop_reason(self, question, attempt, client, over_tcp):
        if self.rate_limit is not None and not self._within_rate(client):
            return RATE
        if not over_tcp:
            if attempt < self.lost_attempts and self.loses_first(question.name, question.rdtype):
                return LOST
            if self.random_loss and self._random.random() < self.random_loss:
                return LOST
        if self.silent_after is not None and len(self._queries) > self.silent_after:
            self.silent = True
        if self.silent or question.name in self.silent_names:
            return SILENT
        if self.max_outstanding is not None and self._waiting >= self.max_outstanding:
            return SLOTS
        return None

    def _within_rate(self, client):
        now = self._loop.time()
        start, count = self._windows.get(client, (now, 0))
        if now - start >= RATE_WINDOW:
            start, count = now, 0
        self._windows[client] = (start, count + 1)
        return count < self.rate_limit

    def _answer_wire(self, wire, question, *, truncated):
        """The answer in wire form, written directly: its question is the query's, as asked
        (case included), the names of its records point at it."""
        rcode = self.rcodes.get(question.name, dns.rcode.NOERROR)
        if question.rdclass != dns.rdataclass.IN:
            # The zone is of class IN alone.
            rcode = dns.rcode.REFUSED
        ttl = self.ttls.get(question.name)
        answer, authority = [], []
        if rcode == dns.rcode.NOERROR and not truncated:
            records = self.zone.get(question.name)
            negative_ttl = self.negative_ttl if ttl is None else ttl
            if records is None:
                rcode = dns.rcode.NXDOMAIN
                # The zone's apex is the name's parent, the question's name less its first label.
                parent = wire[HEADER_BYTES + 1 + wire[HEADER_BYTES] : question.end - QUESTION_TAIL_BYTES]
                authority.append(soa_wire(parent, negative_ttl))
            else:
                answer = [
                    record_wire(QUESTION_NAME_POINTER, question.rdtype, self.ttl if ttl is None else ttl, data)
                    for data in self._rdatas(records, question.rdtype)
                ]
                if not answer:
                    owner = wire[HEADER_BYTES : question.end - QUESTION_TAIL_BYTES]
                    authority.append(soa_wire(owner, negative_ttl))
        flags = FLAG_QR | FLAG_AA | (question.flags & FLAG_RD) | (FLAG_TC if truncated else 0) | rcode
        additional = [b"\0" + OPT_TYPE + EDNS_PAYLOAD_BYTES.to_bytes(2, "big") + bytes(6)] if question.edns else []
        counts = (1, len(answer), len(authority), len(additional))
        return b"".join(
            [
                wire[:2],
                flags.to_bytes(2, "big"),
                *(count.to_bytes(2, "big") for count in counts),
                wire[HEADER_BYTES : question.end],
                *answer,
                *authority,
                *additional,
            ]
        )

    def _rdatas(self, records, rdtype):
        """The data of the records of ``rdtype`` among ``records``, each written once and kept."""
        found = []
        for record in records:
            type_text, _, text = record.partition(" ")
            if dns.rdatatype.from_text(type_text) != rdtype:
                continue
            key = (rdtype, text)
            data = self._rdata_cache.get(key)
            if data is None:
                data = self._rdata_cache[key] = rdata_wire(rdtype, text)
            found.append(data)
        return found


def bind_udp_and_tcp(host=HOST):
    """A UDP socket and a listening TCP socket on one port of ``host`` free for both."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    for _ in range(PORT_TRIES):
        udp = socket.socket(family, socket.SOCK_DGRAM)
        tcp = socket.socket(family, socket.SOCK_STREAM)
        try:
            udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER_BYTES)
            udp.bind((host, 0))
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            tcp.bind((host, udp.getsockname()[1]))
            tcp.listen()
            return udp, tcp
        except OSError:
            udp.close()
            tcp.close()
    raise OSError(f"no port of {host} free for both UDP and TCP after {PORT_TRIES} tries")


def resolver_for(port, host=HOST):
    """A resolver that asks only ``host``:``port``, with no cache."""
    resolver = dns.resolver.Resolver(configure=False)
    resolver.port = port
    resolver.nameservers = [host]
    return resolver


# Query ids run from 0 to this.
MAX_QUERY_ID = 0xFFFF


def ask_all(port, queries, *, wait, host=HOST, source=HOST):
    """Send every query (a dns.message.Message) at once from one UDP socket bound to
    ``source`` and collect the answers for up to ``wait`` seconds: the responses in the
    queries' order, None where none came.  The queries' ids are set to tell them apart."""
    if len(queries) > MAX_QUERY_ID + 1:
        raise ValueError(f"at most {MAX_QUERY_ID + 1} queries at once, got {len(queries)}")
    responses = [None] * len(queries)
    pending = set(range(len(queries)))

    def take(wire):
        try:
            response = dns.message.from_wire(wire)
        except dns.exception.DNSException:
            return
        if response.id in pending:
            pending.discard(response.id)
            responses[response.id] = response

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER_BYTES)
        client.bind((source, 0))
        # Answers are read between the sends too, so that they never fill the socket's buffer.
        client.setblocking(False)
        for number, query in enumerate(queries):
            query.id = number
            client.sendto(query.to_wire(), (host, port))
            with contextlib.suppress(BlockingIOError):
                while True:
                    take(client.recv(65535))
        deadline = time.monotonic() + wait
        while pending and (left := deadline - time.monotonic()) > 0:
            client.settimeout(left)
            try:
                take(client.recv(65535))
            except TimeoutError:
                break
    return responses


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


@contextlib.contextmanager
def loopback_only():
    """Traffic outside 127.0.0.1 fails while this is active; on leaving, an AssertionError
    names any that was tried."""
    _guard["blocked"].clear()
    _guard["armed"] = True
    try:
        yield
    finally:
        _guard["armed"] = False
    assert not _guard["blocked"], f"traffic outside 127.0.0.1: {_guard['blocked']}"


@contextlib.contextmanager
def responders():
    """Yields ``start(zone=None, **options)``, which starts a DnsResponder and makes it
    dnspython's default resolver; the previous default is restored and every responder
    stopped afterwards."""
    started = []
    previous = dns.resolver.default_resolver

    def start(zone=None, **options):
        responder = DnsResponder(zone or {}, **options).__enter__()
        started.append(responder)
        dns.resolver.default_resolver = resolver_for(responder.port)
        return responder

    try:
        with loopback_only():
            yield start
    finally:
        dns.resolver.default_resolver = previous
        for responder in started:
            responder.__exit__(None, None, None)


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
