"""The normalised form of a valid address: the same as email_validator's own, cheaply."""

import pytest
from email_validator import EmailNotValidError, validate_email
from hypothesis import given, settings
from hypothesis import strategies as st

from tolvane.bulk.normalized import normalized

PLAIN_LOCAL = st.text("abcXYZ019.!#$%&'*+-/=?^_`{|}~", min_size=1, max_size=12)
UNICODE_LOCAL = st.text("aZ9.éßÅ\u0065\u0301ñ漢", min_size=1, max_size=8)
QUOTED_LOCAL = st.builds(lambda text: f'"{text}"', st.text('ab .@\\\\"', max_size=6))
MAILBOX_NAMES = st.sampled_from(["postmaster", "Abuse", "NOC", "hostmaster", "Security"])
LABEL = st.text("abcXYZ09-", min_size=1, max_size=10) | st.sampled_from(["bücher", "ÉCOLE", "例え", "xn--bcher-kva"])
DOMAIN = st.builds(
    lambda labels, tld: ".".join([*labels, tld]),
    st.lists(LABEL, min_size=1, max_size=3),
    st.sampled_from(["org", "COM", "de", "рф"]),
)
LITERAL = st.sampled_from(["[127.0.0.1]", "[IPv6:::1]"])
ADDRESS = st.builds(
    lambda local, domain: f"{local}@{domain}",
    PLAIN_LOCAL | UNICODE_LOCAL | QUOTED_LOCAL | MAILBOX_NAMES,
    DOMAIN | LITERAL,
)


def email_validators_form(address):
    validated = validate_email(address, check_deliverability=False)
    return validated.ascii_email or validated.normalized


@settings(max_examples=2000, deadline=None)
@given(ADDRESS)
def test_the_same_as_email_validators_for_every_valid_address(address):
    try:
        expected = email_validators_form(address)
    except EmailNotValidError:
        return  # not valid: no normalised form to compare
    assert normalized(address) == expected


@pytest.mark.parametrize(
    ("address", "expected"),
    [
        ("Jane.Doe@Example.ORG", "Jane.Doe@example.org"),
        ("jane@bücher.de", "jane@xn--bcher-kva.de"),
        ("jösé@bücher.de", "jösé@bücher.de"),
        ("POSTMASTER@example.org", "postmaster@example.org"),
    ],
)
def test_known_forms(address, expected):
    assert normalized(address) == expected
