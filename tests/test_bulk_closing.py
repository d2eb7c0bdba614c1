"""Closing what the checking API returns ends its run: no lookup is asked after it.

Every query goes to a responder on 127.0.0.1 that never answers, so that lookups would
go on (retransmissions, the next domains of the window) for as long as the run lives.
"""

import itertools
import time

import pytest

from support import TIME_FACTOR
from tolvane import Checker, check_many

# Distinct domains behind the first address, each a lookup of its own.
DOMAINS = 500
# Seconds to watch the responder for queries after the close.
WATCH = 1.0
# Seconds a lookup may wait for its answer: longer than the test.
TIMEOUT = 60


def addresses():
    # The first result needs no DNS: it is out at once.
    return ["not-an-address", *(f"jane@d{number}.example.org" for number in range(DOMAINS))]


def first_then_close(how):
    """Take one result from the API ``how`` names, then close what it returned."""
    if how == "check_many":
        results = check_many(addresses(), workers=1, timeout=TIMEOUT)
        first = next(results)
        results.close()
        return first
    with Checker(workers=1, timeout=TIMEOUT) as checker:
        results = getattr(checker, how)(addresses())
        first = next(results)
        results.close()
        return first


@pytest.mark.parametrize("how", ["check", "check_batches", "check_columns", "check_many"])
def test_closing_what_a_check_returns_stops_its_lookups(dns_server, how):
    responder = dns_server({}, silent=True)

    first = first_then_close(how)
    asked = len(responder.queried())
    time.sleep(WATCH)

    assert "not-an-address" in str(first)
    assert asked > 0
    assert len(responder.queried()) == asked


def test_breaking_out_of_check_and_closing_it_ends_the_run(dns_server):
    responder = dns_server({}, silent=True)
    with Checker(workers=1, timeout=TIMEOUT) as checker:
        results = checker.check(addresses())
        taken = list(itertools.islice(results, 1))
        results.close()
        asked = len(responder.queried())
        time.sleep(WATCH)

        assert [result.address for result in taken] == ["not-an-address"]
        assert len(responder.queried()) == asked
        # What the run knew and never handed on: nothing else was answered.
        assert checker.undelivered.held == 0


ZONE = {
    "with-mx.example.org": ["MX 10 mx.with-mx.example.org."],
    "silent.example.org": ["MX 10 mx.silent.example.org."],
}
# Seconds for the answers to reach the run once the domains were asked.
SETTLE = 1.0 * TIME_FACTOR


def test_a_run_closed_early_keeps_what_it_knew_and_did_not_hand_on(dns_server):
    responder = dns_server(ZONE, silent_names=["silent.example.org"])
    before = ["not-an-address", "jane@with-mx.example.org"]
    behind = ["no-at-sign"] * 5 + ["john@with-mx.example.org"]
    with Checker(workers=1, timeout=TIMEOUT) as checker:
        batches = checker.check_columns([*before, "jane@silent.example.org", *behind])
        taken = next(batches)[0]
        deadline = time.monotonic() + SETTLE * 10
        while len(responder.queried()) < len(ZONE):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        time.sleep(SETTLE)
        batches.close()
        undelivered = checker.undelivered

    addresses, statuses, reasons, normalized = undelivered.ready
    assert taken + addresses == before
    assert statuses == ["invalid", "valid"][len(taken) :]
    assert len(reasons) == len(normalized) == len(addresses)
    assert undelivered.held == len(behind)
