"""The bulk checker's DNS engine against a responder on 127.0.0.1 that misbehaves on request."""

from __future__ import annotations

import collections
import errno
import gc
import itertools
import json
import math
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time
import tracemalloc

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

import support
from dns_responder import DnsResponder, bind_udp_and_tcp
from tolvane.bulk import DEFAULT_TIMEOUT, dns_engine
from tolvane.bulk.dns_engine import STOPPED, DnsEngine, Outcome, encode_question, read_response
from tolvane.bulk.servers import Server

MX = int(dns.rdatatype.MX)
A = int(dns.rdatatype.A)
# Seconds a test waits for outcomes that should come well before.
PATIENCE = 10.0
# Between the writes of a TCP answer sent in pieces.
TCP_PIECE_PAUSE = 0.02


def _key(name):
    return name.lower().rstrip(".")


class Responder:
    """Answers UDP and TCP queries on ``host`` (127.0.0.1) from a zone, misbehaving on request.

    ``zone`` maps a name to records in text ("MX 10 mx.example."); other names get
    NXDOMAIN, with an SOA whose TTL and minimum are ``negative_ttl`` (None: no SOA).
    ``lose_first`` drops that many first queries of each (name, type); ``silent`` drops
    all; ``rcode`` answers every query with that code; ``truncate`` answers UDP with TC
    set and no records; ``held`` keeps answers back until ``release()``; ``spoof`` sends, before each answer,
    garbage, a response with the wrong id and one for another question, and a forged
    answer with the right id from another port; ``misdirect`` sends each answer to
    another port of the client than the one its query came from (the last one seen);
    ``tcp_pieces`` sends each TCP answer in that many writes, a moment apart;
    ``mangle(query, wire, transport)`` gives the bytes to send instead of each answer.
    """

    def __init__(
        self,
        zone=None,
        *,
        ttl=300,
        negative_ttl=300,
        lose_first=0,
        silent=False,
        rcode=None,
        truncate=False,
        held=False,
        spoof=False,
        misdirect=False,
        mangle=None,
        tcp_pieces=1,
        host="127.0.0.1",
    ):
        self.zone = {_key(name): records for name, records in (zone or {}).items()}
        self.ttl = ttl
        self.negative_ttl = negative_ttl
        self.lose_first = lose_first
        self.silent = silent
        self.rcode = rcode
        self.truncate = truncate
        self.held = held
        self.spoof = spoof
        self.misdirect = misdirect
        self.mangle = mangle
        self.tcp_pieces = tcp_pieces
        self.host = host
        self.queries = []  # (arrival time, name, type, transport, with EDNS, source port)
        self._held = []
        self._lock = threading.Lock()
        self._udp, self._tcp = bind_udp_and_tcp(host)
        self._udp.settimeout(0.05)
        self.port = self._udp.getsockname()[1]
        self._tcp.settimeout(0.05)
        self._forger = socket.socket(self._udp.family, socket.SOCK_DGRAM)
        self._forger.bind((host, 0))
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._serve_udp), threading.Thread(target=self._serve_tcp)]

    @property
    def server(self):
        return Server(self.host, self.port)

    def __enter__(self):
        for thread in self._threads:
            thread.start()
        return self

    def __exit__(self, *exc_info):
        self._stop.set()
        for thread in self._threads:
            thread.join()
        for sock in (self._udp, self._tcp, self._forger):
            sock.close()

    def counts(self, transport=None):
        with self._lock:
            return collections.Counter((q[1], q[2]) for q in self.queries if transport in (None, q[3]))

    def arrivals(self):
        with self._lock:
            return [q[0] for q in self.queries]

    def release(self):
        with self._lock:
            self.held = False
            held, self._held = self._held, []
        for wire, peer in held:
            self._udp.sendto(wire, peer)

    def send_again(self, wire, peer):
        self._udp.sendto(wire, peer)

    def source_ports(self):
        with self._lock:
            return [q[5] for q in self.queries]

    def with_edns(self):
        with self._lock:
            return [q[4] for q in self.queries]

    def _record(self, query, transport, peer):
        question = query.question[0]
        pair = (_key(question.name.to_text()), dns.rdatatype.to_text(question.rdtype))
        with self._lock:
            earlier = sum(1 for q in self.queries if (q[1], q[2]) == pair and q[3] == transport)
            self.queries.append((time.monotonic(), *pair, transport, query.edns >= 0, peer[1]))
        return earlier

    def _wire(self, query, answer, transport):
        wire = answer.to_wire()
        return wire if self.mangle is None else self.mangle(query, wire, transport)

    def _serve_udp(self):
        while not self._stop.is_set():
            try:
                wire, peer = self._udp.recvfrom(65535)
            except TimeoutError:
                continue
            query = dns.message.from_wire(wire)
            earlier = self._record(query, "udp", peer)
            if self.misdirect:
                others = [port for port in self.source_ports() if port != peer[1]]
                peer = (peer[0], others[-1], *peer[2:]) if others else None
            if self.silent or earlier < self.lose_first or peer is None:
                continue
            answer = self.answer(query, truncate=self.truncate)
            if self.spoof:
                self._send_spoofs(query, answer, peer)
            wire = self._wire(query, answer, "udp")
            with self._lock:
                if self.held:
                    self._held.append((wire, peer))
                    continue
            self._udp.sendto(wire, peer)
            self.last_answer = (wire, peer)

    def _send_spoofs(self, query, answer, peer):
        forged = dns.message.make_response(query)
        forged.answer.append(dns.rrset.from_text(query.question[0].name, 300, "IN", "A", "192.0.2.66"))
        other = dns.message.make_query("other.example.", "MX")
        other.id = query.id
        wrong_id = answer.to_wire()
        wrong_id = struct.pack("!H", query.id ^ 1) + wrong_id[2:]
        for junk in (b"\x00", os.urandom(40), wrong_id, dns.message.make_response(other).to_wire()):
            self._udp.sendto(junk, peer)
        self._forger.sendto(forged.to_wire(), peer)

    def _serve_tcp(self):
        while not self._stop.is_set():
            try:
                connection, _ = self._tcp.accept()
            except TimeoutError:
                continue
            with connection:
                connection.settimeout(1)
                length = struct.unpack("!H", connection.recv(2))[0]
                query = dns.message.from_wire(connection.recv(length))
                self._record(query, "tcp", connection.getpeername())
                wire = self._wire(query, self.answer(query, truncate=False), "tcp")
                framed = struct.pack("!H", len(wire)) + wire
                piece = -(-len(framed) // self.tcp_pieces)
                for start in range(0, len(framed), piece):
                    if start:
                        time.sleep(TCP_PIECE_PAUSE)
                    connection.sendall(framed[start : start + piece])

    def answer(self, query, *, truncate):
        response = dns.message.make_response(query)
        question = query.question[0]
        if self.rcode is not None:
            response.set_rcode(dns.rcode.from_text(self.rcode))
            return response
        if truncate:
            response.flags |= dns.flags.TC
            return response
        records = self.zone.get(_key(question.name.to_text()))
        wanted = dns.rdatatype.to_text(question.rdtype)
        data = [r.partition(" ")[2] for r in records or () if r.partition(" ")[0] == wanted]
        if data:
            response.answer.append(dns.rrset.from_text(question.name, self.ttl, "IN", wanted, *data))
            return response
        if records is None:
            response.set_rcode(dns.rcode.NXDOMAIN)
        if self.negative_ttl is not None:
            soa = f"ns.example. admin.example. 1 3600 600 86400 {self.negative_ttl}"
            response.authority.append(dns.rrset.from_text("example.", self.negative_ttl, "IN", "SOA", soa))
        return response


class Collector:
    """Callbacks for asks; ``wait()`` returns the outcomes once all have come."""

    def __init__(self):
        self.outcomes = {}
        self.threads = {}
        self._done = threading.Condition()
        self._asked = 0

    def callback(self, tag):
        self._asked += 1

        def deliver(outcome):
            with self._done:
                assert tag not in self.outcomes, f"second outcome for {tag}"
                self.outcomes[tag] = outcome
                self.threads[tag] = threading.current_thread()
                self._done.notify_all()

        return deliver

    def wait(self, timeout=PATIENCE):
        with self._done:
            assert self._done.wait_for(lambda: len(self.outcomes) == self._asked, timeout), "outcomes missing"
        return self.outcomes


def ask_all(engine, pairs):
    """Asks every (name, type) pair; returns the outcomes by pair and the seconds taken."""
    collector = Collector()
    start = time.monotonic()
    for pair in pairs:
        engine.ask(*pair, collector.callback(pair))
    outcomes = collector.wait()
    return outcomes, time.monotonic() - start


def records(outcome):
    assert outcome.response is not None, outcome.failure
    message = dns.message.from_wire(outcome.response)
    return dns.rcode.to_text(message.rcode()), sorted(rd.to_text() for rrset in message.answer for rd in rrset)


def zone_of(count, prefix="d"):
    return {f"{prefix}{i}.example": [f"MX 10 mx{i}.example."] for i in range(count)}


@pytest.fixture
def engine_for():
    engines = []

    def start(*servers, timeout=1.0, max_rate=None):
        engine = DnsEngine(
            [s.server if isinstance(s, Responder) else s for s in servers], timeout=timeout, max_rate=max_rate
        )
        engines.append(engine)
        return engine

    yield start
    for engine in engines:
        engine.close()


@pytest.mark.parametrize(
    "name",
    ["example.com", "MiXeD.Example.ORG", "a.b.c.d.e.f", "xn--bcher-kva.example", "x" * 63 + ".example", ""],
)
@pytest.mark.parametrize("rdtype", [MX, A, int(dns.rdatatype.AAAA), int(dns.rdatatype.TXT)])
def test_question_is_dnspythons(name, rdtype):
    query = dns.message.make_query(name.lower() + ".", rdtype)
    assert encode_question(name, rdtype) == query.to_wire()[12:]


@pytest.mark.parametrize("name", ["a..example", "x" * 64 + ".example", ".".join(["x" * 60] * 5), "ex ample.çom"])
def test_names_that_cannot_be_asked(name, engine_for):
    with Responder() as responder:
        engine = engine_for(responder)
        outcomes, _ = ask_all(engine, [(name, MX)])
        outcome = outcomes[(name, MX)]
        assert outcome.response is None and not outcome.timed_out
        assert outcome.failure.startswith("cannot ask the DNS query for the MX records of")
        assert not responder.counts()


def test_the_responder_takes_a_port_free_for_udp_and_tcp(monkeypatch, engine_for):
    """Someone else holds TCP on the port the kernel gave the responder's UDP socket: it
    takes another pair of sockets."""
    taken = []
    real_socket = socket.socket

    class FirstTcpPortTaken(real_socket):
        def bind(self, address):
            if self.type == socket.SOCK_STREAM and not taken:
                taken.append(address)
                raise OSError(errno.EADDRINUSE, os.strerror(errno.EADDRINUSE))
            return super().bind(address)

    monkeypatch.setattr(socket, "socket", FirstTcpPortTaken)
    responder = Responder(zone_of(1), truncate=True)
    monkeypatch.undo()
    with responder:
        outcomes, _ = ask_all(engine_for(responder), [("d0.example", MX)])
        assert records(outcomes[("d0.example", MX)]) == ("NOERROR", ["10 mx0.example."])
        assert responder.counts("tcp") == {("d0.example", "MX"): 1}
    assert taken


def _response(answer_ttls=(), soa=None, rcode="NOERROR"):
    query = dns.message.make_query("www.example.", "MX")
    response = dns.message.make_response(query)
    response.set_rcode(dns.rcode.from_text(rcode))
    for i, ttl in enumerate(answer_ttls):
        response.answer.append(dns.rrset.from_text("www.example.", ttl, "IN", "MX", f"{i} mx{i}.www.example."))
    if soa is not None:
        ttl, minimum = soa
        data = f"ns.example. admin.example. 1 3600 600 86400 {minimum}"
        response.authority.append(dns.rrset.from_text("example.", ttl, "IN", "SOA", data))
    response.authority.append(dns.rrset.from_text("example.", 900, "IN", "NS", "ns.example."))
    return response.to_wire(), 12 + len(encode_question("www.example", MX))


@pytest.mark.parametrize(
    "answer_ttls, soa, rcode, expected",
    [
        ((300, 60, 3600), None, "NOERROR", 60),
        ((0,), None, "NOERROR", 0),
        ((), (100, 30), "NXDOMAIN", 30),
        ((), (20, 3600), "NOERROR", 20),
        ((), (0, 300), "NXDOMAIN", 0),
        ((), None, "NXDOMAIN", dns_engine.NEGATIVE_TTL_WITHOUT_SOA),
    ],
    ids=["least-answer-ttl", "answer-ttl-0", "nxdomain-soa-minimum", "nodata-soa-ttl", "soa-ttl-0", "no-soa"],
)
def test_cache_ttl(answer_ttls, soa, rcode, expected):
    wire, question_end = _response(answer_ttls, soa, rcode)
    assert read_response(wire, question_end) == (dns.rcode.from_text(rcode), expected)


def _cut_in_the_last_record(wire, question_end):
    """The datagram ends inside its last record's data: every count and name still fits."""
    return wire[:-2]


def _soa_too_short(wire, question_end):
    """An authority SOA whose data is shorter than its five numbers."""
    short_data = b"\x00\x00" + bytes(4)
    soa = b"\x00" + struct.pack("!HHIH", dns.rdatatype.SOA, 1, 300, len(short_data)) + short_data
    header = struct.pack("!HHHHHH", 0, 0x8183, 1, 0, 1, 0)
    return header + wire[12:question_end] + soa


@pytest.mark.parametrize(
    "damage, said",
    [
        (lambda wire, question_end: _counts_past_the_end(wire), "run past the end"),
        (_cut_in_the_last_record, "run past the end"),
        (_soa_too_short, "SOA record too short"),
    ],
    ids=["counts-past-the-end", "cut-in-the-last-record", "soa-too-short"],
)
def test_records_that_do_not_fit_are_unreadable(damage, said):
    wire, question_end = _response((300,))
    with pytest.raises(ValueError, match=said):
        read_response(damage(wire, question_end), question_end)


def test_answers_and_cache(engine_for):
    zone = {"with-mx.example": ["MX 10 mx.with-mx.example."], "a-only.example": ["A 192.0.2.1"]}
    with Responder(zone) as responder:
        engine = engine_for(responder)
        pairs = [("with-mx.example", MX), ("a-only.example", MX), ("a-only.example", A), ("missing.example", MX)]
        outcomes, _ = ask_all(engine, pairs)
        assert records(outcomes[pairs[0]]) == ("NOERROR", ["10 mx.with-mx.example."])
        assert records(outcomes[pairs[1]]) == ("NOERROR", [])
        assert records(outcomes[pairs[2]]) == ("NOERROR", ["192.0.2.1"])
        assert records(outcomes[pairs[3]]) == ("NXDOMAIN", [])
        # Asked again in another case: from the cache, at once, on the asking thread.
        again = Collector()
        engine.ask("WITH-MX.Example", MX, again.callback("again"))
        assert again.outcomes["again"] == outcomes[pairs[0]]
        assert again.threads["again"] is threading.current_thread()
        assert responder.counts() == {(n, dns.rdatatype.to_text(t)): 1 for n, t in pairs}
        stats = engine.stats()
        assert (stats.lookups, stats.retransmissions, stats.answers, stats.cached) == (4, 0, 4, 1)
        assert stats.servers[0].queries == 4 and stats.servers[0].answers == 4


def test_negative_answer_kept_for_its_ttl(engine_for):
    with Responder({"nodata.example": ["A 192.0.2.1"]}, negative_ttl=1) as responder:
        engine = engine_for(responder)
        pairs = [("missing.example", MX), ("nodata.example", MX)]
        ask_all(engine, pairs)
        ask_all(engine, pairs)
        assert set(responder.counts().values()) == {1}
        time.sleep(1.1)
        ask_all(engine, pairs)
        assert set(responder.counts().values()) == {2}


@pytest.mark.parametrize(
    "zone, negative_ttl, rcode",
    [({"zero.example": ["MX 10 mx.zero.example."]}, 300, "NOERROR"), ({}, 0, "NXDOMAIN")],
    ids=["answer-ttl-0", "negative-ttl-0"],
)
def test_ttl_0_reaches_every_waiter(zone, negative_ttl, rcode, engine_for):
    with Responder(zone, ttl=0, negative_ttl=negative_ttl, held=True) as responder:
        engine = engine_for(responder)
        collector = Collector()
        for i in range(50):
            engine.ask("zero.example", MX, collector.callback(i))
        deadline = time.monotonic() + PATIENCE
        while not responder.counts() and time.monotonic() < deadline:
            time.sleep(0.01)
        responder.release()
        outcomes = collector.wait()
        assert {records(outcome)[0] for outcome in outcomes.values()} == {rcode}
        assert responder.counts() == {("zero.example", "MX"): 1}
        # Not kept, nor holding a place in the cache: the next ask is a new question.
        assert engine.cache_entries() == 0
        ask_all(engine, [("zero.example", MX)])
        assert responder.counts() == {("zero.example", "MX"): 2}


def test_single_flight_under_concurrent_asks(engine_for):
    zone = zone_of(50)
    with Responder(zone) as responder:
        engine = engine_for(responder)
        collector = Collector()
        lock = threading.Lock()

        def asker(thread):
            for i in range(300):
                name = f"d{i % 50}.example"
                with lock:
                    callback = collector.callback((thread, i))
                engine.ask(name, MX, callback)

        threads = [threading.Thread(target=asker, args=(t,)) for t in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        outcomes = collector.wait()
        assert len(outcomes) == 8 * 300
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        assert responder.counts() == {(name, "MX"): 1 for name in zone}
        stats = engine.stats()
        assert stats.lookups == 50 and stats.cached == 8 * 300 - 50


def test_lost_first_tries_are_sent_again(engine_for):
    zone = zone_of(20)
    with Responder(zone, lose_first=1) as responder:
        engine = engine_for(responder, timeout=1.0)
        outcomes, elapsed = ask_all(engine, [(name, MX) for name in zone])
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        assert elapsed < 1.0
        assert responder.counts() == {(name, "MX"): 2 for name in zone}
        stats = engine.stats()
        assert (stats.lookups, stats.retransmissions, stats.timeouts) == (20, 20, 0)


def test_retries_go_on_after_a_late_answer(engine_for):
    """One answer that comes back late (held at the server, or read late) after prompt
    ones widens the round-trip estimate's spread: the retries of the questions lost after
    it still go out while their budget leaves time for a usual answer."""
    zone = zone_of(12)
    prompt, late, *others = zone
    with Responder(zone, lose_first=1) as responder:
        engine = engine_for(responder, timeout=2.0)
        ask_all(engine, [(prompt, MX)])
        responder.held = True
        collector = Collector()
        engine.ask(late, MX, collector.callback(late))
        time.sleep(1.5)
        responder.release()
        collector.wait()
        outcomes, _ = ask_all(engine, [(name, MX) for name in others])
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        counts = responder.counts()
        assert all(counts[(name, "MX")] == 2 for name in others)
        assert engine.stats().timeouts == 0


def test_an_answer_to_an_earlier_try_is_an_answer(engine_for):
    """The first try's answer comes after the second try went out: it answers."""
    with Responder(zone_of(1), held=True) as responder:
        engine = engine_for(responder, timeout=2.0)
        collector = Collector()
        engine.ask("d0.example", MX, collector.callback("d0"))
        deadline = time.monotonic() + PATIENCE
        while len(responder._held) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        first_answer, peer = responder._held[0]
        responder.send_again(first_answer, peer)
        assert records(collector.wait()["d0"]) == ("NOERROR", ["10 mx0.example."])
        assert engine.stats().retransmissions >= 1


def test_answers_read_late_still_answer(engine_for, monkeypatch):
    """The engine's thread can be kept from running past a budget (the interpreter lock
    busy with the checker's other threads): an answer that came in time and waits
    unread in the socket is an answer, not a time-out."""
    zone = zone_of(1)
    (name,) = zone
    with Responder(zone) as responder:
        engine = engine_for(responder, timeout=0.5)
        selector = engine._selector
        select = selector.select
        kept_from_running = threading.Event()

        def starved(timeout=None):
            if kept_from_running.is_set():
                return select(timeout)
            if any(question.tries for question in list(engine._questions.values())):
                kept_from_running.set()
                time.sleep(1.0)
                return []
            return select(timeout)

        monkeypatch.setattr(selector, "select", starved)
        outcomes, _ = ask_all(engine, [(name, MX)])
        assert kept_from_running.is_set()
        assert records(outcomes[(name, MX)]) == ("NOERROR", ["10 mx0.example."])
        assert engine.stats().timeouts == 0


def test_dead_first_server_costs_a_retry_not_a_verdict(engine_for):
    zone = zone_of(10)
    with Responder(silent=True) as dead, Responder(zone) as alive:
        engine = engine_for(dead, alive, timeout=1.0)
        start = time.monotonic()
        collector = Collector()
        for name in zone:
            engine.ask(name, MX, collector.callback(name))
        outcomes = collector.wait()
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        assert time.monotonic() - start < 1.0
        assert dead.counts() and engine.stats().timeouts == 0


def test_a_server_silent_for_a_whole_budget_gets_no_more_questions(engine_for):
    """While the other server answers, one that sent nothing back for a budget is left out,
    first tries and retries alike."""
    timeout = 0.5
    zone = zone_of(200)
    names = iter(zone)
    with Responder(silent=True) as dead, Responder(zone) as alive:
        engine = engine_for(dead, alive, timeout=timeout)
        start = time.monotonic()
        # A question at a time and often, so that the answering server is never silent itself.
        while time.monotonic() - start < 2 * timeout:
            ask_all(engine, [(next(names), MX)])
            time.sleep(timeout / 10)
        asked_before = sum(dead.counts().values())
        later = [next(names) for _ in range(20)]
        outcomes, _ = ask_all(engine, [(name, MX) for name in later])
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        assert asked_before >= 1 and sum(dead.counts().values()) == asked_before
        assert alive.counts() == {name_and_type: 1 for name_and_type in alive.counts()}


@pytest.mark.parametrize(
    "own_deadline, silent",
    [(False, False), (False, True), (True, False), (True, True)],
    ids=["run-answered", "run-timed-out", "own-deadline-answered", "own-deadline-timed-out"],
)
def test_questions_done_leave_nothing_in_flight(own_deadline, silent, engine_for):
    """Whichever way a question ends, its sends leave the counts that pace the server."""
    zone = zone_of(20)
    timeout = 0.3
    with Responder(zone, silent=silent) as responder:
        engine = engine_for(responder, timeout=timeout)
        collector = Collector()
        deadline = time.monotonic() + timeout if own_deadline else None
        for name in zone:
            engine.ask(name, MX, collector.callback(name), deadline=deadline)
        outcomes = collector.wait()
        assert all((outcome.response is None) == silent for outcome in outcomes.values())
        (state,) = engine._servers
        assert (engine._in_flight, state.in_flight, state.deadline_first_tries) == (0, 0, 0)


# The round trip of a slow server, and a budget that leaves less than one after the first try.
SLOW_ROUND_TRIP = 0.3
SHORT_BUDGET = 0.8


def test_no_retry_where_its_answer_could_not_come_back_in_time(engine_for):
    """The first try waits SLOW_SERVER_TRY_ROUND_TRIPS round trips; what is left of the
    budget then is shorter than a round trip, and the question ends unasked again."""
    with DnsResponder(zone_of(1), latency=SLOW_ROUND_TRIP, silent_names={"quiet.example"}) as responder:
        engine = engine_for(Server("127.0.0.1", responder.port), timeout=SHORT_BUDGET)
        ask_all(engine, [("d0.example", MX)])  # a round trip measured
        outcome = ask_all(engine, [("quiet.example", MX)])[0][("quiet.example", MX)]
        assert outcome.timed_out
        assert responder.stats().by_pair[("quiet.example", "MX")] == 1


def test_silence_times_out_when_the_budget_ends(engine_for):
    timeout = 0.8
    with Responder(silent=True) as first, Responder(silent=True) as second:
        engine = engine_for(first, second, timeout=timeout)
        outcomes, elapsed = ask_all(engine, [("quiet.example", MX)])
        outcome = outcomes[("quiet.example", MX)]
        assert outcome.response is None and outcome.timed_out
        assert "MX records of quiet.example" in outcome.failure
        assert str(first.server) in outcome.failure and str(second.server) in outcome.failure
        assert timeout * 0.95 <= elapsed <= timeout + 0.15
        # Several tries, spread over both servers.
        assert first.counts()[("quiet.example", "MX")] >= 1 and second.counts()[("quiet.example", "MX")] >= 1
        tries = sum(first.counts().values()) + sum(second.counts().values())
        assert f"({tries} tries)" in outcome.failure
        # Remembered for the run: no new question.
        again, elapsed = ask_all(engine, [("quiet.example", MX)])
        assert again[("quiet.example", MX)] == outcome and elapsed < 0.1
        assert sum(first.counts().values()) + sum(second.counts().values()) == tries
        stats = engine.stats()
        assert (stats.lookups, stats.timeouts, stats.answers) == (1, 1, 0)


def test_a_question_with_its_own_deadline_ends_then_and_is_asked_again_after(engine_for):
    budget = 0.3
    with Responder(silent=True) as server:
        engine = engine_for(server, timeout=5.0)
        for _ in range(2):
            collector = Collector()
            started = time.monotonic()
            engine.ask("quiet.example", MX, collector.callback("quiet"), deadline=started + budget)
            outcome = collector.wait()["quiet"]
            elapsed = time.monotonic() - started
            assert outcome.response is None and outcome.timed_out
            assert budget * 0.95 <= elapsed <= budget + 0.15
        # Not remembered: the second ask went on the wire again.
        assert engine.stats().lookups == 2


@pytest.mark.parametrize("rcode", ["SERVFAIL", "REFUSED"])
def test_failure_everywhere_throughout_the_budget(rcode, engine_for):
    timeout = 0.8
    with Responder(rcode=rcode) as first, Responder(rcode=rcode) as second:
        engine = engine_for(first, second, timeout=timeout)
        outcomes, elapsed = ask_all(engine, [("broken.example", MX)])
        outcome = outcomes[("broken.example", MX)]
        assert outcome.response is None and not outcome.timed_out
        assert f"{first.server} {rcode}" in outcome.failure and f"{second.server} {rcode}" in outcome.failure
        assert "MX records of broken.example" in outcome.failure
        # Asked again after each try's wait (a busy forwarder refuses what it has no room
        # for), until the budget ends.
        assert timeout * 0.95 <= elapsed <= timeout + 0.15
        queries = [responder.counts()[("broken.example", "MX")] for responder in (first, second)]
        assert min(queries) >= 2
        assert f"{sum(queries)} tries)" in outcome.failure
        stats = engine.stats()
        assert stats.failures == 1 and stats.timeouts == 0
        assert sum(getattr(s, rcode.lower()) for s in stats.servers) == sum(queries)


def test_refusals_cut_the_window(engine_for):
    """A forwarder refuses what it has no room for: its refusals are losses, not answers,
    and cut the questions in flight (its rate is cut by silence only)."""
    zone = zone_of(100)
    with Responder(zone, rcode="REFUSED") as responder:
        engine = engine_for(responder, timeout=0.3)
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone])
        assert all("REFUSED" in outcome.failure for outcome in outcomes.values())
        (state,) = engine._servers
        assert state.window < dns_engine.INITIAL_WINDOW and state.rate >= dns_engine.INITIAL_RATE


