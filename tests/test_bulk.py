"""Checking many addresses: verdicts, DNS questions, order, streaming, workers.

Every query goes to a responder on 127.0.0.1 (see ``dns_responder``); worker
processes get its address from dnspython's default resolver, which the fixture sets.
"""

import itertools
import os
import random
import signal
import threading
import time

import dns.resolver
import pytest

from dns_responder import DELIVERABILITY_ZONE
from support import run_python
from tolvane import Checker, Result, check_many, dns_cache
from tolvane.email_address import EmailAddress

TIMEOUT = 1

ZONE = {
    **DELIVERABILITY_ZONE,
    "silent.example.org": ["MX 10 mx.silent.example.org."],
    "failing.example.org": ["MX 10 mx.failing.example.org."],
}
SILENT = ["silent.example.org"]
FAILING = {"failing.example.org": "SERVFAIL"}

# (domain, the status its addresses get)
DOMAIN_STATUSES = [
    ("with-mx.example.org", "valid"),
    ("a-only.example.org", "valid"),
    ("aaaa-only.example.org", "valid"),
    ("null-mx.example.org", "invalid"),
    ("txt-only.example.org", "invalid"),
    ("private-a.example.org", "invalid"),
    ("spf-reject.example.org", "invalid"),
    ("missing.example.org", "invalid"),
    ("silent.example.org", "unknown"),
    ("failing.example.org", "unknown"),
]
SYNTAX_ERRORS = ["not-an-address", "jane@@with-mx.example.org", "jane@localdomain", ".jane@with-mx.example.org"]


@pytest.fixture
def responder(dns_server):
    return dns_server(ZONE, silent_names=SILENT, rcodes=FAILING)


def addresses_of(domains, per_domain, seed=1):
    addresses = [f"user{n}@{domain}" for domain in domains for n in range(per_domain)]
    random.Random(seed).shuffle(addresses)
    return addresses


@pytest.mark.parametrize("workers", [1, 3])
def test_verdicts_are_those_of_single_validate_calls(responder, workers):
    addresses = addresses_of([domain for domain, _ in DOMAIN_STATUSES], 3) + SYNTAX_ERRORS
    # One silent address is enough to show what validate says about them all.
    reference = {}
    for address in addresses:
        domain = address.rpartition("@")[2]
        if domain in SILENT and domain in {a.rpartition("@")[2] for a in reference}:
            continue
        reference[address] = EmailAddress.validate(address, TIMEOUT)
    statuses = dict(DOMAIN_STATUSES)

    results = list(check_many(addresses, timeout=TIMEOUT, workers=workers))

    assert [result.address for result in results] == addresses
    for result in results:
        domain = result.address.rpartition("@")[2]
        expected = statuses.get(domain, "invalid") if result.address not in SYNTAX_ERRORS else "invalid"
        assert result.status == expected, result
        if expected == "unknown":
            assert reference.get(result.address, (True, "Valid")) == (True, "Valid")
            assert domain in result.reason and "MX records" in result.reason
        else:
            assert (result.valid, result.reason) == reference[result.address]


@pytest.mark.parametrize("workers", [1, 3])
def test_each_question_is_asked_once_per_run(responder, workers):
    domains = [f"d{n}.example.org" for n in range(40)]
    zone = {domain: [f"MX 10 mx.{domain}."] if n % 3 else ["A 93.184.216.34"] for n, domain in enumerate(domains)}
    responder.zone.update(zone)

    results = list(check_many(addresses_of(domains + ["missing.example.org"], 5), workers=workers))

    assert {result.status for result in results} == {"valid", "invalid"}
    expected = {(domain, "MX"): 1 for domain in domains + ["missing.example.org"]}
    expected.update({(domain, kind): 1 for n, domain in enumerate(domains) if not n % 3 for kind in ("A", "TXT")})
    assert responder.counts() == expected


