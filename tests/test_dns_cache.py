"""The run's resolver: one question per (name, type), single flight, remembered failures.

Every question goes to a responder on 127.0.0.1 (see ``dns_responder``).
"""

import asyncio
import threading
import time
import traceback

import dns.nameserver
import dns.resolver
import pytest

from tolvane import dns_cache

ZONE = {
    "with-mx.example.org": ["MX 10 mx.with-mx.example.org."],
    "a-only.example.org": ["A 93.184.216.34"],
    "slow.example.org": ["MX 10 mx.slow.example.org."],
}
SLOW_DELAY = 0.3


@pytest.fixture
def resolver_for(dns_server):
    """``resolver_for(**responder options)``: a RunResolver asking a new responder."""
    made = []

    def make(**options):
        responder = dns_server(ZONE, delays={"slow.example.org": SLOW_DELAY}, **options)
        resolver = dns_cache.RunResolver(dns_cache.ServerSettings.from_arguments(None))
        resolver.lifetime = 2
        made.append(resolver)
        return responder, resolver

    yield make
    for resolver in made:
        resolver.close()


@pytest.mark.parametrize(
    "text, address, port",
    [
        ("127.0.0.1", "127.0.0.1", 53),
        ("127.0.0.1:5353", "127.0.0.1", 5353),
        ("::1", "::1", 53),
        ("[::1]", "::1", 53),
        ("[::1]:5353", "::1", 5353),
        ("[0:0::1]:53", "::1", 53),
    ],
)
def test_nameserver_text_gives_address_and_port(text, address, port):
    server = dns_cache.parse_nameserver(text)

    assert isinstance(server, dns.nameserver.Do53Nameserver)
    assert (server.address, server.port) == (address, port)


@pytest.mark.parametrize(
    "text, complaint",
    [
        ("localhost", "not an IP address: 'localhost'"),
        ("", "not an IP address: ''"),
        ("127.0.0.1:", "not a port number: ''"),
        ("127.0.0.1:0", "not a port number: '0'"),
        ("127.0.0.1:65536", "not a port number: '65536'"),
        ("127.0.0.1:dns", "not a port number: 'dns'"),
        ("[::1", "expected IP, IP:PORT or [IPv6]:PORT, got '[::1'"),
        ("[::1]53", "expected IP, IP:PORT or [IPv6]:PORT, got '[::1]53'"),
        ("::1:53x", "not an IP address: '::1:53x'"),
    ],
)
def test_malformed_nameserver_text_is_rejected(text, complaint):
    with pytest.raises(ValueError) as raised:
        dns_cache.parse_nameserver(text)

    assert str(raised.value) == complaint


def test_settings_default_to_dnspythons_default_resolver(dns_server):
    responder = dns_server(ZONE)

    settings = dns_cache.ServerSettings.from_arguments(None)

    assert settings.nameservers == ("127.0.0.1",)
    assert settings.port == responder.port


def test_settings_take_the_given_servers_and_refuse_none():
    settings = dns_cache.ServerSettings.from_arguments(["127.0.0.1:5353", dns.nameserver.Do53Nameserver("::1", 53)])

    assert [(s.address, s.port) for s in settings.nameservers] == [("127.0.0.1", 5353), ("::1", 53)]
    with pytest.raises(ValueError, match="nameservers is empty"):
        dns_cache.ServerSettings.from_arguments([])


def test_answers_and_negative_answers_are_asked_once(resolver_for):
    responder, resolver = resolver_for()

    for _ in range(3):
        assert [r.exchange.to_text() for r in resolver.resolve("with-mx.example.org", "MX")] == [
            "mx.with-mx.example.org."
        ]
        with pytest.raises(dns.resolver.NoAnswer):
            resolver.resolve("a-only.example.org", "MX")
        assert resolver.resolve("a-only.example.org", "MX", raise_on_no_answer=False).rrset is None
        with pytest.raises(dns.resolver.NXDOMAIN):
            resolver.resolve("Missing.Example.ORG.", "MX")
        with pytest.raises(dns.resolver.NXDOMAIN):
            resolver.resolve("missing.example.org", "MX")

    assert responder.counts() == {
        ("with-mx.example.org", "MX"): 1,
        ("a-only.example.org", "MX"): 1,
        ("missing.example.org", "MX"): 1,
    }
    assert resolver.lookups == 3


def test_a_remembered_failure_is_raised_afresh_each_time(resolver_for):
    _, resolver = resolver_for()

    raised = []
    for _ in range(3):
        try:
            resolver.resolve("missing.example.org", "MX")
        except dns.resolver.NXDOMAIN as error:
            raised.append(error)

    assert len({id(error) for error in raised}) == 3
    assert {str(error) for error in raised} == {"The DNS query name does not exist: missing.example.org."}
    # Each carries its own raise only: nothing piles up on a stored exception.
    assert len({len(traceback.extract_tb(error.__traceback__)) for error in raised}) == 1


def test_answers_are_asked_again_when_their_ttl_runs_out(resolver_for):
    responder, resolver = resolver_for(ttl=1)

    resolver.resolve("with-mx.example.org", "MX")
    resolver.resolve("with-mx.example.org", "MX")
    time.sleep(1.2)
    resolver.resolve("with-mx.example.org", "MX")

    assert responder.counts()[("with-mx.example.org", "MX")] == 2


