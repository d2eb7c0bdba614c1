"""The first question of a domain, asked as soon as the input is read.

email_validator's deliverability routine asks first for a domain's MX records.  Asking
that when an address is read, rather than when a lane reaches it, lets the answer (or the
time-out of a domain that never answers) run while the lanes work through what was read
before it.  Only addresses whose syntax plainly passes email_validator's checks count: a
question about a domain that the routine would never reach is one the run need not ask.
The test is a plain ASCII shape, cheap enough for the checker's own process; addresses
of other shapes are left to their lane.
"""

from __future__ import annotations

import re

import dns.rdatatype
import email_validator

from tolvane.bulk.answers import Key

_MX = int(dns.rdatatype.MX)
# RFC 5321 limits, which email_validator enforces on the ASCII forms.
MAX_LOCAL_PART = 64
MAX_ADDRESS = 254
# A dot-atom local part, and a domain of letter-digit-hyphen labels whose last label
# starts with a letter.
_PLAIN_ADDRESS = re.compile(
    r"[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*"
    r"@((?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z](?:[a-z0-9-]{0,61}[a-z0-9])?)",
    re.IGNORECASE | re.ASCII,
)
# email_validator refuses these top-level names (its special-use domains).
_SPECIAL_USE_SUFFIXES = tuple("." + name for name in email_validator.SPECIAL_USE_DOMAIN_NAMES)


def first_question(domain: str, addresses: list[str], positions: list[int]) -> Key | None:
    """The MX question about ``domain`` (lower case) if one of its addresses (at
    ``positions``) is plain enough to be sure that validate asks it; else None."""
    if email_validator.TEST_ENVIRONMENT or not email_validator.GLOBALLY_DELIVERABLE:
        return None
    if domain.endswith(_SPECIAL_USE_SUFFIXES):
        return None
    for position in positions:
        address = addresses[position]
        if len(address) > MAX_ADDRESS or len(address) - len(domain) - 1 > MAX_LOCAL_PART:
            continue
        if _PLAIN_ADDRESS.fullmatch(address):
            return domain, _MX
    return None
