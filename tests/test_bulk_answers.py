"""A lane's answers: each response parsed once into what dnspython's resolver gives, kept
for its TTL, pinned while addresses wait for it, and the idle ones kept within a size."""

import time
import tracemalloc

import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from tolvane.bulk import answers
from tolvane.bulk.answers import AnswerStore, Entry

MX = int(dns.rdatatype.MX)
# What a lane holds beyond its idle answers' bound: the store's own tables and what the
# size estimate misses.
STORE_MARGIN = 1.25
# Seconds between making a response and reading its expiry.
CLOCK_SLACK = 5.0
# A bound for idle answers that a handful of large answers fill, and more than that
# many of them.
SMALL_BOUND = 1024 * 1024
LARGE_ANSWERS = 20


def response_wire(name, *, mx=0, rcode=dns.rcode.NOERROR, soa=None):
    """A response to ``name``'s MX question: ``mx`` records, or an SOA (TTL, minimum) in
    its authority section."""
    query = dns.message.make_query(name, "MX")
    response = dns.message.make_response(query)
    response.set_rcode(rcode)
    if mx:
        records = [f"{n} mx{n}.{name}." for n in range(mx)]
        response.answer.append(dns.rrset.from_text_list(f"{name}.", 300, "IN", "MX", records))
    if soa is not None:
        ttl, minimum = soa
        parent = name.split(".", 1)[1]
        text = f"ns.{parent}. admin.{parent}. 1 3600 600 86400 {minimum}"
        response.authority.append(dns.rrset.from_text(f"{parent}.", ttl, "IN", "SOA", text))
    return response.to_wire(max_size=65535)


def entry_for(name, **response):
    return Entry.from_outcome((name, MX), response_wire(name, **response), False, 2.0)


@pytest.mark.parametrize("rcode", [dns.rcode.NXDOMAIN, dns.rcode.NOERROR])
@pytest.mark.parametrize("ttl, minimum", [(60, 300), (300, 60)])
def test_a_negative_answer_is_kept_for_the_smaller_of_the_soas_ttl_and_minimum(rcode, ttl, minimum):
    entry = entry_for("gone.example.org", rcode=rcode, soa=(ttl, minimum))

    assert min(ttl, minimum) - CLOCK_SLACK <= entry.expires - time.time() <= min(ttl, minimum)


def test_idle_answers_are_kept_within_their_size(monkeypatch):
    # Lists of 400 MX records: a count of answers would hold several times the size.
    monkeypatch.setattr(answers, "IDLE_ANSWER_BYTES", SMALL_BOUND)
    names = [f"d{n}.example.org" for n in range(LARGE_ANSWERS)]
    wires = [response_wire(name, mx=400) for name in names]
    store = AnswerStore()

    tracemalloc.start()
    try:
        for name, wire in zip(names, wires, strict=True):
            store.put(Entry.from_outcome((name, MX), wire, False, 2.0))
        held, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()

    assert held <= STORE_MARGIN * SMALL_BOUND
    assert store.get((names[-1], MX)) is not None
    assert store.get((names[0], MX)) is None


def test_a_replaced_pinned_answer_stays_pinned(monkeypatch):
    store = AnswerStore()
    key = ("pinned.example.org", MX)
    store.put(entry_for(key[0], mx=1))
    store.pin(key)
    replacement = entry_for(key[0], mx=2)
    store.put(replacement)
    # Enough idle answers to push out every idle one before them.
    filler = [entry_for(f"d{n}.example.org", mx=100) for n in range(LARGE_ANSWERS)]
    monkeypatch.setattr(answers, "IDLE_ANSWER_BYTES", SMALL_BOUND)
    for entry in filler:
        store.put(entry)
    long_after = time.time() + 24 * 60 * 60

    assert store.fresh(key, long_after) is replacement
    store.unpin(key)
    assert store.fresh(key, long_after) is None