def test_a_hot_domain_is_spread_over_the_workers(responder):
    others = [f"d{n}.example.org" for n in range(50)]
    responder.zone.update({domain: [f"MX 10 mx.{domain}."] for domain in others})
    addresses = addresses_of(["with-mx.example.org"], 300) + addresses_of(others, 2)
    random.Random(2).shuffle(addresses)

    with Checker(workers=3) as checker:
        results = list(checker.check(addresses))
        stats = checker.worker_stats

    assert all(result.valid for result in results)
    loads = [record.addresses for record in stats]
    assert sum(loads) == len(addresses) and max(loads) - min(loads) <= 1
    counts = responder.counts()
    assert 1 < counts.pop(("with-mx.example.org", "MX")) <= 3
    assert set(counts.values()) == {1}
    assert sum(record.dns_lookups for record in stats) == checker.dns_lookups == len(responder.queried())


def test_a_dead_domain_costs_one_time_out(responder):
    addresses = addresses_of(SILENT, 30)

    start = time.monotonic()
    results = list(check_many(addresses, timeout=TIMEOUT, workers=1))
    elapsed = time.monotonic() - start

    assert {result.status for result in results} == {"unknown"}
    assert {result.reason for result in results} == {
        "No answer in time to the DNS query for the MX records of silent.example.org"
    }
    assert elapsed < TIMEOUT + 1.5
    assert responder.counts() == {("silent.example.org", "MX"): 1}


@pytest.mark.parametrize("workers, window", [(1, 7), (3, 7), (3, None)])
def test_results_keep_input_order_across_workers(dns_server, workers, window):
    domains = [f"d{n}.example.org" for n in range(30)]
    slow = domains[::4]
    responder = dns_server(
        {domain: [f"MX 10 mx.{domain}."] for domain in domains}, delays={domain: 0.3 for domain in slow}
    )
    addresses = addresses_of(domains, 10) + SYNTAX_ERRORS * 5
    random.Random(3).shuffle(addresses)

    results = list(check_many(addresses, workers=workers, window=window))

    assert [result.address for result in results] == addresses
    assert [result.valid for result in results] == [address not in SYNTAX_ERRORS for address in addresses]
    assert set(responder.counts().values()) == {1}


class CountingSource:
    """Addresses without end, counting how many were taken."""

    def __init__(self):
        self.taken = 0

    def __iter__(self):
        for n in itertools.count():
            self.taken += 1
            yield f"user{n}@localdomain"


@pytest.mark.parametrize("workers", [1, 2])
def test_input_is_read_as_results_are_taken(responder, workers):
    source = CountingSource()

    results = check_many(source, workers=workers, window=100)
    first = list(itertools.islice(results, 5))
    taken_at_first = source.taken
    more = list(itertools.islice(results, 500))
    results.close()

    assert [result.address for result in first + more] == [f"user{n}@localdomain" for n in range(505)]
    assert {result.status for result in first + more} == {"invalid"}
    # A window and the chunk read ahead: never the whole (endless) input.
    assert taken_at_first <= 300
    assert source.taken <= 505 + 300


def test_first_results_come_before_the_last_line_is_read(responder):
    lines = 20_000
    taken = []

    def source():
        for n in range(lines):
            taken.append(n)
            yield f"user{n}@with-mx.example.org"

    with Checker(workers=1, window=500) as checker:
        results = checker.check(source())
        first = next(results)
        taken_then = len(taken)
        rest = list(results)

    assert first == Result("user0@with-mx.example.org", "valid", "Valid")
    assert taken_then < lines / 10
    assert len(rest) == lines - 1
    assert responder.counts() == {("with-mx.example.org", "MX"): 1}


def test_busy_checking_does_not_turn_answers_into_time_outs(dns_server):
    # Answers come late, well inside the time-out, while this process's checking thread
    # is busy with syntax work for thousands of addresses.
    domains = [f"d{n}.example.org" for n in range(200)]
    dns_server({domain: [f"MX 10 mx.{domain}."] for domain in domains}, delays={domain: 0.4 for domain in domains})
    addresses = addresses_of(domains, 40)

    results = list(check_many(addresses, timeout=TIMEOUT, workers=1))

    assert {result.status for result in results} == {"valid"}


