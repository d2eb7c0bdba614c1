"""Role mailboxes: addresses of a function (sales@, postmaster@) rather than of a person.

A local part is a role's when, lower-cased, without a ``+tag`` and without the separators
``.``, ``-`` and ``_``, it is one of ``ROLE_MAILBOXES``: so ``No-Reply``, ``no.reply`` and
``noreply+list`` are all ``noreply``.  Dropping the separators follows how people write
these names, and the price is small: a personal name spelt as a role with dots inside it
(``in.fo``) is not one anyone has.  Only the whole local part counts: ``sales.eu`` or
``jane.support`` are not roles.
"""

# RFC 2142, "Mailbox names for common services, roles and functions": the business
# (section 3), network operations (section 4) and internet service (section 5) names.
RFC_2142_MAILBOXES = frozenset(
    {
        "info",
        "marketing",
        "sales",
        "support",
        "abuse",
        "noc",
        "security",
        "postmaster",
        "hostmaster",
        "usenet",
        "news",
        "webmaster",
        "www",
        "uucp",
        "ftp",
    }
)

# Roles that lists commonly carry beyond RFC 2142, written without separators.
COMMON_ROLE_MAILBOXES = frozenset(
    {
        "accounting",
        "accounts",
        "admin",
        "administrator",
        "billing",
        "booking",
        "bookings",
        "careers",
        "compliance",
        "contact",
        "contactus",
        "customercare",
        "customerservice",
        "donotreply",
        "enquiries",
        "enquiry",
        "feedback",
        "finance",
        "hello",
        "help",
        "helpdesk",
        "hr",
        "inquiries",
        "inquiry",
        "it",
        "jobs",
        "legal",
        "mail",
        "mailerdaemon",
        "media",
        "newsletter",
        "noreply",
        "notifications",
        "office",
        "orders",
        "partners",
        "press",
        "privacy",
        "recruiting",
        "recruitment",
        "reservations",
        "root",
        "service",
        "services",
        "shop",
        "staff",
        "sysadmin",
        "team",
        "tech",
        "webadmin",
        "welcome",
    }
)

ROLE_MAILBOXES = RFC_2142_MAILBOXES | COMMON_ROLE_MAILBOXES

SUBADDRESS_SEPARATOR = "+"


def is_role_local_part(local_part: str) -> bool:
    """Whether ``local_part`` (what precedes the ``@``) names a role, not a person."""
    # Chained replacements: several times faster than str.translate, on every address.
    name = local_part.lower().partition(SUBADDRESS_SEPARATOR)[0].replace(".", "").replace("-", "").replace("_", "")
    return name.strip().strip('"') in ROLE_MAILBOXES
