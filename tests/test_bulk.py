"""Checking many addresses: verdicts, DNS questions, order, streaming, options.

Every query goes to a responder on 127.0.0.1 (see ``dns_responder``); the checker asks
the servers of dnspython's default resolver, which the fixture points at it.  Worker
processes start only for input that has work for them, so the runs meant to use them
check at least ``ADDRESSES_PER_WORKER`` addresses per worker.
"""

import itertools
import math
import os
import random
import threading
import time

import pytest

from dns_responder import DELIVERABILITY_ZONE
from support import run_python
from tolvane import Checker, Result, check_many
from tolvane.bulk import MAX_TIMEOUT, MIN_TIMEOUT, check_timeout
from tolvane.bulk import checker as checker_module
from tolvane.bulk.checker import ADDRESSES_PER_WORKER, FIRST_CHUNK_SIZE
from tolvane.bulk.lane import Lane
from tolvane.email_address import EmailAddress

TIMEOUT = 1
# A window to start from that the lanes check many times over in two time-outs, and more
# input than that after a silent domain.
SMALL_WINDOW = 500
GROWN_WINDOW_INPUT = 20 * SMALL_WINDOW
# Questions left waiting to be asked ahead, of more domains than that.
PREFETCHES_KEPT = 10
DISTINCT_DOMAINS = 500