def test_a_checker_keeps_its_answers_between_checks(responder):
    addresses = addresses_of(["with-mx.example.org", "a-only.example.org", "missing.example.org"], 5)

    with Checker(workers=1) as checker:
        first = list(checker.check(addresses))
        asked = responder.queried()
        second = list(checker.check(addresses))
        stats = checker.worker_stats

    assert first == second
    assert responder.queried() == asked
    assert len(stats) == 1 and stats[0].pid == os.getpid()
    assert stats[0].addresses == 2 * len(addresses)
    assert stats[0].dns_lookups == len(asked) == 5


def test_a_checker_is_usable_after_a_check_is_abandoned(responder):
    addresses = addresses_of(["with-mx.example.org"], 5000)

    with Checker(workers=2, window=1000) as checker:
        batches = checker.check_batches(addresses)
        next(batches)
        batches.close()
        again = list(checker.check(addresses[:10]))

    assert [result.status for result in again] == ["valid"] * 10


def test_a_worker_that_dies_stops_the_check_with_an_error(responder):
    addresses = ["jane@with-mx.example.org"] + addresses_of(SILENT, 10) + addresses_of(["with-mx.example.org"], 10)

    with Checker(workers=2, timeout=30) as checker:
        # The silent domain holds the first chunk back: a worker is killed meanwhile.
        killer = threading.Timer(1.0, lambda: os.kill(checker.worker_stats[0].pid, signal.SIGKILL))
        killer.start()
        with pytest.raises(RuntimeError, match=r"worker process \d+ stopped unexpectedly \(exit code -9\)"):
            list(checker.check_batches(addresses))
        killer.join()


def test_this_process_keeps_its_default_resolver(responder):
    before = dns.resolver.get_default_resolver()
    during = []

    for _ in check_many(["jane@with-mx.example.org"], workers=1):
        during.append(dns.resolver.get_default_resolver())

    assert isinstance(during[0], dns_cache.RunResolver)
    assert dns.resolver.get_default_resolver() is before


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"timeout": 0}, ValueError, "timeout must be positive, got 0"),
        ({"timeout": "2"}, TypeError, "timeout must be a number or None, got str"),
        ({"workers": 0}, ValueError, "workers must be positive, got 0"),
        ({"workers": 2.0}, TypeError, "workers must be an int or None, got float"),
        ({"window": True}, TypeError, "window must be an int or None, got bool"),
        ({"nameservers": ["dns.example.org"]}, ValueError, "not an IP address: 'dns.example.org'"),
        ({"nameservers": []}, ValueError, "nameservers is empty"),
    ],
)
def test_bad_options_are_refused_at_once(options, error, message):
    with pytest.raises(error, match=message):
        check_many([], **options)


@pytest.mark.parametrize("item", [None, b"jane@with-mx.example.org", 42])
def test_addresses_must_be_str(responder, item):
    with pytest.raises(TypeError, match=f"addresses must be str, got {type(item).__name__}"):
        list(check_many(["jane@with-mx.example.org", item], workers=1))


def test_given_nameservers_are_asked_instead_of_the_default(dns_server):
    answering = dns_server(ZONE)
    dns_server(ZONE, silent=True)  # now the default

    results = list(
        check_many(
            ["jane@with-mx.example.org"], timeout=TIMEOUT, workers=2, nameservers=[f"127.0.0.1:{answering.port}"]
        )
    )

    assert results == [Result("jane@with-mx.example.org", "valid", "Valid")]
    assert answering.counts() == {("with-mx.example.org", "MX"): 1}


@pytest.mark.parametrize("status, valid", [("valid", True), ("invalid", False), ("unknown", False)])
def test_result_is_valid_only_when_checked_valid(status, valid):
    assert Result("jane@example.org", status, "reason").valid is valid


def test_importing_the_package_leaves_the_module_alone():
    completed = run_python("""
        import sys
        import tolvane
        print("tolvane.email_address" in sys.modules, "tolvane.bulk" in sys.modules)
        print(tolvane.check_many.__module__, "check_many" in dir(tolvane))
        try:
            tolvane.missing
        except AttributeError as error:
            print(error)
    """).check()

    assert completed.stdout.splitlines() == [
        "False False",
        "tolvane.bulk True",
        "module 'tolvane' has no attribute 'missing'",
    ]
