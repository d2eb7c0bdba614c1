"""What a list cleaner reports beside the verdict, none of it changing the verdict: whether
a domain is a throw-away mail service (``disposable``), whether a mailbox is a role's
rather than a person's (``roles``), the domain a mistyped one was meant to be (``typos``),
the key that tells two spellings of one address for one (``keys``) and where each key was
first seen (``duplicates``).  ``tolvane.flags.run`` gives them all for each result of a run,
in input order; it is not imported here, since it brings in the bulk checker.

All of it is pure and cheap: static tables, and caches bounded in size per domain.
"""

from tolvane.flags.disposable import DisposableDomains
from tolvane.flags.domains import comparable_domain, domain_of, local_part_of
from tolvane.flags.duplicates import FirstOccurrences
from tolvane.flags.keys import address_key
from tolvane.flags.roles import COMMON_ROLE_MAILBOXES, RFC_2142_MAILBOXES, ROLE_MAILBOXES, is_role_local_part
from tolvane.flags.typos import COMMON_MAIL_DOMAINS, TLD_SLIPS, DomainSuggester, edit_distance

__all__ = [
    "COMMON_MAIL_DOMAINS",
    "COMMON_ROLE_MAILBOXES",
    "RFC_2142_MAILBOXES",
    "ROLE_MAILBOXES",
    "TLD_SLIPS",
    "DisposableDomains",
    "DomainSuggester",
    "FirstOccurrences",
    "address_key",
    "comparable_domain",
    "domain_of",
    "edit_distance",
    "is_role_local_part",
    "local_part_of",
]
