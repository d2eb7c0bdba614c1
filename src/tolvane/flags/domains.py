"""Domain names in the one spelling that the flags compare: lower case, no final dot, the
ASCII (IDNA) form where the name has one, so that ``xn--bcher-kva.example`` and
``Bücher.example`` are one name."""

import functools

import idna

# Distinct domains whose spelling is kept; a run sees far fewer than this in practice, and
# past it the oldest ones are worked out again.
DOMAIN_CACHE_SIZE = 1 << 16


@functools.lru_cache(maxsize=DOMAIN_CACHE_SIZE)
def comparable_domain(domain: str) -> str:
    """``domain`` lower-cased, without its final dot, in its ASCII form when it has one;
    a name that IDNA rejects is kept in Unicode, case-folded."""
    name = domain.strip().rstrip(".")
    if name.isascii():
        return name.lower()
    try:
        return idna.encode(name, uts46=True).decode("ascii")
    except (idna.IDNAError, UnicodeError):
        return name.casefold()


def domain_of(address: str) -> str:
    """The part of ``address`` after its last ``@`` ("" when it has none)."""
    at = address.rfind("@")
    return address[at + 1 :] if at >= 0 else ""


def local_part_of(address: str) -> str:
    """The part of ``address`` before its last ``@`` (all of it when it has none)."""
    at = address.rfind("@")
    return address[:at] if at >= 0 else address
