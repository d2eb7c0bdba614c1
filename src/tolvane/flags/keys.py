"""The key that tells two spellings of one address for one: what duplicates and
``--unique`` compare."""

import unicodedata

from tolvane.flags.domains import comparable_domain


def address_key(address: str, normalized: str | None = None) -> str:
    """The key of ``address``: its normalised form ``normalized`` where it has one (a
    valid address); otherwise the address without surrounding blanks, in Unicode's
    composed form, its domain as ``comparable_domain`` spells it.  The local part keeps
    its case: mail systems may tell ``Jane`` from ``jane``."""
    if normalized is not None:
        return normalized
    text = unicodedata.normalize("NFC", address.strip())
    local_part, at, domain = text.rpartition("@")
    return f"{local_part}@{comparable_domain(domain)}" if at else text
