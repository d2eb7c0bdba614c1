"""The test responder itself (dns_responder.DnsResponder), asked with dnspython: its answers,
each of its faults, its counts, and that no datagram stops it."""

from __future__ import annotations

import contextlib
import socket
import threading
import time

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdata
import dns.rdatatype
import dns.resolver
import pytest

from dns_responder import (
    DELIVERABILITY_ZONE,
    LOST,
    RATE,
    SILENT,
    SLOTS,
    DnsResponder,
    NonLoopbackTraffic,
    ask_all,
    loopback_only,
    resolver_for,
    responders,
)

ZONE = {**DELIVERABILITY_ZONE, "failing.example.org": ["MX 10 mx.failing.example.org."]}
# Long enough for an answer on a loopback socket of a busy machine, short enough to wait
# for a packet that never comes.
ANSWER_WAIT = 0.5
# Enough pairs that a share chosen by hash comes out near its figure.
MANY = 400


def query(name, rdtype="MX", **options):
    return dns.message.make_query(name, rdtype, **options)


def ask(responder, name, rdtype="MX", **options):
    """The response to one UDP query, or None."""
    (response,) = ask_all(responder.port, [query(name, rdtype, **options)], wait=ANSWER_WAIT)
    return response


@pytest.fixture
def responder():
    with DnsResponder(ZONE, negative_ttl=42) as running:
        yield running


def texts(section):
    return sorted(str(rrset) for rrset in section)


# (name, type, response code, answer section, authority section), with ttl=300 and
# negative_ttl=42.
ANSWER_CASES = [
    (
        "with-mx.example.org",
        "MX",
        "NOERROR",
        ["with-mx.example.org. 300 IN MX 10 mx.with-mx.example.org."],
        [],
    ),
    (
        "spf-reject.example.org",
        "TXT",
        "NOERROR",
        ['spf-reject.example.org. 300 IN TXT "v=spf1 -all"'],
        [],
    ),
    (
        "a-only.example.org",
        "MX",
        "NOERROR",
        [],
        ["a-only.example.org. 42 IN SOA ns.a-only.example.org. hostmaster.a-only.example.org. 1 3600 600 86400 42"],
    ),
    (
        "missing.example.org",
        "MX",
        "NXDOMAIN",
        [],
        ["example.org. 42 IN SOA ns.example.org. hostmaster.example.org. 1 3600 600 86400 42"],
    ),
    ("org", "MX", "NXDOMAIN", [], [". 42 IN SOA ns. hostmaster. 1 3600 600 86400 42"]),
]


@pytest.mark.parametrize("name, rdtype, rcode, answer, authority", ANSWER_CASES)
def test_answers_come_from_the_zone_with_an_soa_for_negative_ones(responder, name, rdtype, rcode, answer, authority):
    response = ask(responder, name, rdtype)
    assert dns.rcode.to_text(response.rcode()) == rcode
    assert response.flags & dns.flags.AA
    assert texts(response.answer) == answer
    assert texts(response.authority) == authority


@pytest.mark.parametrize(
    "record",
    [
        "A 192.0.2.1",
        "AAAA 2001:db8::1",
        "MX 10 mx.example.org.",
        "MX 0 .",
        'TXT "v=spf1 -all"',
        'TXT "one" "two"',
        # Written by dnspython: an escape, and types the responder has no writer of its own for.
        'TXT "with \\"quotes\\""',
        "CNAME target.example.org.",
        "SRV 1 2 25 mail.example.org.",
    ],
)
def test_each_record_is_written_as_dnspython_reads_it(record):
    rdtype, _, text = record.partition(" ")
    with DnsResponder({"r.example.org": [record]}) as responder:
        response = ask(responder, "r.example.org", rdtype)
    assert [rdata.to_text() for rdata in response.answer[0]] == [dns.rdata.from_text("IN", rdtype, text).to_text()]


@pytest.mark.parametrize("ttl", [0, 1, 86400])
def test_answers_and_negative_answers_carry_the_chosen_ttls(ttl):
    with DnsResponder(ZONE, ttl=ttl, negative_ttl=ttl + 5, ttls={"a-only.example.org": 7}) as responder:
        assert ask(responder, "with-mx.example.org").answer[0].ttl == ttl
        soa = ask(responder, "missing.example.org").authority[0]
        assert soa.ttl == ttl + 5 and soa[0].minimum == ttl + 5
        # A name's own TTL serves its records and its negative answers.
        assert ask(responder, "a-only.example.org", "A").answer[0].ttl == 7
        assert ask(responder, "a-only.example.org", "MX").authority[0].ttl == 7


