"""Deliverability through real DNS: the module, email_validator and dnspython, nothing mocked.

Every query goes to a responder on 127.0.0.1 (see ``dns_responder``).
"""

import pytest
from email_validator import EmailNotValidError, validate_email

from dns_responder import DELIVERABILITY_ZONE as ZONE
from dns_responder import timed
from tolvane.email_address import EmailAddress

DELIVERABLE = ["with-mx.example.org", "a-only.example.org", "aaaa-only.example.org"]

UNDELIVERABLE = [
    ("missing.example.org", "The domain name missing.example.org does not exist"),
    ("null-mx.example.org", "The domain name null-mx.example.org does not accept email"),
    ("txt-only.example.org", "The domain name txt-only.example.org does not accept email"),
    ("private-a.example.org", "The domain name private-a.example.org does not accept email"),
    ("spf-reject.example.org", "The domain name spf-reject.example.org does not send email"),
]


@pytest.mark.parametrize("domain", DELIVERABLE)
def test_deliverable_domain_is_valid(dns_server, domain):
    responder = dns_server(ZONE)
    address = f"jane.doe@{domain}"

    assert EmailAddress.validate(address, 2) == (True, "Valid")
    assert EmailAddress(address, 2).is_valid is True
    assert (domain, "MX") in responder.queried()


@pytest.mark.parametrize("domain, reason", UNDELIVERABLE)
def test_undeliverable_domain_gives_email_validators_reason(dns_server, domain, reason):
    responder = dns_server(ZONE)
    address = f"jane.doe@{domain}"

    with pytest.raises(EmailNotValidError) as raised:
        validate_email(address, check_deliverability=True, timeout=2)
    assert str(raised.value) == reason + "."

    assert EmailAddress.validate(address, 2) == (False, reason)
    assert EmailAddress.validate(email=address) == (False, reason)
    assert EmailAddress(address, 2).is_valid is False
    assert (domain, "MX") in responder.queried()


def test_syntax_error_is_reported_without_asking_dns(dns_server):
    responder = dns_server(ZONE)

    result = EmailAddress.validate("jane.doe@@with-mx.example.org", 2)

    assert result == (False, "The part after the @-sign contains invalid characters: '@'")
    assert responder.queried() == []


def call_validate(address, timeout):
    return EmailAddress.validate(address, timeout)


def call_validate_with_default(address, timeout):
    return EmailAddress.validate(address)


def read_is_valid(address, timeout):
    return EmailAddress(address, timeout).is_valid


# (how the check is started, time-out handed to it or None for validate's default,
#  seconds the wait should last, the outcome)
TIME_OUT_CASES = [
    (call_validate, 1, 1, (True, "Valid")),
    (call_validate_with_default, None, 2, (True, "Valid")),
    (read_is_valid, 3, 3, True),
]


@pytest.mark.parametrize(
    "check, timeout, seconds, outcome", TIME_OUT_CASES, ids=["validate", "validate-default", "is_valid"]
)
def test_silent_server_times_out_after_the_given_time_out(dns_server, check, timeout, seconds, outcome):
    # email_validator treats a DNS time-out as "deliverability unknown" and accepts the
    # address; its own default wait would be 15 seconds and dnspython's 5.
    responder = dns_server(ZONE, silent=True)

    result, elapsed = timed(check, "jane.doe@with-mx.example.org", timeout)

    assert result == outcome
    assert seconds - 0.1 <= elapsed < seconds + 1.0
    assert responder.queried()[0] == ("with-mx.example.org", "MX")
