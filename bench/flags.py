"""What the list cleaner's flags cost per address, in one process: the key of duplicates
and the first occurrence of each, the role mailbox, the throw-away domain and the
suggestion for a mistyped domain, each timed over the same list, and all of them together.

Two lists: one as lists are (addresses spread over a few thousand domains, the common
mail domains holding most, some typos among them), where the per-domain caches answer
most addresses, and one where every address has a domain of its own, where they answer
none.  Each figure is the best of a few rounds, in microseconds per address.

    ./dev bench flags                 200,000 addresses a list
    ./dev bench flags --size N        another size
"""

import argparse
import random
import sys
import time

import email_validator

from tolvane.bulk.normalized import normalized
from tolvane.bulk.results import VALID
from tolvane.cli import writers
from tolvane.cli.run import RESULTS_PER_WRITE as BATCH_SIZE
from tolvane.flags import (
    COMMON_MAIL_DOMAINS,
    DisposableDomains,
    DomainSuggester,
    FirstOccurrences,
    address_key,
    is_role_local_part,
    local_part_of,
)
from tolvane.flags.run import RunFlags

DEFAULT_SIZE = 200_000
SEED = 20260103
ROUNDS = 3
VALID_REASON = "Valid"
MICROSECONDS = 1e6
# Of the list as lists are: the share of addresses at a common mail domain, the domains
# the others are at, the share of those mistyped, and the share of role mailboxes.
COMMON_SHARE = 0.7
OTHER_DOMAINS = 3_000
TYPO_SHARE = 0.02
ROLE_SHARE = 0.03
FIRST_NAMES = ("jane", "john", "maria", "wei", "olga", "ahmed", "lucia", "kenji", "amara", "piotr")
LAST_NAMES = ("doe", "smith", "garcia", "chen", "ivanova", "khan", "rossi", "sato", "okafor", "nowak")
ROLES = ("info", "sales", "no-reply", "support", "admin")
# The other domains are made-up names of a few syllables, under common suffixes.
SYLLABLES = ("ka", "lo", "mer", "tan", "vis", "dor", "el", "fin", "gra", "hul", "is", "jor", "kel", "mu", "nor", "pa")
NAME_SYLLABLES = (2, 3, 4)
SUFFIXES = ("com", "net", "org", "de", "co.uk", "fr", "nl", "io")


def mistyped(domain, chooser):
    """``domain`` with two neighbouring characters of its name swapped."""
    position = chooser.randrange(max(domain.index(".") - 1, 1))
    return domain[:position] + domain[position + 1] + domain[position] + domain[position + 2 :]


def local_part(chooser, number):
    if chooser.random() < ROLE_SHARE:
        return chooser.choice(ROLES)
    return f"{chooser.choice(FIRST_NAMES)}.{chooser.choice(LAST_NAMES)}{number}"


def made_up_domain(chooser):
    name = "".join(chooser.choice(SYLLABLES) for _ in range(chooser.choice(NAME_SYLLABLES)))
    return f"{name}.{chooser.choice(SUFFIXES)}"


def usual_list(size, chooser):
    others = [made_up_domain(chooser) for _ in range(OTHER_DOMAINS)]
    addresses = []
    for number in range(size):
        domain = chooser.choice(COMMON_MAIL_DOMAINS) if chooser.random() < COMMON_SHARE else chooser.choice(others)
        if chooser.random() < TYPO_SHARE:
            domain = mistyped(domain, chooser)
        addresses.append(f"{local_part(chooser, number)}@{domain}")
    return addresses


def distinct_list(size, chooser):
    # Numbered, so that no two are alike.
    return [
        f"{local_part(chooser, number)}@{made_up_domain(chooser).replace('.', f'{number}.', 1)}"
        for number in range(size)
    ]


def flags_of(addresses):
    """Every flag of every address, taken as valid, as a run of the command flags them."""
    run = RunFlags()
    for line, address in enumerate(addresses, 1):
        run.flags(address, VALID, VALID_REASON, line)


def batch_flags(addresses):
    """The flags of every address, as the command works them out: a batch at a time."""
    run = RunFlags()
    for first in range(0, len(addresses), BATCH_SIZE):
        batch = addresses[first : first + BATCH_SIZE]
        run.columns(batch, [VALID] * len(batch), [VALID_REASON] * len(batch), batch, first + 1)


def normalized_form(addresses):
    """The workers' normalised form, which they work out for valid addresses only."""
    for address in addresses:
        normalized(address)


def valid_only(addresses):
    """The addresses email_validator takes (a mistyped domain may not be a domain name)."""
    taken = []
    for address in addresses:
        try:
            email_validator.validate_email(address, check_deliverability=False)
        except email_validator.EmailNotValidError:
            continue
        taken.append(address)
    return taken


def json_flags(addresses):
    """The flags' part of each JSON line (the verdict's part is written with or without it)."""
    for address in addresses:
        writers._json_flags((address, None, False, False, None))


def timed(work, addresses):
    best = float("inf")
    for _ in range(ROUNDS):
        started = time.perf_counter()
        work(addresses)
        best = min(best, time.perf_counter() - started)
    return best * MICROSECONDS / len(addresses)


def key_flag(addresses):
    for address in addresses:
        address_key(address)


def first_occurrence(addresses):
    occurrences = FirstOccurrences()
    for line, address in enumerate(addresses, 1):
        occurrences.first_position(address_key(address), line)


def role_flag(addresses):
    for address in addresses:
        is_role_local_part(local_part_of(address))


def disposable_flag(addresses):
    disposable = DisposableDomains()
    for address in addresses:
        disposable.address_is_disposable(address)


def suggestion_flag(addresses):
    suggester = DomainSuggester()
    for address in addresses:
        suggester.suggest(address, domain_answers=False)


CASES = (
    ("key of duplicates", key_flag),
    ("first occurrence, with its key", first_occurrence),
    ("role mailbox", role_flag),
    ("throw-away domain", disposable_flag),
    ("suggestion", suggestion_flag),
    ("all, with the run's counts", flags_of),
    ("all, the command's batches", batch_flags),
    ("normalised form (workers)", normalized_form),
    ("flags in a JSON line", json_flags),
)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="./dev bench flags", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--size", type=int, default=DEFAULT_SIZE, help="addresses a list")
    arguments = parser.parse_args(argv)
    chooser = random.Random(SEED)
    lists = (
        ("as lists are", usual_list(arguments.size, chooser)),
        ("distinct domains", distinct_list(arguments.size, chooser)),
    )
    print(f"{'µs per address':<30}" + "".join(f"{name:>20}" for name, _ in lists))
    valid_lists = {name: valid_only(addresses) for name, addresses in lists}
    for name, work in CASES:
        chosen = [valid_lists[list_name] if work is normalized_form else addresses for list_name, addresses in lists]
        print(f"{name:<30}" + "".join(f"{timed(work, addresses):>20.2f}" for addresses in chosen))
    return 0


if __name__ == "__main__":
    sys.exit(main())