def test_refusals_that_stop_are_answers(engine_for):
    """A forwarder out of query slots refuses; a later try gets the answer."""
    zone = zone_of(5)
    with Responder(zone, rcode="REFUSED") as responder:
        engine = engine_for(responder, timeout=1.0)
        collector = Collector()
        for name in zone:
            engine.ask(name, MX, collector.callback(name))
        deadline = time.monotonic() + PATIENCE
        while len(responder.counts()) < 5 and time.monotonic() < deadline:
            time.sleep(0.01)
        responder.rcode = None
        outcomes = collector.wait()
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        assert engine.stats().failures == 0 and engine.stats().servers[0].refused >= 5


def test_failure_of_one_server_goes_to_the_next(engine_for):
    zone = zone_of(5)
    with Responder(rcode="SERVFAIL") as failing, Responder(zone) as alive:
        engine = engine_for(failing, alive)
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone])
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        assert engine.stats().failures == 0


def test_truncated_answer_goes_over_tcp(engine_for):
    zone = {"big.example": [f"MX {i} mx{i}.big.example." for i in range(5)]}
    with Responder(zone, truncate=True) as responder:
        engine = engine_for(responder)
        outcomes, _ = ask_all(engine, [("big.example", MX)])
        message = dns.message.from_wire(outcomes[("big.example", MX)].response)
        assert not message.flags & dns.flags.TC
        assert len(message.answer[0]) == 5
        assert responder.counts("udp") == {("big.example", "MX"): 1}
        assert responder.counts("tcp") == {("big.example", "MX"): 1}


