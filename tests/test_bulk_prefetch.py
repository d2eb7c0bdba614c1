"""Which addresses have their domain's first question asked as soon as they are read:
only those that email_validator's syntax checks surely let through to DNS."""

import email_validator
import pytest

from tolvane.bulk.prefetch import first_question

MX = 15


@pytest.mark.parametrize(
    "address, asked",
    [
        ("jane@example.org", True),
        ("Jane.Doe+tag@Mail-1.Example.ORG", True),
        ("j!#$%&'*+/=?^_`{|}~-@example.org", True),
        ("a" * 64 + "@example.org", True),
        # Plain enough for validate, not for the test: its lane asks.
        ("zoë@example.org", False),
        ('"quoted"@example.org', False),
        ("jane@example.1org", False),
        # Refused by validate before DNS.
        ("a" * 65 + "@example.org", False),
        ("jane@" + "a" * 240 + ".org", False),
        ("jane..doe@example.org", False),
        (".jane@example.org", False),
        ("jane.@example.org", False),
        ("jane@@example.org", False),
        ("jane@example", False),
        ("jane@-example.org", False),
        ("jane@example_.org", False),
        ("jane@example..org", False),
        ("jane@" + "x" * 64 + ".example.org", False),
        ("jane@printer.local", False),
        ("jane@host.localhost", False),
        ("jane@site.onion", False),
        ("jane@[192.0.2.1]", False),
    ],
)
def test_asked_ahead_only_where_validate_asks(address, asked):
    domain = address[address.rfind("@") + 1 :].lower()

    key = first_question(domain, [address], [0])

    assert key == ((domain, MX) if asked else None)
    if asked:
        email_validator.validate_email(address, check_deliverability=False)


def test_the_first_plain_address_of_a_domain_counts():
    addresses = ["zoë@example.org", "jane..doe@example.org", "jane@example.org"]

    assert first_question("example.org", addresses, [0, 1]) is None
    assert first_question("example.org", addresses, [0, 1, 2]) == ("example.org", MX)


@pytest.mark.parametrize("setting", ["TEST_ENVIRONMENT", "GLOBALLY_DELIVERABLE"])
def test_nothing_is_asked_ahead_where_validate_would_not_ask(monkeypatch, setting):
    monkeypatch.setattr(email_validator, setting, not getattr(email_validator, setting))

    assert first_question("example.org", ["jane@example.org"], [0]) is None
