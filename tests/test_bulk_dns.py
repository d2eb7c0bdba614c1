"""Verdicts under the DNS users really have: the checker's results against a responder
that loses packets, has few query slots, limits a client's rate, answers with TTL 0 or
stops answering, and through real resolvers (unbound, dnsmasq) in front of it, are those
of single ``EmailAddress.validate`` calls against a clean responder.  Also: questions
per (name, type) pair, a dead first server, negative TTLs.

Every responder is on 127.0.0.1 (see ``dns_responder``).
"""

import random
import time

import pytest

from tolvane import Checker
from tolvane.bulk.checker import ADDRESSES_PER_WORKER
from tolvane.bulk.dns_engine import DnsEngine, DnsEngineFailed
from tolvane.email_address import EmailAddress

TIMEOUT = 2
DOMAINS = 150
WORKERS = 2


def kind_of(n):
    """The records of domain number ``n``: the ways deliverability can go, in turn."""
    kinds = [
        ["MX 10 mx.{name}."],
        ["MX 10 mx.{name}.", "MX 20 mx2.{name}."],
        ["A 93.184.216.34"],
        ["AAAA 2606:2800:220:1::1"],
        ["MX 0 ."],
        ['TXT "no mail here"'],
        ["A 93.184.216.34", 'TXT "v=spf1 -all"'],
        None,  # does not exist
    ]
    return kinds[n % len(kinds)]


def make_zone():
    zone = {}
    for n in range(DOMAINS):
        records = kind_of(n)
        if records is not None:
            name = f"d{n}.example.org"
            zone[name] = [record.format(name=name) for record in records]
    return zone


ZONE = make_zone()
ALL_DOMAINS = [f"d{n}.example.org" for n in range(DOMAINS)]


def addresses_for(count, seed=5):
    rng = random.Random(seed)
    return [f"user{n}@{rng.choice(ALL_DOMAINS)}" for n in range(count)] + ["not-an-address", "jane@localdomain"]


@pytest.fixture
def reference(dns_server):
    """``reference(addresses)``: each address's (valid, reason) from a single validate call
    against a clean responder (one call per domain: the reason names the domain only)."""
    clean = dns_server(ZONE)

    def verdicts(addresses):
        by_domain = {}
        for address in addresses:
            by_domain.setdefault(address.rpartition("@")[2], address)
        calls = {domain: EmailAddress.validate(address, TIMEOUT) for domain, address in by_domain.items()}
        return [calls[address.rpartition("@")[2]] for address in addresses]

    verdicts.responder = clean
    return verdicts


def run(addresses, server, **options):
    with Checker(timeout=TIMEOUT, nameservers=[server], **options) as checker:
        results = list(checker.check(addresses))
        return results, checker.dns_stats


def assert_same_verdicts(results, expected, addresses):
    assert [result.address for result in results] == addresses
    assert [result.status for result in results if result.status == "unknown"] == []
    assert [(result.valid, result.reason) for result in results] == expected


CONDITIONS = {
    "clean": {},
    "first-query-lost": {"first_query_loss": 0.3},
    "random-loss": {"random_loss": 0.05, "seed": 3},
    "few-slots": {"max_outstanding": 4, "latency": 0.02},
    "rate-limited": {"rate_limit": 150},
    "ttl-0": {"ttl": 0, "negative_ttl": 0},
}


@pytest.mark.parametrize("condition", list(CONDITIONS))
@pytest.mark.parametrize("workers", [1, WORKERS])
def test_verdicts_under_each_condition_are_those_against_a_clean_server(dns_server, reference, condition, workers):
    count = 600 if workers == 1 else WORKERS * ADDRESSES_PER_WORKER + 600
    addresses = addresses_for(count)
    expected = reference(addresses)
    asked_clean = len(reference.responder.counts())
    responder = dns_server(ZONE, **CONDITIONS[condition])

    results, stats = run(addresses, responder.address, workers=workers)

    assert_same_verdicts(results, expected, addresses)
    received = responder.stats()
    if condition != "ttl-0":
        # One question per pair for the run; what the responder got beyond that are
        # retransmissions (of lost or dropped packets).
        assert stats.lookups == asked_clean == len(received.by_pair)
        assert received.questions == stats.lookups + stats.retransmissions


