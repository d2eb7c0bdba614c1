"""The bulk benchmark's workload: a zone of generated domains and a list of addresses at them.

Domain popularity follows a Zipf law, as in real lists where a few providers hold a large
share of the addresses, and every domain gets one kind of DNS answer.  Everything follows
from a seed, so two runs check the same list against the same zone.
"""

from __future__ import annotations

import dataclasses
import itertools
import random

DOMAIN_COUNT = 20_000
ZIPF_EXPONENT = 1.0
SYNTAX_ERROR_SHARE = 0.05
SEED = 11

# The most popular domains are mail providers: they always have MX records.
MAIL_PROVIDER_RANKS = 10

MX = "mx"
NXDOMAIN = "nxdomain"
NULL_MX = "null_mx"
A_FALLBACK = "a_fallback"
SPF_REJECT = "spf_reject"
NO_MAIL = "no_mail"
SILENT = "silent"
# The kinds whose answers make email_validator reject an address.
REJECTING = {NXDOMAIN, NULL_MX, SPF_REJECT, NO_MAIL}

# How the other domains are shared among the kinds, in per cent.
KIND_SHARES = {MX: 50, NXDOMAIN: 25, NULL_MX: 10, A_FALLBACK: 8, SPF_REJECT: 4, NO_MAIL: 3}

# A few domains never answer: one per this many domains, at least one.
DOMAINS_PER_SILENT_DOMAIN = 2500
# Silent domains are picked where the list is expected to hold about this many addresses
# of each: present in the list, yet not so many that the runners paying one time-out per
# address spend the run waiting.
ADDRESSES_PER_SILENT_DOMAIN = 4

TOP_LEVEL_DOMAINS = ("com", "net", "org", "de", "fr", "io", "nl", "se")
SYLLABLES = ("ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "zen", "mar", "pol", "dor", "fin", "gal")
FIRST_NAMES = ("anna", "ben", "chloe", "david", "emma", "felix", "greta", "hugo", "ines", "jan", "zoë", "josé")
LAST_NAMES = ("smith", "müller", "garcia", "rossi", "novak", "jensen", "silva", "kim", "dubois", "ivanova")
# Shares of the address forms among well-formed addresses.
TAGGED_SHARE = 0.05
UPPER_CASE_DOMAIN_SHARE = 0.02
# A domain label one character longer than the 63 that DNS allows.
TOO_LONG_LABEL = "x" * 64


@dataclasses.dataclass
class Workload:
    addresses: list[str]
    zone: dict[str, str]  # domain name -> kind of answer

    @property
    def silent_domains(self) -> set[str]:
        return {name for name, kind in self.zone.items() if kind == SILENT}

    def write(self, path):
        with open(path, "w", encoding="utf-8") as handle:
            for address in self.addresses:
                handle.write(address + "\n")


def domain_name(rank, rng):
    word = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 3)))
    return f"{word}{rank}.{rng.choice(TOP_LEVEL_DOMAINS)}"


def zipf_weights(count):
    return [1.0 / (rank**ZIPF_EXPONENT) for rank in range(1, count + 1)]


def silent_ranks(size, domain_count, weights):
    """Ranks (counted from 0) of the domains that never answer."""
    count = max(1, domain_count // DOMAINS_PER_SILENT_DOMAIN)
    total = sum(weights)
    # The first rank whose expected share of the list falls to ADDRESSES_PER_SILENT_DOMAIN.
    first = next(
        (rank for rank, weight in enumerate(weights) if size * weight / total <= ADDRESSES_PER_SILENT_DOMAIN),
        domain_count - count,
    )
    first = min(max(first, MAIL_PROVIDER_RANKS), domain_count - count)
    return range(first, first + count)


def build_zone(size, domain_count, rng, weights):
    """Domain names in rank order, and the zone."""
    names = [domain_name(rank, rng) for rank in range(domain_count)]
    kinds = list(KIND_SHARES)
    shares = list(KIND_SHARES.values())
    zone = {}
    for rank, name in enumerate(names):
        zone[name] = MX if rank < MAIL_PROVIDER_RANKS else rng.choices(kinds, shares)[0]
    for rank in silent_ranks(size, domain_count, weights):
        zone[names[rank]] = SILENT
    return names, zone


def local_part(rng):
    first, last = rng.choice(FIRST_NAMES), rng.choice(LAST_NAMES)
    form = rng.randrange(4)
    if form == 0:
        local = f"{first}.{last}"
    elif form == 1:
        local = f"{first[0]}{last}{rng.randrange(100)}"
    elif form == 2:
        local = f"{first}_{last}{rng.randrange(1000)}"
    else:
        local = f"{first}{rng.randrange(10000)}"
    if rng.random() < TAGGED_SHARE:
        local += f"+{rng.choice(SYLLABLES)}"
    return local


# Ways to break an address that email_validator's syntax check rejects, each from
# (local part, domain).  None contains white space: email_validator's command-line tool
# prints an address and its reason separated by a space.
SYNTAX_ERRORS = (
    lambda local, domain: f"{local}{domain}",  # no @-sign
    lambda local, domain: f"{local}@@{domain}",
    lambda local, domain: f"{local}@{local}@{domain}",
    lambda local, domain: f"{local}..x@{domain}",
    lambda local, domain: f".{local}@{domain}",
    lambda local, domain: f"{local}.@{domain}",
    lambda local, domain: f"{local},x@{domain}",
    lambda local, domain: f"{local}(x)@{domain}",
    lambda local, domain: f"@{domain}",
    lambda local, domain: f"{local}@{domain.split('.')[0]}",  # no period in the domain
    lambda local, domain: f"{local}@-{domain}",
    lambda local, domain: f"{local}@{domain.replace('.', '_.', 1)}",
    lambda local, domain: f"{local}@{domain.replace('.', '..', 1)}",
    lambda local, domain: f"{local}@{TOO_LONG_LABEL}.{domain}",
)


def generate(size, *, domain_count=DOMAIN_COUNT, seed=SEED):
    """The list of ``size`` addresses over ``domain_count`` domains, and its zone."""
    rng = random.Random(seed)
    weights = zipf_weights(domain_count)
    names, zone = build_zone(size, domain_count, rng, weights)
    cumulative = list(itertools.accumulate(weights))
    addresses = []
    for rank in rng.choices(range(domain_count), cum_weights=cumulative, k=size):
        local, domain = local_part(rng), names[rank]
        if rng.random() < SYNTAX_ERROR_SHARE:
            addresses.append(rng.choice(SYNTAX_ERRORS)(local, domain))
            continue
        if rng.random() < UPPER_CASE_DOMAIN_SHARE:
            domain = domain.upper()
        addresses.append(f"{local}@{domain}")
    return Workload(addresses, zone)
