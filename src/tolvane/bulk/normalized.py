"""The normalised form of a valid address, as email_validator gives it.

For the common address, a local part of plain ASCII characters (RFC 5322's atext and
dots), the form is that local part as it is and the domain's ASCII form, which is
worked out once per domain.  Anything else (quoting, non-ASCII, a domain literal, a
mailbox name email_validator lowers) asks email_validator itself.
"""

from __future__ import annotations

import functools
import string

import email_validator
from email_validator.rfc_constants import CASE_INSENSITIVE_MAILBOX_NAMES
from email_validator.syntax import validate_email_domain_name

# The characters of a local part that email_validator hands back unchanged.
_PLAIN_LOCAL = frozenset(string.ascii_letters + string.digits + "!#$%&'*+-/=?^_`{|}~.")
_LOWERED_MAILBOXES = frozenset(CASE_INSENSITIVE_MAILBOX_NAMES)
# Domains whose ASCII form is kept, least recently used dropped first.
DOMAINS_KEPT = 4096


@functools.lru_cache(maxsize=DOMAINS_KEPT)
def _ascii_domain(domain: str, test_environment: bool, globally_deliverable: bool) -> str:
    info = validate_email_domain_name(
        domain, test_environment=test_environment, globally_deliverable=globally_deliverable
    )
    return info["ascii_domain"]


def normalized(address: str) -> str:
    """email_validator's normalised form of ``address``, its ASCII form where it has one.

    Only for an address that email_validator takes as valid: the common form is not
    checked again here.
    """
    local, _, domain = address.rpartition("@")
    if local and _PLAIN_LOCAL.issuperset(local) and not domain.startswith("["):
        if local.lower() not in _LOWERED_MAILBOXES:
            ascii_domain = _ascii_domain(domain, email_validator.TEST_ENVIRONMENT, email_validator.GLOBALLY_DELIVERABLE)
            return local + "@" + ascii_domain
    validated = email_validator.validate_email(address, check_deliverability=False)
    return validated.ascii_email or validated.normalized