ZONE = {
    **DELIVERABILITY_ZONE,
    "silent.example.org": ["MX 10 mx.silent.example.org."],
    "failing.example.org": ["MX 10 mx.failing.example.org."],
    "xn--bcher-kva.example.org": ["MX 10 mx.xn--bcher-kva.example.org."],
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
UNKNOWN_REASONS = {
    "silent.example.org": "No answer in time to the DNS query for the MX records of silent.example.org",
    "failing.example.org": "No DNS server answered the query for the MX records of failing.example.org",
}


@pytest.fixture
def responder(dns_server):
    return dns_server(ZONE, silent_names=SILENT, rcodes=FAILING)


def addresses_of(domains, per_domain, seed=1):
    addresses = [f"user{n}@{domain}" for domain in domains for n in range(per_domain)]
    random.Random(seed).shuffle(addresses)
    return addresses


def per_domain_for(workers, domains):
    """Addresses per domain so that ``workers`` worker processes all start."""
    return 1 if workers == 1 else math.ceil(workers * ADDRESSES_PER_WORKER / domains)


def checked_in(checker):
    """The processes that checked addresses: "this" or the number of worker processes."""
    pids = {record.pid for record in checker.worker_stats}
    return "this" if pids == {os.getpid()} else len(pids - {os.getpid()})


def reference_verdicts(addresses):
    """What single validate calls say, one call per distinct address shape: the silent
    domain's time-out is paid once."""
    verdicts = {}
    for address in dict.fromkeys(address.split("@", 1)[-1] for address in addresses):
        sample = next(a for a in addresses if a.split("@", 1)[-1] == address)
        verdicts[address] = EmailAddress.validate(sample, TIMEOUT)
    return verdicts


@pytest.mark.parametrize("workers", [1, 3])
def test_verdicts_are_those_of_single_validate_calls(responder, workers):
    domains = [domain for domain, _ in DOMAIN_STATUSES]
    addresses = addresses_of(domains, per_domain_for(workers, len(domains))) + SYNTAX_ERRORS
    statuses = dict(DOMAIN_STATUSES)

    with Checker(timeout=TIMEOUT, workers=workers) as checker:
        results = list(checker.check(addresses))
        used = checked_in(checker)

    assert used == ("this" if workers == 1 else workers)
    assert [result.address for result in results] == addresses
    for result in results:
        domain = result.address.rpartition("@")[2]
        if result.address in SYNTAX_ERRORS:
            assert (result.valid, result.reason) == EmailAddress.validate(result.address, TIMEOUT)
        elif statuses[domain] == "unknown":
            assert (result.status, result.reason) == ("unknown", UNKNOWN_REASONS[domain])
        else:
            assert result.status == statuses[domain], result
    # Against answers that are all in (no time-out to wait for), single calls agree.
    answered = [result for result in results if result.status != "unknown" and result.address not in SYNTAX_ERRORS]
    for result in answered[:: max(1, len(answered) // 50)]:
        assert (result.valid, result.reason) == EmailAddress.validate(result.address, TIMEOUT)


@pytest.mark.parametrize("workers", [1, 3])
def test_each_question_is_asked_once_per_run(responder, workers):
    domains = [f"d{n}.example.org" for n in range(40)]
    zone = {domain: [f"MX 10 mx.{domain}."] if n % 3 else ["A 93.184.216.34"] for n, domain in enumerate(domains)}
    responder.zone.update(zone)
    every = domains + ["missing.example.org"]

    with Checker(workers=workers) as checker:
        results = list(checker.check(addresses_of(every, per_domain_for(workers, len(every)))))
        stats = checker.dns_stats

    assert {result.status for result in results} == {"valid", "invalid"}
    expected = {(domain, "MX"): 1 for domain in every}
    expected.update({(domain, kind): 1 for n, domain in enumerate(domains) if not n % 3 for kind in ("A", "TXT")})
    assert set(responder.counts()) == set(expected)
    assert stats.lookups == len(expected)
    assert sum(responder.counts().values()) == stats.lookups + stats.retransmissions


def test_a_hot_domain_is_spread_over_the_workers(responder):
    others = [f"d{n}.example.org" for n in range(50)]
    responder.zone.update({domain: [f"MX 10 mx.{domain}."] for domain in others})
    addresses = addresses_of(["with-mx.example.org"], 3 * ADDRESSES_PER_WORKER) + addresses_of(others, 20)
    random.Random(2).shuffle(addresses)

    with Checker(workers=3) as checker:
        results = list(checker.check(addresses))
        stats = checker.worker_stats
        dns = checker.dns_stats

    assert all(result.valid for result in results)
    loads = [record.addresses for record in stats if record.pid != os.getpid()]
    assert len(loads) == 3 and min(loads) > len(addresses) / 6
    # One question per pair, whichever workers asked the engine about it (a packet
    # lost in a busy moment is sent again: a retransmission, counted apart).
    assert dns.lookups == len(responder.counts()) == len(others) + 1
    assert sum(responder.counts().values()) == dns.lookups + dns.retransmissions
    assert sum(record.dns_questions for record in stats) > dns.lookups


def test_a_dead_domain_costs_one_question_and_one_time_out(responder):
    addresses = addresses_of(SILENT, 30)

    start = time.monotonic()
    with Checker(timeout=TIMEOUT, workers=1) as checker:
        results = list(checker.check(addresses))
        stats = checker.dns_stats
    elapsed = time.monotonic() - start

    assert {(result.status, result.reason) for result in results} == {("unknown", UNKNOWN_REASONS[SILENT[0]])}
    assert TIMEOUT <= elapsed < TIMEOUT + 0.5
    assert (stats.lookups, stats.timeouts) == (1, 1)
    assert set(responder.counts()) == {("silent.example.org", "MX")}


@pytest.mark.parametrize("workers, window", [(1, 7), (3, 7), (3, None)])
def test_results_keep_input_order_across_workers(dns_server, workers, window):
    domains = [f"d{n}.example.org" for n in range(30)]
    slow = domains[::4]
    responder = dns_server(
        {domain: [f"MX 10 mx.{domain}."] for domain in domains}, delays={domain: 0.3 for domain in slow}
    )
    per_domain = 10 if window else per_domain_for(workers, len(domains))
    addresses = addresses_of(domains, per_domain) + SYNTAX_ERRORS * 5
    random.Random(3).shuffle(addresses)

    with Checker(workers=workers, window=window) as checker:
        results = list(checker.check(addresses))
        stats = checker.dns_stats

    assert [result.address for result in results] == addresses
    assert [result.valid for result in results] == [address not in SYNTAX_ERRORS for address in addresses]
    # Slow answers may be sent for again: retransmissions, counted apart.
    assert stats.lookups == len(responder.counts()) == len(domains)
    assert sum(responder.counts().values()) == stats.lookups + stats.retransmissions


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
    time.sleep(0.2)
    taken_at_first = source.taken
    more = list(itertools.islice(results, 500))
    results.close()

    assert [result.address for result in first + more] == [f"user{n}@localdomain" for n in range(505)]
    assert {result.status for result in first + more} == {"invalid"}
    # The window, and the batch of results being handed back: never the whole input.
    assert taken_at_first <= 2 * 100 + 1
    assert source.taken <= 505 + 2 * 100 + 1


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

    assert first == Result("user0@with-mx.example.org", "valid", "Valid", "user0@with-mx.example.org")
    assert taken_then < lines / 10
    assert len(rest) == lines - 1
    assert responder.counts() == {("with-mx.example.org", "MX"): 1}


@pytest.mark.parametrize("window", [1, None])
def test_results_are_handed_on_while_the_input_waits(responder, window):
    # A generator that pauses after some addresses (as a pipe that stays open does):
    # their results come during the pause.
    paused = threading.Event()
    resume = threading.Event()

    def source():
        yield from ["jane@with-mx.example.org", "not-an-address", "john@a-only.example.org"]
        paused.set()
        resume.wait(10)
        yield "jim@with-mx.example.org"

    results = check_many(source(), workers=1, window=window)
    during = [next(results) for _ in range(3)]
    was_paused = not resume.is_set()
    resume.set()
    after = list(results)

    assert was_paused and paused.is_set()
    assert [result.status for result in during] == ["valid", "invalid", "valid"]
    assert after == [Result("jim@with-mx.example.org", "valid", "Valid", "jim@with-mx.example.org")]


def test_a_slow_domain_holds_back_only_what_follows_it(dns_server):
    # Results before a slow answer are handed on at once, also within one chunk.
    dns_server(
        {"fast.example.org": ["MX 10 mx.fast.example.org."], "slow.example.org": ["MX 10 mx.slow.example.org."]},
        delays={"slow.example.org": 1.0},
    )
    addresses = ["a@fast.example.org", "b@fast.example.org", "c@slow.example.org", "d@fast.example.org"]

    start = time.monotonic()
    seen = []
    for result in check_many(addresses, workers=1):
        seen.append((result.address, time.monotonic() - start))

    assert [address for address, _ in seen] == addresses
    assert seen[1][1] < 0.7 <= seen[2][1]


def test_busy_checking_does_not_turn_answers_into_time_outs(dns_server):
    # Answers come late, well inside the time-out, while the checking thread is busy
    # with syntax work for thousands of addresses.
    domains = [f"d{n}.example.org" for n in range(200)]
    dns_server({domain: [f"MX 10 mx.{domain}."] for domain in domains}, delays={domain: 0.2 for domain in domains})
    addresses = addresses_of(domains, 40)

    results = list(check_many(addresses, timeout=TIMEOUT, workers=1))

    assert {result.status for result in results} == {"valid"}


def test_a_domains_first_question_is_asked_when_its_address_is_read(responder, monkeypatch):
    # The lane is held before it checks anything: the silent domain's time-out runs
    # while the lane works through the addresses before it, not after.
    held_for = 5 * TIMEOUT
    release = threading.Event()
    asked_while_held = []
    check_part = Lane._check_part

    def held(lane, part_id, addresses):
        release.wait(held_for)
        check_part(lane, part_id, addresses)

    def watch():
        deadline = time.monotonic() + held_for
        while time.monotonic() < deadline and ("silent.example.org", "MX") not in responder.queried():
            time.sleep(0.01)
        asked_while_held.append(("silent.example.org", "MX") in responder.queried())
        release.set()

    monkeypatch.setattr(Lane, "_check_part", held)
    addresses = ["jane@with-mx.example.org"] * FIRST_CHUNK_SIZE + ["jim@silent.example.org"]
    watcher = threading.Thread(target=watch)
    watcher.start()
    with Checker(workers=1, timeout=TIMEOUT) as checker:
        results = list(checker.check(addresses))
        stats = checker.dns_stats
    watcher.join()

    assert asked_while_held == [True]
    assert [result.status for result in results] == ["valid"] * FIRST_CHUNK_SIZE + ["unknown"]
    # Asked ahead and by the lane: one question on the wire.
    assert (stats.lookups, stats.timeouts) == (2, 1)


def test_questions_waiting_to_be_asked_ahead_are_bounded(responder, monkeypatch):
    # An engine that never has room for them (as when the lanes keep it busy): the
    # waiting ones are dropped, oldest first, and nothing of theirs is kept.
    monkeypatch.setattr(checker_module, "PREFETCH_BELOW", 0)
    monkeypatch.setattr(checker_module, "PREFETCHES_IN_ENGINE", 0)
    monkeypatch.setattr(checker_module, "PREFETCHES_WAITING", PREFETCHES_KEPT)
    release = threading.Event()
    check_part = Lane._check_part

    def held(lane, part_id, addresses):
        release.wait(5 * TIMEOUT)
        check_part(lane, part_id, addresses)

    monkeypatch.setattr(Lane, "_check_part", held)
    addresses = [f"jane@d{n}.example.org" for n in range(DISTINCT_DOMAINS)]

    with Checker(workers=1, timeout=TIMEOUT) as checker:
        results = checker.check(addresses)
        waiter = threading.Thread(target=lambda: results.__next__())
        waiter.start()
        deadline = time.monotonic() + 5 * TIMEOUT
        while not checker._runs and time.monotonic() < deadline:
            time.sleep(0.01)
        (run,) = checker._runs
        while run._window.addresses < DISTINCT_DOMAINS and time.monotonic() < deadline:
            time.sleep(0.01)
        waiting, asking = len(run._prefetches), len(run._asking)
        release.set()
        waiter.join()
        rest = list(results)

    assert (waiting, asking) == (PREFETCHES_KEPT, PREFETCHES_KEPT)
    assert len(rest) == DISTINCT_DOMAINS - 1


def test_the_window_grows_to_what_is_checked_in_two_time_outs(responder, monkeypatch):
    # A silent domain first: its result, the first of all, comes after its time-out;
    # meanwhile the reader reads on past the window the run started with.
    monkeypatch.setattr(checker_module, "DEFAULT_WINDOW", SMALL_WINDOW)
    read = []

    def source():
        yield "jim@silent.example.org"
        for n in range(GROWN_WINDOW_INPUT):
            read.append(n)
            yield f"user{n}@with-mx.example.org"

    with Checker(workers=1, timeout=TIMEOUT) as checker:
        results = checker.check(source())
        first = next(results)
        read_before_first = len(read)
        rest = list(results)

    assert first.status == "unknown" and len(rest) == GROWN_WINDOW_INPUT
    assert read_before_first > 2 * SMALL_WINDOW


def test_a_window_given_stays_as_given(responder):
    read = []

    def source():
        yield "jim@silent.example.org"
        for n in range(GROWN_WINDOW_INPUT):
            read.append(n)
            yield f"user{n}@with-mx.example.org"

    with Checker(workers=1, timeout=TIMEOUT, window=SMALL_WINDOW) as checker:
        batches = checker.check_batches(source())
        first_batch = next(batches)
        read_before_first = len(read)
        list(batches)

    # The first batch handed back makes room for as many more: no further.
    assert read_before_first <= SMALL_WINDOW + len(first_batch)
    assert len(first_batch) <= SMALL_WINDOW


def test_each_run_asks_afresh(responder):
    # What DNS said is the run's: a later run asks again (a server may have come back).
    addresses = addresses_of(["with-mx.example.org", "a-only.example.org", "missing.example.org"], 5)

    with Checker(workers=1) as checker:
        first = list(checker.check(addresses))
        asked = responder.counts()
        second = list(checker.check(addresses))
        stats = checker.worker_stats
        lookups = checker.dns_lookups

    assert first == second
    assert set(asked.values()) == {1} and len(asked) == 5
    assert responder.counts() == {key: 2 for key in asked}
    assert [(record.pid, record.addresses) for record in stats] == [(os.getpid(), 2 * len(addresses))]
    assert lookups == 10


def test_each_run_asks_afresh_in_worker_processes(responder):
    # The domains after the first addresses are checked in the workers, which keep their
    # lanes from one run to the next.
    late = ["a-only.example.org", "aaaa-only.example.org", "missing.example.org", "null-mx.example.org"]
    addresses = addresses_of(["with-mx.example.org"], 3 * ADDRESSES_PER_WORKER) + addresses_of(late, 5)

    with Checker(workers=2) as checker:
        first = list(checker.check(addresses))
        asked = {key: count for key, count in responder.counts().items() if key[0] in late}
        second = list(checker.check(addresses))
        workers = len(checker._pool)

    assert first == second
    assert workers == 2
    assert asked and set(asked.values()) == {1}
    assert {key: count for key, count in responder.counts().items() if key in asked} == {key: 2 for key in asked}


def test_a_checker_is_usable_after_a_check_is_abandoned(responder):
    addresses = addresses_of(["with-mx.example.org"], 3 * ADDRESSES_PER_WORKER)

    with Checker(workers=2, window=1000) as checker:
        batches = checker.check_batches(addresses)
        next(batches)
        batches.close()
        again = list(checker.check(addresses))

    assert [result.status for result in again] == ["valid"] * len(addresses)


def test_columns_are_the_results_in_order(responder):
    addresses = ["jane@with-mx.example.org", "not-an-address", "joe@with-mx.example.org"] * 50

    with Checker(workers=1) as checker:
        expected = list(checker.check(addresses))
        batches = list(checker.check_columns(addresses))

    assert all(len(batch[0]) == len(batch[1]) == len(batch[2]) == len(batch[3]) for batch in batches)
    columns = [sum((batch[column] for batch in batches), []) for column in range(4)]
    assert list(map(Result, *columns)) == expected
    assert columns[0] == addresses
    assert columns[3] == ["jane@with-mx.example.org", None, "joe@with-mx.example.org"] * 50


# (address, its normalised form): email_validator's, the domain's ASCII form; None for
# an address that is not valid, whatever the reason.
NORMALIZED_FORMS = [
    ("Jane@WITH-MX.Example.ORG", "Jane@with-mx.example.org"),
    ("Jane@Bücher.example.org", "Jane@xn--bcher-kva.example.org"),
    ("Jane@xn--bcher-kva.example.org", "Jane@xn--bcher-kva.example.org"),
    ("Postmaster@with-mx.example.org", "postmaster@with-mx.example.org"),
    ("jane@null-mx.example.org", None),
    ("jane@silent.example.org", None),
    ("not-an-address", None),
]


@pytest.mark.parametrize("repeats", [1, ADDRESSES_PER_WORKER], ids=["in-process", "worker"])
def test_results_carry_the_normalised_form_of_valid_addresses(responder, repeats):
    addresses = [address for address, _ in NORMALIZED_FORMS] * repeats

    with Checker(workers=1, timeout=TIMEOUT) as checker:
        results = list(checker.check(addresses))

    expected_forms = [form for _, form in NORMALIZED_FORMS] * repeats
    assert [result.normalized for result in results] == expected_forms
    # Only a valid address has one.
    assert [result.status == "valid" for result in results] == [form is not None for form in expected_forms]


def test_results_in_the_input_are_handed_back_in_their_place(responder):
    decided = Result("\\xff@example.org", "invalid", "Line 2 is not valid UTF-8")

    results = list(check_many(["jane@with-mx.example.org", decided, "not-an-address"], workers=1))

    assert results[1] == decided
    assert [result.status for result in results] == ["valid", "invalid", "invalid"]


def test_a_float_time_out_is_the_budget_of_each_question(dns_server):
    silent = dns_server(ZONE, silent=True)

    start = time.monotonic()
    results = list(check_many(["jane@with-mx.example.org"], timeout=0.5, workers=1))
    elapsed = time.monotonic() - start

    assert results[0].status == "unknown"
    assert 0.5 <= elapsed < 0.9
    assert silent.queried()[0] == ("with-mx.example.org", "MX")


@pytest.mark.parametrize("value", [MIN_TIMEOUT, 0.5, 2, 30.25, MAX_TIMEOUT])
def test_time_outs_in_range_are_taken_as_seconds(value):
    assert check_timeout(value) == float(value)


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"timeout": 0}, ValueError, "timeout must be from 0.1 to 86400 seconds, got 0"),
        ({"timeout": 0.05}, ValueError, "timeout must be from 0.1 to 86400 seconds, got 0.05"),
        ({"timeout": 86401}, ValueError, "timeout must be from 0.1 to 86400 seconds, got 86401"),
        ({"timeout": 1e20}, ValueError, "timeout must be from 0.1 to 86400 seconds, got 1e"),
        ({"timeout": float("nan")}, ValueError, "timeout must be from 0.1 to 86400 seconds, got nan"),
        ({"timeout": "2"}, TypeError, "timeout must be a number of seconds, got str"),
        ({"timeout": True}, TypeError, "timeout must be a number of seconds, got bool"),
        ({"workers": 0}, ValueError, "workers must be positive, got 0"),
        ({"workers": 2.0}, TypeError, "workers must be an int or None, got float"),
        ({"window": True}, TypeError, "window must be an int or None, got bool"),
        ({"dns_rate": 0}, ValueError, "dns_rate must be positive, got 0"),
        ({"dns_rate": "fast"}, TypeError, "dns_rate must be a number of queries a second or None, got str"),
        ({"nameservers": "127.0.0.1:5399"}, TypeError, r"nameservers must be a list of servers, such as \['127"),
        ({"nameservers": [5399]}, TypeError, "a name server must be a str such as '127.0.0.1:53', got int"),
        ({"nameservers": ["dns.example.org"]}, ValueError, "not an IP address in DNS server 'dns.example.org'"),
        ({"nameservers": []}, ValueError, "nameservers is empty"),
    ],
)
def test_bad_options_are_refused_at_once(options, error, message):
    with pytest.raises(error, match=message):
        check_many([], **options)
    with pytest.raises(error, match=message):
        Checker(**options)