def test_the_answer_repeats_the_question_as_asked(responder):
    # The answers are built once and reused: the id, the case of the name (as with 0x20
    # randomisation), the recursion flag and EDNS must still be each query's own.
    for name, flags, edns in [
        ("WITH-MX.Example.ORG", dns.flags.RD, -1),
        ("with-mx.example.org", 0, 0),
        ("With-Mx.example.org", dns.flags.RD, 0),
    ]:
        sent = query(name, use_edns=edns)
        sent.flags = flags
        response = dns.query.udp(sent, "127.0.0.1", port=responder.port, timeout=ANSWER_WAIT)
        assert sent.is_response(response)
        assert response.question[0].name.labels == sent.question[0].name.labels
        assert response.flags & dns.flags.RD == flags
        assert response.edns == edns
        # Names in the answer point at the question's, so they take its case.
        assert [text.lower() for text in texts(response.answer)] == [
            "with-mx.example.org. 300 in mx 10 mx.with-mx.example.org."
        ]


def test_changes_to_the_zone_show_in_later_answers(responder):
    assert ask(responder, "new.example.org").rcode() == dns.rcode.NXDOMAIN
    responder.zone["new.example.org"] = ["MX 5 mx.new.example.org."]
    assert texts(ask(responder, "new.example.org").answer) == ["new.example.org. 300 IN MX 5 mx.new.example.org."]


def test_a_class_other_than_in_is_refused(responder):
    response = ask(responder, "with-mx.example.org", "TXT", rdclass="CH")
    assert response.rcode() == dns.rcode.REFUSED and response.answer == []


@pytest.mark.parametrize("rcode", ["SERVFAIL", "REFUSED"])
def test_chosen_names_get_a_chosen_response_code(rcode):
    with DnsResponder(ZONE, rcodes={"failing.example.org": rcode}) as responder:
        response = ask(responder, "failing.example.org")
        assert dns.rcode.to_text(response.rcode()) == rcode
        assert response.answer == []
        assert ask(responder, "with-mx.example.org").rcode() == dns.rcode.NOERROR


def test_truncated_names_are_answered_over_tcp():
    with DnsResponder(ZONE, truncated_names=["with-mx.example.org"]) as responder:
        over_udp = ask(responder, "with-mx.example.org")
        assert over_udp.flags & dns.flags.TC and over_udp.answer == []
        assert not ask(responder, "a-only.example.org", "A").flags & dns.flags.TC
        # dnspython's resolver goes over to TCP on TC=1, as email_validator's lookups do.
        answer = resolver_for(responder.port).resolve("with-mx.example.org", "MX", lifetime=2)
        assert [str(record) for record in answer] == ["10 mx.with-mx.example.org."]
        assert responder.tcp_queried() == [("with-mx.example.org", "MX")]
        stats = responder.stats()
        assert stats.tcp_questions == 1
        assert stats.by_pair[("with-mx.example.org", "MX")] == 3


def test_several_queries_on_one_tcp_connection():
    with DnsResponder(ZONE) as responder, socket.create_connection(("127.0.0.1", responder.port)) as connection:
        for name in ("with-mx.example.org", "missing.example.org"):
            dns.query.send_tcp(connection, query(name), None)
            response, _ = dns.query.receive_tcp(connection, time.time() + ANSWER_WAIT)
            assert response.question[0].name.to_text(omit_final_dot=True) == name
        assert len(responder.tcp_queried()) == 2


def test_the_first_query_of_a_chosen_share_of_pairs_is_lost():
    names = [f"d{n}.example.org" for n in range(MANY)]
    with DnsResponder({}, first_query_loss=0.25, seed=3) as responder:
        lost = {name for name in names if responder.loses_first(name, "MX")}
        assert 0.15 * MANY < len(lost) < 0.35 * MANY
        first = ask_all(responder.port, [query(name) for name in names], wait=ANSWER_WAIT)
        assert {name for name, response in zip(names, first, strict=True) if response is None} == lost
        # The second query of every pair is answered, and so is another type of a lost name.
        again = ask_all(responder.port, [query(name) for name in names], wait=ANSWER_WAIT)
        assert None not in again
        assert responder.stats().dropped == {LOST: len(lost)}
        # take_stats starts counting afresh: each pair's next query is its first again.
        responder.take_stats()
        third = ask_all(responder.port, [query(name) for name in names], wait=ANSWER_WAIT)
        assert sum(response is None for response in third) == len(lost)