@pytest.mark.parametrize("tcp_pieces", [2, 5])
def test_a_tcp_answer_that_comes_in_pieces_is_read_whole(tcp_pieces, engine_for):
    zone = {"big.example": [f"MX {i} mx{i}.big.example." for i in range(5)]}
    with Responder(zone, truncate=True, tcp_pieces=tcp_pieces) as responder:
        engine = engine_for(responder)
        outcome = ask_all(engine, [("big.example", MX)])[0][("big.example", MX)]
        assert len(records(outcome)[1]) == 5
        assert responder.counts("tcp") == {("big.example", "MX"): 1}


def test_garbage_forgeries_and_late_answers_are_ignored(engine_for):
    zone = zone_of(10)
    with Responder(zone, spoof=True) as responder:
        engine = engine_for(responder)
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone])
        for i, name in enumerate(zone):
            assert records(outcomes[(name, MX)]) == ("NOERROR", [f"10 mx{i}.example."])
        before = engine.stats()
        # The last answer once more, after its question is done: nothing happens.
        responder.send_again(*responder.last_answer)
        time.sleep(0.1)
        assert engine.stats() == before
        assert before.answers == 10 and before.retransmissions == 0


def _with_header_field(offset, change):
    def mangle(query, wire, transport):
        (value,) = struct.unpack_from("!H", wire, offset)
        return wire[:offset] + struct.pack("!H", change(value)) + wire[offset + 2 :]

    return mangle