@pytest.mark.parametrize("addresses", ["jane@with-mx.example.org", b"jane@with-mx.example.org"])
def test_a_single_address_where_a_list_belongs_is_refused_at_once(addresses):
    message = "addresses must be an iterable of addresses, not a single"
    with pytest.raises(TypeError, match=message):
        check_many(addresses)
    with Checker(workers=1) as checker, pytest.raises(TypeError, match=message):
        checker.check(addresses)


@pytest.mark.parametrize("item", [None, b"jane@with-mx.example.org", 42])
def test_addresses_must_be_str_and_those_before_are_handed_on(responder, item):
    results = check_many(["jane@with-mx.example.org", "not-an-address", item, "john@with-mx.example.org"], workers=1)

    before = [next(results), next(results)]
    with pytest.raises(TypeError, match=f"addresses must be str, got {type(item).__name__}"):
        next(results)
    assert [result.status for result in before] == ["valid", "invalid"]


def test_given_nameservers_are_asked_instead_of_the_default(dns_server):
    answering = dns_server(ZONE)
    dns_server(ZONE, silent=True)  # now the default

    results = list(
        check_many(
            ["jane@with-mx.example.org"], timeout=TIMEOUT, workers=2, nameservers=[f"127.0.0.1:{answering.port}"]
        )
    )

    assert results == [Result("jane@with-mx.example.org", "valid", "Valid", "jane@with-mx.example.org")]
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
        print("tolvane.email_address" in sys.modules)
        try:
            tolvane.missing
        except AttributeError as error:
            print(error)
    """).check()

    assert completed.stdout.splitlines() == [
        "False False",
        "tolvane.bulk.checker True",
        "False",
        "module 'tolvane' has no attribute 'missing'",
    ]


# Whitespace that str.strip() removes, around addresses of each kind of verdict, with the
# status of the address without it.
PADDED = [
    (" jane@with-mx.example.org", "valid"),
    ("jane@a-only.example.org \r\n", "valid"),
    ("\tjane@null-mx.example.org\u00a0", "invalid"),
    ("\u2003 \u3000", "invalid"),
]


def test_whitespace_around_an_address_is_no_part_of_it(responder):
    given = [address for address, _ in PADDED]
    expected = [
        Result(address.strip(), status, "Valid", address.strip())
        if status == "valid"
        else Result(address.strip(), status, EmailAddress.validate(address.strip())[1])
        for address, status in PADDED
    ]

    results = list(check_many(given, timeout=TIMEOUT, workers=1))
    with Checker(timeout=TIMEOUT, workers=1) as checker:
        again = list(checker.check(given))

    assert results == again == expected