def test_lost_attempts_and_the_seed_choose_what_is_lost():
    names = [f"d{n}.example.org" for n in range(MANY)]
    with DnsResponder({}, first_query_loss=0.1, lost_attempts=2, seed=5) as responder:
        lost = [name for name in names if responder.loses_first(name, dns.rdatatype.MX)]
        for expect_answer in (False, False, True):
            responses = ask_all(responder.port, [query(name) for name in lost], wait=ANSWER_WAIT)
            assert all((response is not None) == expect_answer for response in responses)
        with DnsResponder({}, first_query_loss=0.1, seed=5) as same_seed:
            assert [name for name in names if same_seed.loses_first(name, "MX")] == lost
        with DnsResponder({}, first_query_loss=0.1, seed=6) as other_seed:
            assert [name for name in names if other_seed.loses_first(name, "MX")] != lost


def test_random_loss_loses_about_its_share_of_every_query():
    with DnsResponder({}, random_loss=0.3) as responder:
        responses = ask_all(responder.port, [query("same.example.org") for _ in range(MANY)], wait=ANSWER_WAIT)
        unanswered = sum(response is None for response in responses)
        assert 0.2 * MANY < unanswered < 0.4 * MANY
        assert responder.stats().dropped == {LOST: unanswered}


def test_answers_wait_for_their_latency():
    with DnsResponder(ZONE, latency=0.2, delays={"a-only.example.org": 0.4}) as responder:
        for name, latency in [("with-mx.example.org", 0.2), ("a-only.example.org", 0.4)]:
            started = time.monotonic()
            assert ask(responder, name) is not None
            assert time.monotonic() - started >= latency
        assert responder.stats().peak_waiting == 1


def test_queries_beyond_the_slots_are_dropped():
    names = [f"d{n}.example.org" for n in range(20)]
    with DnsResponder({}, latency=0.3, max_outstanding=5) as responder:
        responses = ask_all(responder.port, [query(name) for name in names], wait=1.0)
        assert sum(response is not None for response in responses) == 5
        stats = responder.stats()
        assert stats.dropped == {SLOTS: 15} and stats.peak_waiting == 5
        # Slots that were freed serve new queries.
        assert ask(responder, "after.example.org") is not None


def test_a_client_beyond_its_rate_is_dropped_and_others_keep_theirs():
    names = [f"d{n}.example.org" for n in range(30)]
    with DnsResponder({}, rate_limit=10) as responder:
        responses = ask_all(responder.port, [query(name) for name in names], wait=ANSWER_WAIT)
        assert sum(response is not None for response in responses) == 10
        assert responder.stats().dropped == {RATE: 20}
        # Another source address has a budget of its own (127.0.0.0/8 is all loopback).
        other = ask_all(responder.port, [query(name) for name in names[:5]], wait=ANSWER_WAIT, source="127.0.0.2")
        assert None not in other
        # The budget comes back in the next second.
        time.sleep(1.0)
        assert None not in ask_all(responder.port, [query(name) for name in names[:10]], wait=ANSWER_WAIT)


def test_silent_names_and_stopping_and_resuming_mid_run():
    with DnsResponder(ZONE, silent_names=["a-only.example.org"]) as responder:
        assert ask(responder, "a-only.example.org") is None
        assert ask(responder, "with-mx.example.org") is not None
        responder.stop_answering()
        assert ask(responder, "with-mx.example.org") is None
        responder.resume_answering()
        assert ask(responder, "with-mx.example.org") is not None
        assert responder.stats().dropped == {SILENT: 2}
        assert len(responder.queried()) == 4


def test_silent_after_a_number_of_questions_until_resumed():
    with DnsResponder(ZONE, silent_after=3) as responder:
        responses = ask_all(responder.port, [query("with-mx.example.org") for _ in range(6)], wait=ANSWER_WAIT)
        assert [response is not None for response in responses] == [True] * 3 + [False] * 3
        responder.resume_answering()
        assert ask(responder, "with-mx.example.org") is not None