def test_a_server_that_stops_answering_mid_run_leaves_unknown_only_what_it_did_not_answer(dns_server, reference):
    addresses = addresses_for(300)[:: len(ALL_DOMAINS) // 40 or 1]
    expected = reference(addresses)
    responder = dns_server(ZONE, silent_after=20)

    with Checker(timeout=STOPPED_TIMEOUT, nameservers=[responder.address], workers=1) as checker:
        results = list(checker.check(addresses))
        stats = checker.dns_stats

    assert [result.address for result in results] == addresses
    assert [result for result in results if result.status == "unknown"] and stats.timeouts
    for result, (valid, reason) in zip(results, expected, strict=True):
        if result.status != "unknown":
            assert (result.valid, result.reason) == (valid, reason)
        else:
            # Its verdict rests on a question that got no answer.
            assert result.reason.startswith("No answer in time to the DNS query for the ")


# A server silent from the start: every question's budget runs out about at once.
SILENT_QUESTIONS = 64
STOPPED_TIMEOUT = 0.5


def test_questions_to_a_silent_server_time_out_together(dns_server):
    responder = dns_server(ZONE, silent=True)
    addresses = [f"user@s{n}.example.org" for n in range(SILENT_QUESTIONS)]

    start = time.monotonic()
    with Checker(timeout=STOPPED_TIMEOUT, nameservers=[responder.address], workers=1) as checker:
        results = list(checker.check(addresses))
    elapsed = time.monotonic() - start

    assert {result.status for result in results} == {"unknown"}
    assert elapsed < 4 * STOPPED_TIMEOUT


@pytest.mark.parametrize("workers", [1, WORKERS])
def test_a_dead_first_server_is_failed_over(dns_server, reference, workers):
    count = 300 if workers == 1 else WORKERS * ADDRESSES_PER_WORKER + 300
    addresses = addresses_for(count)
    expected = reference(addresses)
    dead = dns_server(ZONE, silent=True)
    alive = dns_server(ZONE)

    with Checker(timeout=TIMEOUT, nameservers=[dead.address, alive.address], workers=workers) as checker:
        results = list(checker.check(addresses))
        stats = checker.dns_stats

    assert_same_verdicts(results, expected, addresses)
    assert {server.server: server.answers for server in stats.servers}[dead.address] == 0


def test_through_unbound(dns_server, reference, unbound):
    addresses = addresses_for(WORKERS * ADDRESSES_PER_WORKER + 600)
    expected = reference(addresses)
    responder = dns_server(ZONE)

    results, stats = run(addresses, unbound(responder.port).address, workers=WORKERS)

    assert_same_verdicts(results, expected, addresses)
    assert stats.lookups == len(reference.responder.counts())


def test_through_unbound_limiting_each_client(dns_server, reference, unbound):
    addresses = addresses_for(600)
    expected = reference(addresses)
    responder = dns_server(ZONE)

    results, stats = run(addresses, unbound(responder.port, ip_ratelimit=100).address, workers=1)

    assert_same_verdicts(results, expected, addresses)


def test_through_dnsmasq_at_its_defaults(dns_server, reference, dnsmasq):
    addresses = addresses_for(WORKERS * ADDRESSES_PER_WORKER + 600)
    expected = reference(addresses)
    responder = dns_server(ZONE, latency=0.02)

    results, stats = run(addresses, dnsmasq(responder.port).address, workers=WORKERS)

    assert_same_verdicts(results, expected, addresses)


def test_an_answer_with_ttl_0_serves_every_address_that_waited_for_it(dns_server):
    # TTL 0 arrives already expired: it still answers the addresses waiting for it, and
    # later ones ask again, without a loop of questions.
    responder = dns_server({"t0.example.org": ["MX 10 mx.t0.example.org."]}, ttl=0, negative_ttl=0)

    def source():
        yield from (f"user{n}@t0.example.org" for n in range(50))
        time.sleep(0.3)
        yield from (f"later{n}@t0.example.org" for n in range(50))

    start = time.monotonic()
    results, stats = run(source(), responder.address, workers=1)

    assert time.monotonic() - start < TIMEOUT
    assert {result.status for result in results} == {"valid"} and len(results) == 100
    assert 1 <= responder.counts()[("t0.example.org", "MX")] <= 3


@pytest.mark.parametrize("negative_ttl, questions", [(1, 2), (300, 1)])
def test_does_not_exist_is_kept_for_its_negative_ttl(dns_server, negative_ttl, questions):
    responder = dns_server({"other.example.org": ["MX 10 mx.other.example.org."]}, negative_ttl=negative_ttl)

    def source():
        yield from (f"user{n}@missing.example.org" for n in range(10))
        time.sleep(1.5)
        yield from (f"later{n}@missing.example.org" for n in range(10))

    results, _ = run(source(), responder.address, workers=1)

    assert {result.reason for result in results} == {"The domain name missing.example.org does not exist"}
    assert responder.counts() == {("missing.example.org", "MX"): questions}


def test_a_fault_of_the_engine_ends_the_run_with_it_not_with_verdicts(dns_server, monkeypatch):
    def broken(self, send, wire, *, from_tcp):
        raise RuntimeError("broken reading")

    monkeypatch.setattr(DnsEngine, "_on_response", broken)
    responder = dns_server(ZONE)
    results = []
    with Checker(timeout=TIMEOUT, nameservers=[responder.address]) as checker:
        with pytest.raises(DnsEngineFailed, match="^the DNS engine stopped on a fault: RuntimeError: broken reading$"):
            results.extend(checker.check(addresses_for(200)))
    assert [result for result in results if result.status == "unknown"] == []