def test_askers_of_a_question_in_flight_wait_for_the_same_answer(resolver_for):
    responder, resolver = resolver_for()
    answers = []
    threads = [
        threading.Thread(target=lambda: answers.append(resolver.resolve("slow.example.org", "MX"))) for _ in range(5)
    ]

    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=5)

    assert len(answers) == 5 and all(answer is answers[0] for answer in answers)
    assert responder.counts() == {("slow.example.org", "MX"): 1}


def test_a_deferring_thread_is_told_to_come_back_instead_of_waiting(resolver_for):
    responder, resolver = resolver_for()

    start = time.monotonic()
    with dns_cache.deferring(), pytest.raises(dns_cache.AnswerPending) as pending:
        resolver.resolve("slow.example.org", "MX")
    assert time.monotonic() - start < SLOW_DELAY

    pending.value.question.result(timeout=5)
    with dns_cache.deferring():
        answer = resolver.resolve("slow.example.org", "MX")
    assert answer.rrset is not None
    assert responder.counts() == {("slow.example.org", "MX"): 1}


def test_a_time_out_is_remembered_and_marks_the_check_unanswered(resolver_for):
    responder, resolver = resolver_for(silent_names=["with-mx.example.org"])
    resolver.lifetime = 0.5

    dns_cache.start_check()
    start = time.monotonic()
    with pytest.raises(dns.resolver.LifetimeTimeout):
        resolver.resolve("with-mx.example.org", "MX")
    first = time.monotonic() - start
    reason = dns_cache.unanswered_lookup()

    dns_cache.start_check()
    assert dns_cache.unanswered_lookup() is None
    start = time.monotonic()
    with pytest.raises(dns.resolver.LifetimeTimeout):
        resolver.resolve("with-mx.example.org", "MX")
    again = time.monotonic() - start

    assert 0.4 < first < 2 and again < 0.1
    assert (
        reason
        == dns_cache.unanswered_lookup()
        == "No answer in time to the DNS query for the MX records of with-mx.example.org"
    )
    assert responder.counts() == {("with-mx.example.org", "MX"): 1}


def test_no_server_answering_marks_the_check_unanswered(resolver_for):
    _, resolver = resolver_for(rcodes={"with-mx.example.org": "SERVFAIL"})

    dns_cache.start_check()
    with pytest.raises(dns.resolver.NoNameservers):
        resolver.resolve("with-mx.example.org", "MX")

    assert dns_cache.unanswered_lookup() == "No DNS server answered the query for the MX records of with-mx.example.org"


def test_answered_lookups_leave_the_check_answered(resolver_for):
    _, resolver = resolver_for()

    dns_cache.start_check()
    resolver.resolve("with-mx.example.org", "MX")
    with pytest.raises(dns.resolver.NXDOMAIN):
        resolver.resolve("missing.example.org", "MX")

    assert dns_cache.unanswered_lookup() is None


def test_a_chosen_transport_goes_to_dnspython_uncached(resolver_for):
    responder, resolver = resolver_for()

    for _ in range(2):
        resolver.resolve("with-mx.example.org", "MX", source="127.0.0.1")

    assert responder.counts() == {("with-mx.example.org", "MX"): 2}
    assert resolver.lookups == 0


def test_close_abandons_lookups_in_flight(resolver_for):
    responder, resolver = resolver_for(silent=True)
    resolver.lifetime = 30
    outcome = []

    def ask():
        try:
            resolver.resolve("with-mx.example.org", "MX")
        except BaseException as error:
            outcome.append(type(error).__name__)

    thread = threading.Thread(target=ask)
    thread.start()
    while not responder.queried():
        time.sleep(0.01)
    start = time.monotonic()
    resolver.close()
    thread.join(timeout=5)

    assert time.monotonic() - start < 1
    assert outcome == ["CancelledError"]


def test_places_on_the_wire_go_to_the_lowest_priority_first():
    turns = dns_cache._Turns(1)
    order = []

    async def ask(priority):
        await turns.take(priority)
        order.append(priority)
        await asyncio.sleep(0)
        turns.give_back()

    async def scenario():
        await turns.take(0)
        waiting = [asyncio.ensure_future(ask(priority)) for priority in (5, 1, 3, 1)]
        await asyncio.sleep(0)
        turns.give_back()
        await asyncio.gather(*waiting)

    asyncio.run(scenario())

    assert order == [1, 1, 3, 5]


def test_installing_and_restoring_the_default_resolver(resolver_for):
    _, resolver = resolver_for()
    before = dns.resolver.get_default_resolver()

    replaced = dns_cache.install(resolver)
    assert dns.resolver.get_default_resolver() is resolver
    dns_cache.restore(resolver, replaced)
    assert dns.resolver.get_default_resolver() is before

    # Something else became the default meanwhile: that one stays.
    dns_cache.install(resolver)
    other = dns.resolver.Resolver(configure=False)
    dns.resolver.default_resolver = other
    dns_cache.restore(resolver, before)
    assert dns.resolver.get_default_resolver() is other
    dns.resolver.default_resolver = before