def test_counts_and_take_stats(responder):
    ask_all(responder.port, [query("with-mx.example.org"), query("with-mx.example.org", "A")], wait=ANSWER_WAIT)
    ask(responder, "with-mx.example.org")
    assert responder.queried() == [("with-mx.example.org", t) for t in ("MX", "A", "MX")]
    assert responder.counts() == {("with-mx.example.org", "MX"): 2, ("with-mx.example.org", "A"): 1}
    stats = responder.take_stats()
    assert (stats.questions, stats.pairs, stats.datagrams, stats.answered, stats.ignored) == (3, 2, 3, 3, 0)
    assert responder.queried() == [] and responder.stats().questions == 0


def bad_datagrams():
    good = query("with-mx.example.org").to_wire()
    response = dns.message.make_response(query("with-mx.example.org")).to_wire()
    two_questions = bytearray(good)
    two_questions[5] = 2
    pointer_loop = good[:12] + b"\xc0\x0c" + good[-4:]
    non_ascii = good[:12] + b"\x03\xff\xfe\xfd\x00" + good[-4:]
    long_label = good[:12] + b"\x3f" + b"a" * 10
    dotted_label = good[:12] + b"\x03a.b\x00" + good[-4:]
    return {
        "empty": b"",
        "one byte": b"\x00",
        "header only": good[:12],
        "bytes after the question": good + b"\x00",
        "truncated question": good[:-3],
        "a response": response,
        "two questions": bytes(two_questions),
        "pointer loop": pointer_loop,
        "non-ascii label": non_ascii,
        "label past the end": long_label,
        "dot in a label": dotted_label,
        "another opcode": good[:2] + b"\x28\x00" + good[4:],
        "noise": bytes(range(256)) * 4,
        "an additional record that does not parse": good[:10] + b"\x00\x01" + good[12:] + b"\x00\x00\x29",
    }


@pytest.mark.parametrize("datagram", bad_datagrams().values(), ids=bad_datagrams().keys())
def test_no_datagram_stops_the_responder(responder, datagram):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.sendto(datagram, ("127.0.0.1", responder.port))
        client.settimeout(0.1)
        with pytest.raises(TimeoutError):
            client.recv(65535)
    assert ask(responder, "with-mx.example.org").rcode() == dns.rcode.NOERROR
    stats = responder.stats()
    assert stats.datagrams == 2 and stats.ignored == 1 and stats.answered == 1


def test_a_broken_tcp_connection_does_not_stop_the_responder(responder):
    for garbage in (b"\x00", b"\x00\x20abc", b"\x00\x05\xff\xff\xff\xff\xff"):
        with socket.create_connection(("127.0.0.1", responder.port)) as connection:
            connection.sendall(garbage)
    assert texts(resolver_for(responder.port).resolve("with-mx.example.org", "MX", tcp=True).response.answer) == [
        "with-mx.example.org. 300 IN MX 10 mx.with-mx.example.org."
    ]


def test_queries_from_many_threads_are_all_answered_and_counted(responder):
    resolver = resolver_for(responder.port)
    names = list(ZONE)
    failures = []

    def resolve_all():
        for name in names:
            try:
                resolver.resolve(name, "MX", lifetime=2)
            except dns.resolver.NoAnswer:
                pass
            except dns.exception.DNSException as error:
                failures.append(error)

    threads = [threading.Thread(target=resolve_all) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert responder.counts() == {(name, "MX"): 8 for name in names}


def test_loopback_only_stops_traffic_beyond_the_loopback_and_names_it():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        with pytest.raises(AssertionError, match="192.0.2.1"):
            with loopback_only():
                client.sendto(b"x", ("127.0.0.1", 9))
                # TEST-NET-1: never routed, and the guard stops it before it leaves.
                with pytest.raises(NonLoopbackTraffic):
                    client.sendto(b"x", ("192.0.2.1", 53))
        # Outside it, nothing is checked (the send itself may fail with no route).
        with contextlib.suppress(OSError):
            client.sendto(b"x", ("192.0.2.1", 53))


def test_responders_become_the_default_resolver_until_the_end():
    previous = dns.resolver.default_resolver
    with responders() as start:
        answering = start(ZONE)
        silent = start(ZONE, silent=True)
        # The last one started is the default.
        with pytest.raises(dns.exception.Timeout):
            dns.resolver.resolve("with-mx.example.org", "MX", lifetime=0.3)
        assert silent.queried() == [("with-mx.example.org", "MX")] and answering.queried() == []
    assert dns.resolver.default_resolver is previous
    # Every one is stopped.
    assert ask_all(answering.port, [query("with-mx.example.org")], wait=0.2) == [None]
