"""dnspython's default resolver while checks run in this process: each checking thread
gets its own run's answers, every other caller the default it had, before, during and
after.

Every responder is on 127.0.0.1 (see ``dns_responder``).
"""

import threading

import dns.resolver
import pytest

from tolvane import Checker, check_many
from tolvane.bulk import answers
from tolvane.email_address import EmailAddress

# The same domain, valid at one server and missing at the other.
DOMAIN = "shared.example.org"
VALID_ZONE = {DOMAIN: [f"MX 10 mx.{DOMAIN}."]}
MISSING_REASON = f"The domain name {DOMAIN} does not exist"
ADDRESSES = [f"user{n}@{DOMAIN}" for n in range(200)]


@pytest.fixture
def servers(dns_server):
    """A server where the domain is valid, one where it is missing, and one (the
    default) where it times out."""
    valid = dns_server(VALID_ZONE)
    missing = dns_server({})
    default = dns_server(VALID_ZONE, silent=True)
    return valid, missing, default


def statuses(results):
    return {(result.status, result.reason) for result in results}


def test_two_checkers_in_two_threads_each_ask_their_own_server(servers):
    valid, missing, _ = servers
    outcomes = {}

    def check(name, server):
        outcomes[name] = statuses(check_many(ADDRESSES, nameservers=[server.address], workers=1, window=10))

    threads = [
        threading.Thread(target=check, args=("valid", valid)),
        threading.Thread(target=check, args=("missing", missing)),
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)

    assert outcomes == {"valid": {("valid", "Valid")}, "missing": {("invalid", MISSING_REASON)}}


def test_two_checks_interleaved_in_one_thread_each_ask_their_own_server(servers):
    valid, missing, _ = servers
    first = check_many(ADDRESSES, nameservers=[valid.address], workers=1, window=10)
    second = check_many(ADDRESSES, nameservers=[missing.address], workers=1, window=10)

    pairs = list(zip(first, second, strict=True))

    assert statuses(pair[0] for pair in pairs) == {("valid", "Valid")}
    assert statuses(pair[1] for pair in pairs) == {("invalid", MISSING_REASON)}


def test_other_callers_keep_the_default_resolver_during_and_after_checks(servers):
    valid, missing, default = servers
    before = dns.resolver.get_default_resolver()
    default.resume_answering()
    during = []

    with Checker(nameservers=[missing.address], workers=1) as checker:
        for result in checker.check(ADDRESSES[:3]):
            # A plain validate call while the check runs: the default's server answers.
            during.append((result.status, EmailAddress.validate(f"x@{DOMAIN}", 1)))
            during_default = dns.resolver.get_default_resolver()

    assert during == [("invalid", (True, "Valid"))] * 3
    assert isinstance(during_default, answers.RoutingResolver)
    assert dns.resolver.get_default_resolver() is before
    assert EmailAddress.validate(f"y@{DOMAIN}", 1) == (True, "Valid")
    # email_validator set the lifetime on the default as it always does: on this one.
    assert before.lifetime == 1


def test_a_default_replaced_during_a_check_is_the_one_others_get(servers):
    valid, missing, default = servers
    replacement = dns.resolver.Resolver(configure=False)
    replacement.nameservers = ["127.0.0.1"]
    replacement.port = valid.port
    results = check_many(ADDRESSES, nameservers=[missing.address], workers=1, window=10)

    first = next(results)
    dns.resolver.default_resolver = replacement
    rest = list(results)

    assert statuses([first, *rest]) == {("invalid", MISSING_REASON)}
    assert dns.resolver.get_default_resolver() is replacement
    assert EmailAddress.validate(f"z@{DOMAIN}", 1) == (True, "Valid")


def test_a_time_out_of_one_thread_is_not_another_threads(dns_server):
    # One run's checking thread sees time-outs, the other's none: each address's
    # "unknown" is its own run's.
    silent = dns_server(VALID_ZONE, silent=True)
    valid = dns_server(VALID_ZONE)
    outcomes = {}

    def check(name, server):
        outcomes[name] = statuses(check_many(ADDRESSES, nameservers=[server.address], timeout=0.5, workers=1))

    threads = [threading.Thread(target=check, args=(name, server)) for name, server in [("s", silent), ("v", valid)]]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)

    assert outcomes["v"] == {("valid", "Valid")}
    assert outcomes["s"] == {("unknown", f"No answer in time to the DNS query for the MX records of {DOMAIN}")}
