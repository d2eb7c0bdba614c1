"""Real resolvers in front of the test responder (real_resolvers): each answers what the
responder answers, caches as users' resolvers do, and shows the limits the bulk checker
meets: unbound's per-client rate limit drops the excess, dnsmasq refuses queries beyond
its forwarding slots."""

from __future__ import annotations

import collections
import os

import dns.message
import dns.rcode
import pytest

import real_resolvers
from dns_responder import DELIVERABILITY_ZONE, DnsResponder, ask_all, resolver_for

# Long enough for an answer through a resolver on a busy machine.
ANSWER_WAIT = 1.5
# A burst small enough for the resolvers' receive buffers, large enough to show a limit.
BURST = 60
RATE_LIMIT = 10
# What each resolver asks the responder again instead of answering from its cache: dnsmasq
# at its defaults caches a name that does not exist, but no MX answer, nor a NODATA one.
UNCACHED_MX = {"unbound": set(), "dnsmasq": {"with-mx.example.org", "a-only.example.org"}}


def query(name, rdtype="MX"):
    return dns.message.make_query(name, rdtype)


def rcodes(responses):
    return collections.Counter(
        None if response is None else dns.rcode.to_text(response.rcode()) for response in responses
    )


@pytest.fixture(params=["unbound", "dnsmasq"])
def resolver_in_front(request):
    """``start(responder, **options)`` for each real resolver in turn."""
    start = request.getfixturevalue(request.param)
    return lambda responder, **options: start(responder.port, **options)


def test_a_query_through_the_resolver_is_answered_by_the_responder_once(resolver_in_front):
    with DnsResponder(DELIVERABILITY_ZONE, negative_ttl=30) as responder:
        resolver = resolver_in_front(responder)
        questions = [query("with-mx.example.org"), query("missing.example.org"), query("a-only.example.org")]
        first = ask_all(resolver.port, questions, wait=ANSWER_WAIT)
        assert [dns.rcode.to_text(response.rcode()) for response in first] == ["NOERROR", "NXDOMAIN", "NOERROR"]
        assert [str(record) for record in first[0].answer[0]] == ["10 mx.with-mx.example.org."]
        # The negative answers keep the SOA, and its TTL is at most the responder's.
        for negative in first[1:]:
            assert negative.answer == []
            assert 0 < negative.authority[0].ttl <= 30
        # Asked again, what the resolver caches is answered without the responder.
        again = ask_all(resolver.port, [query(q.question[0].name) for q in questions], wait=ANSWER_WAIT)
        assert [response.rcode() for response in again] == [response.rcode() for response in first]
        uncached = UNCACHED_MX[resolver.binary]
        assert responder.counts() == {
            (name, "MX"): 2 if name in uncached else 1
            for name in ("with-mx.example.org", "missing.example.org", "a-only.example.org")
        }


def test_an_answer_with_ttl_0_is_asked_again_each_time(resolver_in_front):
    with DnsResponder(DELIVERABILITY_ZONE, ttls={"with-mx.example.org": 0}) as responder:
        resolver = resolver_in_front(responder)
        for _ in range(2):
            (response,) = ask_all(resolver.port, [query("with-mx.example.org")], wait=ANSWER_WAIT)
            assert response.answer[0].ttl == 0
        assert responder.counts() == {("with-mx.example.org", "MX"): 2}


def test_a_truncated_answer_reaches_the_client_over_tcp(resolver_in_front):
    with DnsResponder(DELIVERABILITY_ZONE, truncated_names=["with-mx.example.org"]) as responder:
        resolver = resolver_in_front(responder)
        host, _, port = resolver.address.rpartition(":")
        answer = resolver_for(int(port), host).resolve("with-mx.example.org", "MX", lifetime=2 * ANSWER_WAIT)
        assert [str(record) for record in answer] == ["10 mx.with-mx.example.org."]
        assert ("with-mx.example.org", "MX") in responder.tcp_queried()


def test_unbound_drops_queries_beyond_its_ip_ratelimit(unbound):
    names = [f"d{n}.example.org" for n in range(BURST)]
    with DnsResponder({}) as responder:
        # ratelimit_factor 0: none of the excess is let through.
        limited = unbound(responder.port, ip_ratelimit=RATE_LIMIT, ratelimit_factor=0)
        seen = rcodes(ask_all(limited.port, [query(name) for name in names], wait=ANSWER_WAIT))
        # A burst may straddle two of unbound's one-second counts.
        assert 0 < seen["NXDOMAIN"] <= 2 * RATE_LIMIT
        assert seen == {"NXDOMAIN": seen["NXDOMAIN"], None: BURST - seen["NXDOMAIN"]}
        # The dropped queries never reached the responder.
        assert responder.stats().questions == seen["NXDOMAIN"]
        # The same burst at factor 1 (no limit) is answered whole.
        unlimited = unbound(responder.port, ip_ratelimit=RATE_LIMIT, ratelimit_factor=1)
        assert rcodes(ask_all(unlimited.port, [query(name) for name in names], wait=ANSWER_WAIT)) == {"NXDOMAIN": BURST}


def test_dnsmasq_refuses_queries_beyond_its_forwarding_slots(dnsmasq):
    # Fewer slots than its default of 150, so that the burst stays well within dnsmasq's
    # receive buffer; each answer waits long enough that every forwarded query is still
    # outstanding when the last one of the burst arrives.
    slots = BURST // 2
    names = [f"d{n}.example.org" for n in range(BURST)]
    with DnsResponder({}, latency=0.5) as responder:
        forwarder = dnsmasq(responder.port, dns_forward_max=slots)
        seen = rcodes(ask_all(forwarder.port, [query(name) for name in names], wait=2 * ANSWER_WAIT))
        assert seen == {"NXDOMAIN": slots, "REFUSED": BURST - slots}
        stats = responder.stats()
        assert stats.questions == stats.peak_waiting == slots


def test_a_resolver_that_does_not_start_says_why_and_leaves_nothing(unbound):
    with DnsResponder({}) as responder:
        failing = real_resolvers.Unbound(responder.port, ip_ratelimit="not-a-number")
        with pytest.raises(real_resolvers.ResolverFailed, match="unbound exited with status"):
            failing.__enter__()
        assert failing.folder is None


def test_stopping_a_resolver_ends_it_and_removes_its_folder(resolver_in_front):
    with DnsResponder({}) as responder:
        resolver = resolver_in_front(responder)
        folder, port = resolver.folder, resolver.port
        assert os.path.isdir(folder) and real_resolvers.answers(port)
        resolver.__exit__(None, None, None)
        assert not os.path.exists(folder)
        assert not real_resolvers.answers(port)
        assert responder.stats().questions == 0