# Offsets of the header's flags and question count.
FLAGS_AT, QUESTIONS_AT = 2, 4
OPCODE_NOTIFY = 4 << 11


@pytest.mark.parametrize(
    "mangle",
    [
        _with_header_field(FLAGS_AT, lambda flags: flags & ~dns.flags.QR),
        _with_header_field(FLAGS_AT, lambda flags: flags | OPCODE_NOTIFY),
        _with_header_field(QUESTIONS_AT, lambda _: 0),
        _with_header_field(QUESTIONS_AT, lambda _: 2),
    ],
    ids=["not-a-response", "another-opcode", "no-question", "two-questions"],
)
def test_a_reply_that_is_not_an_answer_to_the_question_is_ignored(mangle, engine_for):
    """Its id, source and question bytes match, yet it answers nothing: the try stays
    unanswered, over UDP and TCP alike."""
    with Responder(zone_of(1), mangle=mangle) as responder:
        engine = engine_for(responder, timeout=0.3)
        outcome = ask_all(engine, [("d0.example", MX)])[0][("d0.example", MX)]
        assert outcome.response is None and outcome.timed_out
        assert responder.counts("udp")[("d0.example", "MX")] >= 1


# The rates of the simulated limiter's client, as shares of its quota, and how long.
LEAST_SWING, GREATEST_SWING = 0.2, 3.0
SIMULATED_SECONDS = 6


def _ramp(quota, slots, rng):
    """Slow start: each slot's rate DELIVERY_GAIN times the last one's."""
    return [dns_engine.INITIAL_RATE * dns_engine.DELIVERY_GAIN**slot for slot in range(slots)]


def _swings(quota, slots, rng):
    """Rates above and below the quota, as cuts and growth make them."""
    return [rng.uniform(LEAST_SWING, GREATEST_SWING) * quota for _ in range(slots)]


@pytest.mark.parametrize("rates", [_ramp, _swings])
@pytest.mark.parametrize("quota", [300, 1000, 5000])
def test_least_second_of_answers_is_within_a_per_second_quota(quota, rates):
    """A limiter that counts by the clock second answers up to two quotas in a second that
    straddles its boundary; the measure a cut is based on must not exceed one quota (after
    two seconds), whatever the phase of the run against the clock and the rates sent at."""
    slots_per_second = dns_engine.SLOTS_PER_SECOND
    rng = random.Random(quota)
    straddling = 0
    for phase in range(slots_per_second):
        answered = dns_engine._Slots()
        left = quota
        for slot, rate in enumerate(rates(quota, SIMULATED_SECONDS * slots_per_second, rng), start=phase):
            if slot % slots_per_second == 0:
                left = quota
            through = min(int(rate * dns_engine.SLOT_SECONDS), left)
            for _ in range(through):
                answered.add()
            left -= through
            answered.roll()
            elapsed = (slot + 1 - phase) * dns_engine.SLOT_SECONDS
            least = answered.least_second(elapsed)
            assert (least is None) == (elapsed < 1)
            if least is not None:
                # Only once the seconds measured end across a whole second is one of
                # them (nearly) one of the limiter's.
                assert least <= (quota if elapsed >= 2 else 2 * quota), (phase, slot)
                straddling += answered.last_second() > quota
    assert straddling, "no second straddled the limiter's boundary with more than its quota"


@pytest.mark.parametrize(
    "options",
    [{"rate_limit": 500}, {"max_outstanding": 50, "latency": 0.02}],
    ids=["rate-limited", "few-query-slots"],
)
def test_pacing_finds_what_the_server_takes(options, engine_for):
    """Questions beyond a rate or beyond the query slots are dropped silently: pacing
    finds the limit and every question gets its answer within the budget."""
    zone = zone_of(1500)
    with DnsResponder(zone, **options) as responder:
        engine = engine_for(Server("127.0.0.1", responder.port), timeout=1.0)
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone])
        failures = [o.failure for o in outcomes.values() if o.response is None]
        assert not failures, failures[:3]
        stats = engine.stats()
        assert stats.timeouts == 0 and stats.answers == 1500
        assert responder.stats().pairs == 1500


@pytest.mark.parametrize(
    "kind, options, latency",
    [("unbound", {"ip_ratelimit": 1000, "ratelimit_factor": 0}, 0.01), ("dnsmasq", {}, 0.05)],
    ids=["unbound-rate-limited", "dnsmasq-150-slots"],
)
def test_pacing_through_real_resolvers(kind, options, latency, request, engine_for):
    """What users have in front of the zone, at the checker's default budget: unbound
    limiting a client's rate by the clock second (dropping all beyond it), dnsmasq with its
    150 forwarding slots."""
    start = request.getfixturevalue(kind)
    zone = zone_of(3000)
    with DnsResponder(zone, latency=latency) as responder:
        resolver = start(responder.port, **options)
        engine = engine_for(Server("127.0.0.1", resolver.port), timeout=DEFAULT_TIMEOUT)
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone])
        failures = [o.failure for o in outcomes.values() if o.response is None]
        assert not failures, failures[:3]
        assert engine.stats().answers == 3000


def test_servfail_for_many_names_does_not_slow_the_rest(engine_for):
    """Lists carry dead domains: a SERVFAIL is the name's servers failing, not the
    resolver's load, and must not cut the pace for everyone (a run of SERVFAIL-answered
    tries taken for losses crawled at the lowest rate)."""
    zone = zone_of(2000)
    failing = [name for i, name in enumerate(zone) if i % 5 == 0]
    with DnsResponder(zone, rcodes=dict.fromkeys(failing, "SERVFAIL")) as responder:
        engine = engine_for(Server("127.0.0.1", responder.port), timeout=1.0)
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone])
        assert {name for (name, _), outcome in outcomes.items() if outcome.response is None} == set(failing)
        stats = engine.stats()
        assert (stats.answers, stats.failures, stats.timeouts) == (1600, 400, 0)


# Names asked in waves, so that the retries of the silent ones overlap new first tries;
# the last wave's answers come within a round trip and this margin (scaled for slow runs,
# such as the sanitizer's).
WAVES, WAVE_SIZE, WAVE_SECONDS = 10, 200, 0.1
SILENT_EVERY = 10
LAST_ANSWER_MARGIN = 0.5 * support.TIME_FACTOR


def test_names_that_never_answer_do_not_slow_the_rest():
    """Lists carry dead domains whose servers never answer: their retries go unanswered
    by design, and must not be taken for the server's load (counted as losses, they cut
    the pace for every other name to a crawl)."""
    zone = zone_of(WAVES * WAVE_SIZE)
    silent = {name for i, name in enumerate(zone) if i % SILENT_EVERY == 0}
    timeout = 1.0
    with DnsResponder(zone, latency=0.005, silent_names=silent) as responder:
        engine = DnsEngine([Server("127.0.0.1", responder.port)], timeout=timeout)
        try:
            collector = Collector()
            answered_at = {}
            names = list(zone)
            start = time.monotonic()
            for wave in range(WAVES):
                for name in names[wave * WAVE_SIZE : (wave + 1) * WAVE_SIZE]:
                    deliver = collector.callback(name)

                    def timed(outcome, name=name, deliver=deliver):
                        answered_at[name] = time.monotonic() - start
                        deliver(outcome)

                    engine.ask(name, MX, timed)
                time.sleep(WAVE_SECONDS)
            outcomes = collector.wait()
            assert {name for name, outcome in outcomes.items() if outcome.response is None} == silent
            # The last wave is asked at WAVES * WAVE_SECONDS; its answers take a round
            # trip, not seconds of a pace cut for the silent names.
            slowest = max(answered_at[name] for name in zone if name not in silent)
            assert slowest < WAVES * WAVE_SECONDS + LAST_ANSWER_MARGIN, slowest
        finally:
            engine.close()


# Slots of answers that make the pace grow, then slots in which nothing is asked.
GROWING_SLOTS, LULL_SLOTS = 10, 30


def test_names_asked_with_their_own_deadline_that_never_answer_do_not_cut_the_pace():
    """One address at a time (a web app's sign-ups) brings a new domain with nearly every
    check, and a share of them dead: their first tries' losses are no sign of load."""
    zone = zone_of(400)
    silent = set(list(zone)[::4])
    with DnsResponder(zone, latency=0.005, silent_names=silent) as responder:
        engine = DnsEngine([Server("127.0.0.1", responder.port)], timeout=2.0)
        try:
            collector = Collector()
            deadline = time.monotonic() + 1.0
            for name in zone:
                engine.ask(name, MX, collector.callback(name), deadline=deadline)
            outcomes = collector.wait()
            (state,) = engine._servers
        finally:
            engine.close()
    assert {name for name, outcome in outcomes.items() if outcome.response is None} == silent
    assert state.rate >= dns_engine.INITIAL_RATE
    assert state.window >= dns_engine.INITIAL_WINDOW


# Answering names that grow the pace first, then a crowd of names that never answer, all
# asked at once; the answering name asked this long after the crowd must be answered
# within CROWD_ANSWER_WAIT.
WARM_NAMES, CROWD_NAMES = 1200, 1000
CROWD_HEAD_START = 0.3
CROWD_ANSWER_WAIT = 0.5 * support.TIME_FACTOR


def test_a_crowd_of_names_asked_with_deadlines_that_never_answer_does_not_hold_back_a_new_one():
    """One address at a time, a thousand checks may wait at dead domains while a sign-up
    at a domain that answers comes in: the crowd's sends, whose losses tell of nothing but
    the names, neither keep the window full nor go ahead of the new question for long."""
    warm = zone_of(WARM_NAMES, prefix="w")
    crowd = set(zone_of(CROWD_NAMES, prefix="quiet"))
    timeout = 2.0
    with DnsResponder(
        {**warm, "answers.example": ["MX 10 mx.answers.example."]}, latency=0.005, silent_names=crowd
    ) as responder:
        engine = DnsEngine([Server("127.0.0.1", responder.port)], timeout=timeout)
        try:
            ask_all(engine, [(name, MX) for name in warm])
            collector = Collector()
            deadline = time.monotonic() + timeout
            for name in sorted(crowd):
                engine.ask(name, MX, collector.callback(name), deadline=deadline)
            time.sleep(CROWD_HEAD_START)
            answered = Collector()
            started = time.monotonic()
            engine.ask("answers.example", MX, answered.callback("answers.example"), deadline=started + timeout)
            (outcome,) = answered.wait().values()
            took = time.monotonic() - started
            assert all(outcome.timed_out for outcome in collector.wait().values())
        finally:
            engine.close()
    assert records(outcome) == ("NOERROR", ["10 mx.answers.example."])
    assert took < CROWD_ANSWER_WAIT, took


# A crowd whose retries ask for more than the ceiling on the rate lets through, and a
# new question asked once the crowd's first tries are out.
SCARCE_RATE, SCARCE_CROWD = 100, 100
SCARCE_BUDGET, SCARCE_HEAD_START = 4.0, 2.5
SCARCE_ANSWER_WAIT = 0.3 * support.TIME_FACTOR


def test_retries_of_names_that_never_answer_go_behind_a_new_question_when_sends_are_scarce():
    """With their first retry unanswered too, names asked with their own deadline are most
    likely dead: their later retries wait for the sends that new questions leave."""
    crowd = set(zone_of(SCARCE_CROWD, prefix="quiet"))
    zone = {"answers.example": ["MX 10 mx.answers.example."], **zone_of(1, prefix="w")}
    with DnsResponder(zone, latency=0.005, silent_names=crowd) as responder:
        engine = DnsEngine([Server("127.0.0.1", responder.port)], timeout=SCARCE_BUDGET, max_rate=SCARCE_RATE)
        try:
            ask_all(engine, [(name, MX) for name in zone_of(1, prefix="w")])  # a round trip measured
            collector = Collector()
            deadline = time.monotonic() + SCARCE_BUDGET
            for name in sorted(crowd):
                engine.ask(name, MX, collector.callback(name), deadline=deadline)
            time.sleep(SCARCE_HEAD_START)
            answered = Collector()
            started = time.monotonic()
            engine.ask("answers.example", MX, answered.callback("answers.example"), deadline=deadline)
            (outcome,) = answered.wait().values()
            took = time.monotonic() - started
            assert all(outcome.timed_out for outcome in collector.wait().values())
        finally:
            engine.close()
    assert records(outcome) == ("NOERROR", ["10 mx.answers.example."])
    assert took < SCARCE_ANSWER_WAIT, took


FIRST_TRIES_BELOW_THE_BOUND = dns_engine.DEADLINE_FIRST_TRIES_IN_FLIGHT - 1


@pytest.mark.parametrize(
    ("own_deadline", "tries", "max_rate", "first_tries_in_flight", "refusals", "sent"),
    [
        (True, 0, None, 0, {}, True),  # a service's first try: not held by the pace
        (True, 0, None, FIRST_TRIES_BELOW_THE_BOUND, {}, True),
        (True, 0, None, dns_engine.DEADLINE_FIRST_TRIES_IN_FLIGHT, {}, False),  # beyond them, paced
        (True, 0, None, 0, {"refused": 1}, False),  # a forwarder over its limit refuses
        (True, 0, None, 0, {"servfail": 1}, False),
        (True, 1, None, 0, {}, False),  # its retry keeps to the pace
        (False, 0, None, 0, {}, False),  # a run's question keeps to the pace
        (True, 0, 100.0, 0, {}, False),  # a rate the user set holds every send
    ],
)
def test_only_a_first_try_with_its_own_deadline_goes_out_without_a_token(
    own_deadline, tries, max_rate, first_tries_in_flight, refusals, sent
):
    """At a cold start the rate would hold a service's first tries behind each other."""
    engine = DnsEngine([Server("127.0.0.1", 53)], timeout=1.0, max_rate=max_rate)
    engine.close()  # its thread stopped: the choice is made here alone
    now = time.monotonic()
    (state,) = engine._servers
    state.tokens, state.refilled = 0.0, now
    state.deadline_first_tries = first_tries_in_flight
    for count, value in refusals.items():
        setattr(state, count, value)
    question = dns_engine._Question(("cold.example", MX), lambda _: None, now + 1.0 if own_deadline else None)
    question.tries = tries
    chosen = engine._choose_server(question, now)
    assert chosen is (state if sent else None)


@pytest.mark.parametrize(
    ("own_deadline", "tries", "queue"),
    [
        (True, 1, "_retries"),  # its first retry: a lost packet, most likely
        (True, dns_engine.RETRIES_AHEAD_OF_NEW + 1, "_deferred"),  # then most likely a dead name
        (False, dns_engine.RETRIES_AHEAD_OF_NEW + 1, "_retries"),  # a run's retries all go first
    ],
)
def test_retries_that_go_ahead_of_new_questions(own_deadline, tries, queue):
    engine = DnsEngine([Server("127.0.0.1", 53)], timeout=1.0)
    engine.close()  # its thread stopped: the queues are looked at here alone
    now = time.monotonic()
    question = dns_engine._Question(("retried.example", MX), lambda _: None, now + 1.0 if own_deadline else None)
    question.deadline = now + 1.0
    question.tries = tries
    engine._retry_or_end(question, now)
    queued = {name: list(getattr(engine, name)) for name in ("_retries", "_deferred")}
    assert queued == {name: [question] if name == queue else [] for name in queued}


def test_the_pace_does_not_fall_in_a_lull():
    """While nothing is asked (workers starting, input that pauses) no answers come back:
    that is no sign the server takes less, and the next burst goes out at the pace
    reached (it used to start again from the beginning)."""
    state = dns_engine._ServerState(Server("127.0.0.1", 53), 0, 0.5, None)
    now = state.started
    for _ in range(GROWING_SLOTS):
        for _ in range(int(state.rate * dns_engine.SLOT_SECONDS)):
            state.took(now, windowed=True)
            state.answered_in_flight(windowed=True)
        now += dns_engine.SLOT_SECONDS
        state.next_slot(now)
    reached = state.rate
    assert reached > dns_engine.INITIAL_RATE
    for _ in range(LULL_SLOTS):
        now += dns_engine.SLOT_SECONDS
        state.next_slot(now)
    assert state.rate == reached


# Sends before a cut, how many of them are lost, and the server's round trip.
CUT_SENDS, CUT_LOSSES, CUT_RTT = 100, 20, 0.02


@pytest.mark.parametrize("refused", [False, True], ids=["silent", "refused"])
def test_refusals_cut_the_window_not_the_rate(refused):
    """A forwarder with its query slots full (dnsmasq) refuses what it has no room for:
    too many at once, which the window mends.  Silence cuts the rate as well (a limiter
    that drops what exceeds its second).  Cut to the few answers of a first second still
    ramping up, the rate held a run behind dnsmasq at a fraction of what it forwards."""
    state = dns_engine._ServerState(Server("127.0.0.1", 53), 0, 0.5, None)
    start = state.started
    state.measured(CUT_RTT, start)
    for _ in range(CUT_SENDS):
        state.took(start, windowed=True)
    for _ in range(CUT_SENDS - CUT_LOSSES):
        state.answered_in_flight(windowed=True)
    window, rate = state.window, state.rate
    for _ in range(CUT_LOSSES):
        state.lost_in_flight(start, start + CUT_RTT, counts=True, windowed=True, refused=refused)
    assert state.window == pytest.approx(window * dns_engine.LOSS_BACKOFF)
    if refused:
        assert state.rate == rate
    else:
        assert state.rate < rate


def test_max_rate_is_a_ceiling(engine_for):
    max_rate = 100
    zone = zone_of(150)
    with Responder(zone) as responder:
        engine = engine_for(responder, max_rate=max_rate)
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone])
        assert all(outcome.response for outcome in outcomes.values())
        arrivals = responder.arrivals()
        burst = max(1, max_rate * dns_engine.BURST_SECONDS)
        busiest = max(sum(1 for t in arrivals if start <= t < start + 1) for start in arrivals)
        assert busiest <= max_rate + burst + 1
        assert engine.stats().peak_rate <= max_rate + burst + 1


def test_cache_is_bounded_least_recently_used_first(engine_for, monkeypatch):
    zone = zone_of(40)
    entry = dns_engine.CACHE_ENTRY_OVERHEAD + len("d0.example") + 60
    monkeypatch.setattr(dns_engine, "CACHE_BYTES", 10 * entry)
    with Responder(zone) as responder:
        engine = engine_for(responder)
        ask_all(engine, [("d0.example", MX)])
        for i in range(1, 40):
            ask_all(engine, [(f"d{i}.example", MX)])
            ask_all(engine, [("d0.example", MX)])  # kept in use: never evicted
        assert engine.cache_entries() <= 10
        ask_all(engine, [("d0.example", MX), ("d39.example", MX), ("d1.example", MX)])
        counts = responder.counts()
        assert counts[("d0.example", "MX")] == 1 and counts[("d39.example", "MX")] == 1
        assert counts[("d1.example", "MX")] == 2


@pytest.mark.parametrize("count", [1000, 2800, 22000])
def test_cache_entry_costs_no_more_than_counted(count):
    """CACHE_ENTRY_OVERHEAD must cover what an entry really takes, or the bound is wrong."""
    engine = DnsEngine([Server("127.0.0.1", 9)], timeout=1.0)
    engine.close()
    response = dns.message.make_response(dns.message.make_query("a-domain-name.example.", "MX"))
    response.answer.append(dns.rrset.from_text("a-domain-name.example.", 300, "IN", "MX", "10 mx.example."))
    wire = response.to_wire()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        counted = 0
        for i in range(count):
            name = f"a-domain-name-{i}.example"
            # A response of its own, as each would come from the socket.
            outcome = Outcome(wire[:-4] + i.to_bytes(4), None, False)
            engine._remember((name, MX), outcome, 300)
            counted += dns_engine.CACHE_ENTRY_OVERHEAD + len(name) + len(outcome.response)
        del name, outcome
        used = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert engine.cache_entries() == count
    print(f"bytes per cache entry: {used / count:.0f}, counted {counted / count:.0f}")
    assert used <= counted


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_close_tells_waiters_and_leaks_nothing():
    with Responder(silent=True) as responder:
        threads_before = threading.active_count()
        descriptors_before = _open_descriptors()
        engine = DnsEngine([responder.server], timeout=5.0)
        collector = Collector()
        for i in range(5):
            engine.ask(f"d{i}.example", MX, collector.callback(i))
        deadline = time.monotonic() + PATIENCE
        while len(responder.counts()) < 5 and time.monotonic() < deadline:
            time.sleep(0.01)
        engine.close()
        outcomes = collector.wait(timeout=0)
        assert set(outcomes.values()) == {Outcome(None, STOPPED, False)}
        engine.close()
        late = Collector()
        engine.ask("d0.example", MX, late.callback("late"))
        assert late.outcomes["late"] == Outcome(None, STOPPED, False)
        assert threading.active_count() == threads_before
        assert _open_descriptors() == descriptors_before


def test_a_failing_callback_is_reported_and_others_still_served(engine_for):
    reported = []
    with Responder(zone_of(1)) as responder:
        engine = engine_for(responder)
        collector = Collector()

        def failing(outcome):
            raise RuntimeError("callback broke")

        previous = threading.excepthook
        threading.excepthook = reported.append
        try:
            engine.ask("d0.example", MX, failing)
            engine.ask("d0.example", MX, collector.callback("second"))
            outcomes = collector.wait()
        finally:
            threading.excepthook = previous
        assert records(outcomes["second"])[0] == "NOERROR"
        assert [str(args.exc_value) for args in reported] == ["callback broke"]


def test_a_server_that_stops_answering_ends_the_run_soon(engine_for):
    """Every question after the server fell silent gets its tries and a time-out; the
    run does not crawl at the pace left after the losses."""
    timeout = 0.5
    zone = zone_of(2000)
    with DnsResponder(zone, silent_after=300) as responder:
        engine = engine_for(Server("127.0.0.1", responder.port), timeout=timeout)
        outcomes, elapsed = ask_all(engine, [(name, MX) for name in zone])
        answered = sum(1 for outcome in outcomes.values() if outcome.response)
        timed_out = sum(1 for outcome in outcomes.values() if outcome.timed_out)
        assert answered >= 250 and answered + timed_out == 2000
        assert elapsed < 8 * timeout + 2000 / dns_engine.MAX_IN_FLIGHT * timeout


# Replies that cannot be read, and what their servers say beyond the usual codes.

BIG_MX = 40
# The datagram size of DNS before EDNS, where middleboxes cut.
CLASSIC_UDP_PAYLOAD = 512


def _mx_answer(query, count):
    response = dns.message.make_response(query)
    data = [f"{i} mx{i}.big.example." for i in range(count)]
    response.answer.append(dns.rrset.from_text(query.question[0].name, 300, "IN", "MX", *data))
    return response.to_wire()


def _counts_past_the_end(wire):
    """The answer count raised beyond the records the message holds."""
    answers = struct.unpack_from("!H", wire, 6)[0]
    return wire[:6] + struct.pack("!H", answers + BIG_MX) + wire[8:]


def _with_flags(wire, set_bits, rcode):
    flags = struct.unpack_from("!H", wire, 2)[0]
    return wire[:2] + struct.pack("!H", (flags & ~0xF) | set_bits | rcode) + wire[4:]


def _udp_counts_past_the_end(query, wire, transport):
    return _counts_past_the_end(wire) if transport == "udp" else wire


def _udp_cut_at_512_without_tc(query, wire, transport):
    """A large answer whose datagram a middlebox cut short, TC left clear."""
    full = _mx_answer(query, BIG_MX)
    return full[:CLASSIC_UDP_PAYLOAD] if transport == "udp" else full


@pytest.mark.parametrize(
    "mangle, answer_records",
    [(_udp_counts_past_the_end, 1), (_udp_cut_at_512_without_tc, BIG_MX)],
    ids=["counts-past-the-datagram", "cut-at-512-without-tc"],
)
def test_an_unreadable_datagram_is_asked_again_over_tcp(mangle, answer_records, engine_for):
    """At once, as a truncated answer is."""
    with Responder({"big.example": ["MX 10 mx.big.example."]}, mangle=mangle) as responder:
        engine = engine_for(responder)
        outcomes, elapsed = ask_all(engine, [("big.example", MX)])
        assert elapsed < dns_engine.INITIAL_RTO * support.TIME_FACTOR
        message = dns.message.from_wire(outcomes[("big.example", MX)].response)
        assert len(message.answer[0]) == answer_records
        assert responder.counts("tcp") == {("big.example", "MX"): 1}


@pytest.mark.parametrize(
    "truncate, mangle, said",
    [
        (True, lambda query, wire, transport: _with_flags(wire, dns.flags.TC, dns.rcode.SERVFAIL), "SERVFAIL"),
        (False, lambda query, wire, transport: _counts_past_the_end(wire), "sent an unreadable answer"),
    ],
    ids=["tcp-with-tc-and-servfail", "unreadable-everywhere"],
)
def test_answers_that_never_serve_end_within_the_budget(truncate, mangle, said, engine_for):
    """Never a hang: each such answer is a failed try, asked again within the budget."""
    timeout = 0.5
    zone = {"big.example": ["MX 10 mx.big.example."]}
    with Responder(zone, truncate=truncate, mangle=mangle) as responder:
        engine = engine_for(responder, timeout=timeout)
        outcomes, elapsed = ask_all(engine, [("big.example", MX)])
        outcome = outcomes[("big.example", MX)]
        assert outcome.response is None and not outcome.timed_out
        assert f"{responder.server} {said}" in outcome.failure
        assert elapsed <= timeout + LAST_ANSWER_MARGIN
        assert responder.counts("tcp")[("big.example", "MX")] >= 1


def _formerr_to_edns(query, wire, transport):
    if query.edns < 0:
        return wire
    response = dns.message.make_response(query)
    response.use_edns(False)
    response.set_rcode(dns.rcode.FORMERR)
    return response.to_wire()


def test_a_server_that_does_not_know_edns_is_asked_without_it(engine_for):
    zone = zone_of(6)
    first, second = list(zone)[:3], list(zone)[3:]
    with Responder(zone, mangle=_formerr_to_edns) as responder:
        engine = engine_for(responder)
        outcomes, _ = ask_all(engine, [(name, MX) for name in first])
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        asked = len(responder.with_edns())
        # Remembered: later questions go without EDNS from the first try.
        outcomes, _ = ask_all(engine, [(name, MX) for name in second])
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        assert responder.with_edns()[asked:] == [False] * len(second)
        assert engine.stats().failures == 0


@pytest.mark.parametrize("rcode", [dns.rcode.BADVERS, dns.rcode.BADMODE, dns.rcode.BADALG])
def test_an_extended_rcode_is_a_failed_server(rcode, engine_for):
    """The OPT record's part of the code counts: BADVERS is not NOERROR, BADMODE is not
    NXDOMAIN; the question goes to the other server."""

    def extended(query, wire, transport):
        response = dns.message.make_response(query)
        response.set_rcode(rcode)
        return response.to_wire()

    zone = zone_of(1)
    with Responder(zone, mangle=extended) as broken, Responder(zone) as alive:
        engine = engine_for(broken, alive)
        outcomes, _ = ask_all(engine, [("d0.example", MX)])
        assert records(outcomes[("d0.example", MX)]) == ("NOERROR", ["10 mx0.example."])
        assert broken.counts() == {("d0.example", "MX"): 1}
        only_broken = engine_for(broken, timeout=0.3)
        outcome = ask_all(only_broken, [("d0.example", MX)])[0][("d0.example", MX)]
        assert outcome.response is None and f"{broken.server} {dns.rcode.to_text(rcode)}" in outcome.failure


def test_a_tcp_answer_with_another_id_is_ignored(engine_for):
    def other_id(query, wire, transport):
        return struct.pack("!H", query.id ^ 1) + wire[2:] if transport == "tcp" else wire

    with Responder(zone_of(1), truncate=True, mangle=other_id) as responder:
        engine = engine_for(responder, timeout=0.5)
        outcome = ask_all(engine, [("d0.example", MX)])[0][("d0.example", MX)]
        assert outcome.response is None
        assert responder.counts("tcp")[("d0.example", "MX")] >= 1


# Servers beside each other, and slow ones.


def test_retries_skip_a_server_that_failed_the_question(engine_for):
    """A SERVFAIL server beside a good one whose round trip holds its window full: each
    question's retry waits for the good one, and the failing one gets no more than a
    query per question."""
    zone = zone_of(1000)
    failing_codes = {name: "SERVFAIL" for name in zone}
    with DnsResponder(zone, rcodes=failing_codes) as failing, DnsResponder(zone, latency=0.1) as alive:
        engine = engine_for(Server("127.0.0.1", failing.port), Server("127.0.0.1", alive.port), timeout=0.5)
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone])
        assert [outcome.failure for outcome in outcomes.values() if outcome.response is None] == []
        assert failing.stats().questions <= len(zone)


# dnspython on 64 threads asks 64 at a time, an answer a round trip each.
DNSPYTHON_THREADS = 64


def test_a_server_slower_than_a_quarter_of_the_budget_keeps_its_pace(engine_for):
    """Tries wait at least the round trip the server shows: its answers are not taken for
    losses, and the pace does not collapse."""
    latency, timeout, count = 0.8, 2.0, 200
    zone = zone_of(count)
    with DnsResponder(zone, latency=latency) as slow:
        engine = engine_for(Server("127.0.0.1", slow.port), timeout=timeout)
        outcomes, elapsed = ask_all(engine, [(name, MX) for name in zone])
        assert [outcome.failure for outcome in outcomes.values() if outcome.response is None] == []
        assert elapsed < (math.ceil(count / DNSPYTHON_THREADS) * latency + 1) * support.TIME_FACTOR


@pytest.mark.parametrize(
    "max_try_wait, round_trips, expected",
    [
        # The first sample's variance is half of it: srtt + 4 * (rtt / 2) = 3 rtt.
        (2.5, [0.2], 0.6),
        (2.5, [0.2, 0.2], 0.2 + 4 * (0.1 + 0.25 * (0 - 0.1))),
        # Below MIN_RTO, the floor.
        (2.5, [0.001] * 20, dns_engine.MIN_RTO),
        # A quarter of a 2 s budget would sit below the round trip: a few round trips instead.
        (0.5, [0.8], 0.8 * dns_engine.SLOW_SERVER_TRY_ROUND_TRIPS),
    ],
    ids=["first-sample", "second-sample", "floor", "slow-server"],
)
def test_retransmission_timeout(max_try_wait, round_trips, expected):
    state = dns_engine._ServerState(Server("127.0.0.1", 53), 0, max_try_wait, None)
    for rtt in round_trips:
        state.measured(rtt, time.monotonic())
    assert state.rto == pytest.approx(expected)
    assert state.rto >= min(round_trips)


# A server's retransmission time-out, and a budget it fits in many times.
TRY_RTO, TRY_BUDGET = 0.2, 10.0


@pytest.mark.parametrize(
    "tries, remaining, silent, expected",
    [
        (1, TRY_BUDGET, False, TRY_RTO),
        (3, TRY_BUDGET, False, 4 * TRY_RTO),  # backed off twice
        (10, TRY_BUDGET, False, TRY_BUDGET * dns_engine.MAX_TRY_SHARE),  # no longer than its share
        # Less than SHORTEST_LAST_TRY would be left after it: it waits to the end instead.
        (1, TRY_RTO + dns_engine.SHORTEST_LAST_TRY / 2, False, TRY_RTO + dns_engine.SHORTEST_LAST_TRY / 2),
        (1, TRY_RTO + 2 * dns_engine.SHORTEST_LAST_TRY, False, TRY_RTO),
        (1, TRY_BUDGET / 2, True, TRY_BUDGET / 2),  # a silent server's try waits out the budget
    ],
    ids=["first", "backed-off", "capped", "stretched-to-the-end", "room-for-another", "silent-server"],
)
def test_how_long_a_try_waits(tries, remaining, silent, expected):
    engine = DnsEngine([Server("127.0.0.1", 53)], timeout=TRY_BUDGET)
    engine.close()
    now = time.monotonic()
    (state,) = engine._servers
    state.rto = TRY_RTO
    state.queries, state.last_reply = 1, now - (2 * TRY_BUDGET if silent else 0)
    question = dns_engine._Question(("waits.example", MX), lambda _: None, now + remaining)
    question.tries = tries
    assert engine._try_wait(question, state, now) == pytest.approx(expected)


# Each wait is twice the one before, give or take the loop's and the responder's delays.
BACK_OFF_RATIOS = (1.6, 2.6)


def test_tries_back_off_from_the_rto(engine_for):
    """Each try waits twice the one before (seen at a budget whose quarter is no cap)."""
    lost = 3
    with Responder(zone_of(2), lose_first=lost) as responder:
        engine = engine_for(responder, timeout=10.0)
        responder.lose_first = 0
        ask_all(engine, [("d0.example", MX)])
        responder.lose_first = lost
        ask_all(engine, [("d1.example", MX)])
        with responder._lock:
            arrivals = [q[0] for q in responder.queries if q[1] == "d1.example"]
        gaps = [later - earlier for earlier, later in itertools.pairwise(arrivals)]
        assert len(gaps) == lost
        low, high = BACK_OFF_RATIOS
        for earlier, later in itertools.pairwise(gaps):
            assert low < later / earlier < high


def test_losses_of_sends_made_before_a_cut_do_not_cut_again():
    state = dns_engine._ServerState(Server("127.0.0.1", 53), 0, 0.5, None)
    start = state.started
    state.measured(0.01, start)
    sends, losses = 100, 20
    for _ in range(sends):
        state.took(start + 0.01, windowed=True)
    for _ in range(losses):
        state.lost_in_flight(start + 0.01, start + 0.5, counts=True, windowed=True)
    window, rate = state.window, state.rate
    assert window < dns_engine.INITIAL_WINDOW
    # Sends made after the cut, taken for lost before the time between cuts has passed.
    for _ in range(losses):
        state.lost_in_flight(
            start + 0.51, start + 0.5 + dns_engine.SECONDS_BETWEEN_CUTS / 2, counts=True, windowed=True
        )
    assert (state.window, state.rate) == (window, rate)
    # Taken for lost later still, after the time between cuts: the same sends.
    later = start + 0.5 + 2 * dns_engine.SECONDS_BETWEEN_CUTS
    for _ in range(losses):
        state.lost_in_flight(start + 0.01, later, counts=True, windowed=True)
    assert (state.window, state.rate) == (window, rate)
    # Sends made after the cut that go unanswered cut again.
    for _ in range(losses):
        state.lost_in_flight(start + 0.6, later, counts=True, windowed=True)
    assert state.window < window


# Which server is which.


@pytest.mark.parametrize(
    "host, written",
    [
        ("127.0.0.1", "::FFFF:127.0.0.1"),
        ("127.0.0.1", "::ffff:7f00:1"),
        ("::1", "0:0:0:0:0:0:0:1"),
        ("::1", "0000::0001"),
    ],
)
def test_a_server_however_written_is_recognised(host, written, engine_for):
    zone = zone_of(3)
    with Responder(zone, host=host) as responder:
        server = Server(written, responder.port)
        # Listed twice, and in its usual writing too: one server, asked once a question.
        engine = engine_for(server, server, Server(host, responder.port), timeout=0.5)
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone])
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        assert responder.counts() == {(name, "MX"): 1 for name in zone}
        assert [s.server for s in engine.stats().servers] == [str(Server(host, responder.port))]


# Forgery: ids from the system's randomness, many source ports, answers on their own socket.


def test_query_ids_come_from_the_systems_randomness(engine_for, monkeypatch):
    drawn = []
    real_urandom = os.urandom

    def urandom(size):
        data = real_urandom(size)
        drawn.append(data)
        return data

    with Responder(zone_of(20)) as responder:
        monkeypatch.setattr(os, "urandom", urandom)
        engine = engine_for(responder)
        seen = []
        original = responder._record

        def record(query, transport, peer):
            seen.append(query.id)
            return original(query, transport, peer)

        responder._record = record
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone_of(20)])
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        batch = 4 * dns_engine.RANDOM_DRAWS  # an id and a socket choice, 16 bits each
        ids = {pair[0] for data in drawn if len(data) == batch for pair in struct.iter_unpack("!HH", data)}
        assert seen and set(seen) <= ids


# Beyond its UDP sockets an engine holds its wake-up pair and its selector; the test
# responder its UDP, TCP and forging sockets.
ENGINE_OTHER_DESCRIPTORS = 3
RESPONDER_DESCRIPTORS = 3


def test_queries_leave_from_many_ports_within_a_bound(engine_for, monkeypatch):
    """Each socket carries a few queries and gives way to one on a new port; at most
    MAX_UDP_SOCKETS are open, however long their questions wait."""
    per_port, most_open, count = 2, 40, 400
    monkeypatch.setattr(dns_engine, "QUERIES_PER_PORT", per_port)
    monkeypatch.setattr(dns_engine, "MAX_UDP_SOCKETS", most_open)
    zone = zone_of(count)
    with Responder(zone) as responder:
        engine = engine_for(responder)
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone])
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        assert len(set(responder.source_ports())) >= count // per_port // 2
    before = _open_descriptors()
    with Responder(silent=True) as responder:
        engine = engine_for(responder, timeout=2.0)
        collector = Collector()
        for i in range(count):
            engine.ask(f"s{i}.example", MX, collector.callback(i))
        deadline = time.monotonic() + PATIENCE
        while len(responder.counts()) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        # The silent questions' sockets stay open for late answers, within the bound.
        assert len(set(responder.source_ports())) > dns_engine.PORT_POOL_SIZE
        assert _open_descriptors() - before <= most_open + ENGINE_OTHER_DESCRIPTORS + RESPONDER_DESCRIPTORS
        collector.wait()


def test_an_answer_to_another_of_the_engines_sockets_is_ignored(engine_for):
    with Responder(zone_of(20), misdirect=True) as responder:
        engine = engine_for(responder, timeout=0.5)
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone_of(20)])
        assert all(outcome.timed_out for outcome in outcomes.values())
        assert len(set(responder.source_ports())) > 1


# Faults: out of descriptors, and the engine's own.


def test_out_of_descriptors_is_a_failed_try(engine_for, monkeypatch):
    """socket() failing on the engine's thread (the TCP fallback, a new UDP port): the
    questions it concerns fail or carry on; the engine goes on answering."""
    monkeypatch.setattr(dns_engine, "QUERIES_PER_PORT", 1)
    real_socket = socket.socket

    def no_descriptors(*args, **kwargs):
        if threading.current_thread().name == "tolvane-dns-engine":
            raise OSError(errno.EMFILE, os.strerror(errno.EMFILE))
        return real_socket(*args, **kwargs)

    zone = zone_of(50)
    with Responder(zone) as responder, Responder(zone, truncate=True) as truncating:
        engine = engine_for(responder)
        engine_for_tcp = engine_for(truncating, timeout=0.5)
        monkeypatch.setattr(socket, "socket", no_descriptors)
        big = ask_all(engine_for_tcp, [("d0.example", MX)])[0][("d0.example", MX)]
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone])
        monkeypatch.setattr(socket, "socket", real_socket)
        assert big.response is None and os.strerror(errno.EMFILE) in big.failure
        assert all(records(outcome)[0] == "NOERROR" for outcome in outcomes.values())
        again = ask_all(engine_for_tcp, [("d1.example", MX)])[0][("d1.example", MX)]
        assert records(again) == ("NOERROR", ["10 mx1.example."])


# A child that runs out of descriptors: its limit lowered, then every descriptor left taken.
OUT_OF_DESCRIPTORS = """
import json, os, resource, sys, threading
from tolvane.bulk import dns_engine
from tolvane.bulk.servers import Server

port, truncating_port, limit = map(int, sys.argv[1:])
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
dns_engine.QUERIES_PER_PORT = 1
engine = dns_engine.DnsEngine([Server("127.0.0.1", port)], timeout=1.0)
over_tcp = dns_engine.DnsEngine([Server("127.0.0.1", truncating_port)], timeout=0.5)

def ask(engine, names):
    outcomes, done = {}, threading.Semaphore(0)
    for name in names:
        engine.ask(name, 15, lambda outcome, name=name: (outcomes.__setitem__(name, outcome), done.release()))
    for _ in names:
        done.acquire()
    return {name: [outcome.response is not None, outcome.failure] for name, outcome in outcomes.items()}

held = []
try:
    while True:
        held.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
report = {"without": ask(over_tcp, ["d0.example"]), "udp": ask(engine, [f"d{i}.example" for i in range(100)])}
for fd in held:
    os.close(fd)
report["after"] = ask(over_tcp, ["d1.example"])
print(json.dumps(report))
"""
# Well below the usual 1,024, and room for the interpreter and two engines.
LOW_DESCRIPTOR_LIMIT = 64


def test_out_of_descriptors_in_a_child_with_a_low_limit():
    zone = zone_of(100)
    with Responder(zone) as responder, Responder(zone, truncate=True) as truncating:
        child = subprocess.run(
            [sys.executable, "-c", OUT_OF_DESCRIPTORS, str(responder.port), str(truncating.port)]
            + [str(LOW_DESCRIPTOR_LIMIT)],
            capture_output=True,
            text=True,
            timeout=PATIENCE * support.TIME_FACTOR,
        )
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    answered, failure = report["without"]["d0.example"]
    assert not answered and os.strerror(errno.EMFILE) in failure
    assert all(answered for answered, _ in report["udp"].values())
    assert report["after"]["d1.example"] == [True, None]


def test_a_fault_of_the_engine_ends_every_question_with_it(engine_for, monkeypatch):
    def broken(self, send, wire, *, from_tcp):
        raise RuntimeError("broken reading")

    monkeypatch.setattr(DnsEngine, "_on_response", broken)
    with Responder(zone_of(5)) as responder:
        engine = engine_for(responder)
        outcomes, _ = ask_all(engine, [(name, MX) for name in zone_of(5)])
        assert isinstance(engine.fault, dns_engine.DnsEngineFailed)
        said = "the DNS engine stopped on a fault: RuntimeError: broken reading"
        assert str(engine.fault) == said
        assert {outcome.failure for outcome in outcomes.values()} == {said}
        later = ask_all(engine, [("d0.example", A)])[0][("d0.example", A)]
        assert later.failure == said
