"""Suggestions for mistyped domains: ``gmial.com`` was meant to be ``gmail.com``.

The domains a typo is matched against are the commonest mail domains (``COMMON_MAIL_DOMAINS``)
and those that a run found valid often (``DomainSuggester.count_valid``).  Distance is the
Damerau-Levenshtein one in its optimal-string-alignment form: an insertion, a deletion, a
substitution or the swap of two neighbouring characters each cost one edit.

A suggestion is a cost when it is wrong, so it is made only where a slip is the likely
story:
- a top-level domain that does not exist and is a known slip (``.con``, ``.cmo``) is
  corrected, and the result matched again;
- a domain known not to answer with mail servers gets the nearest candidate within one edit, or two
  once the domain is longer than ``SHORT_DOMAIN_LENGTH``: below that, two edits turn too
  many real names into one another;
- a domain that answers with mail servers, or may (typo domains often do, parked for
  the mail people send them), gets a suggestion only when it is one edit from a far more
  common domain under the same registry suffix, and is long enough for one edit to be
  telling (``q.com`` and ``qq.com`` are both real); a different suffix is a real
  regional site far more often than a slip (``yahoo.com.ar`` against ``yahoo.com.au``);
- either way, the registry suffix takes one edit at most (``hotmail.cl`` is
  no ``hotmail.com``), and a two-letter country code is taken for a slip of another only
  when the two differ in one key and the keys are neighbours (``libero.iy``): most
  countries' codes are one edit from another's, and ``yahoo.ie`` is no ``yahoo.de``.
"""

import functools
from collections import defaultdict
from collections.abc import Iterable

from tolvane.flags.domains import DOMAIN_CACHE_SIZE, comparable_domain, domain_of, local_part_of

# The domains that most of the world's personal mailboxes are at, the commonest first
# (the order breaks ties between equally near candidates).  The global services come
# first; then the big providers and ISPs of the countries with the most users of each,
# from the shares their providers and surveys of sign-up lists report: a typo list is
# mostly typos of these.  A domain here is never itself corrected, so real domains one
# edit apart from one another (mail.com, email.com and gmail.com; 126.com and 163.com)
# are all here.
COMMON_MAIL_DOMAINS: tuple[str, ...] = (
    # Global.
    "gmail.com",
    "yahoo.com",
    "hotmail.com",
    "outlook.com",
    "icloud.com",
    "aol.com",
    "live.com",
    "msn.com",
    "me.com",
    "mac.com",
    "googlemail.com",
    "ymail.com",
    "rocketmail.com",
    "protonmail.com",
    "proton.me",
    "pm.me",
    "zoho.com",
    "yandex.com",
    "mail.com",
    "email.com",
    "gmx.com",
    "fastmail.com",
    "tutanota.com",
    "aim.com",
    # North America.
    "comcast.net",
    "verizon.net",
    "att.net",
    "sbcglobal.net",
    "bellsouth.net",
    "cox.net",
    "charter.net",
    "earthlink.net",
    "optonline.net",
    "yahoo.ca",
    "hotmail.ca",
    "shaw.ca",
    "rogers.com",
    "sympatico.ca",
    # United Kingdom and Ireland.
    "yahoo.co.uk",
    "hotmail.co.uk",
    "live.co.uk",
    "btinternet.com",
    "sky.com",
    "virginmedia.com",
    "ntlworld.com",
    "talktalk.net",
    "eircom.net",
    # Germany, Austria, Switzerland.
    "gmx.de",
    "gmx.net",
    "gmx.at",
    "gmx.ch",
    "web.de",
    "t-online.de",
    "freenet.de",
    "arcor.de",
    "hotmail.de",
    "yahoo.de",
    "bluewin.ch",
    # France.
    "orange.fr",
    "wanadoo.fr",
    "free.fr",
    "sfr.fr",
    "laposte.net",
    "hotmail.fr",
    "yahoo.fr",
    "live.fr",
    "neuf.fr",
    # Italy, Spain, Portugal.
    "libero.it",
    "virgilio.it",
    "tiscali.it",
    "alice.it",
    "hotmail.it",
    "yahoo.it",
    "hotmail.es",
    "yahoo.es",
    "sapo.pt",
    # Benelux and the Nordics.
    "ziggo.nl",
    "kpnmail.nl",
    "hotmail.nl",
    "telenet.be",
    "skynet.be",
    "hotmail.se",
    "telia.com",
    # Central and Eastern Europe.
    "wp.pl",
    "o2.pl",
    "interia.pl",
    "onet.pl",
    "seznam.cz",
    "mail.ru",
    "yandex.ru",
    "rambler.ru",
    "bk.ru",
    "list.ru",
    "inbox.ru",
    "ukr.net",
    # Latin America.
    "uol.com.br",
    "bol.com.br",
    "terra.com.br",
    "ig.com.br",
    "yahoo.com.br",
    "hotmail.com.br",
    "yahoo.com.mx",
    "hotmail.com.ar",
    "yahoo.com.ar",
    # Asia and Oceania.
    "qq.com",
    "163.com",
    "126.com",
    "sina.com",
    "sohu.com",
    "foxmail.com",
    "yeah.net",
    "naver.com",
    "daum.net",
    "hanmail.net",
    "yahoo.co.jp",
    "docomo.ne.jp",
    "ezweb.ne.jp",
    "rediffmail.com",
    "yahoo.co.in",
    "yahoo.com.au",
    "bigpond.com",
    "optusnet.com.au",
)

# Top-level domains that do not exist and are slips for one that does.
TLD_SLIPS = {
    "con": "com",
    "cmo": "com",
    "ocm": "com",
    "coom": "com",
    "comm": "com",
    "cpm": "com",
    "vom": "com",
    "xom": "com",
    "cim": "com",
    "nte": "net",
    "ner": "net",
    "nrt": "net",
    "ogr": "org",
    "orgg": "org",
    "rog": "org",
}

# Second-level labels under which a country's registry sells names (co.uk, com.br).
GENERIC_SECOND_LEVELS = frozenset({"ac", "co", "com", "edu", "gov", "ne", "net", "or", "org"})

# Up to this many characters, a domain is matched within one edit; longer ones within
# MAX_EDITS.
SHORT_DOMAIN_LENGTH = 9
MAX_EDITS = 2
# Edits that a registry suffix may take (see plausible_slip).
MAX_SUFFIX_EDITS = 1
# Distinct suffixes whose near candidates' suffixes are kept.
SUFFIX_CACHE_SIZE = 1 << 10
# A domain that answers, shorter than this, is not doubted at all.
MIN_LENGTH_TO_DOUBT_VALID = 8
# How often, as if counted in a run, a domain of COMMON_MAIL_DOMAINS is taken to be seen:
# in any list it is far more common than any one domain outside it.
COMMON_DOMAIN_WEIGHT = 1000
# A domain that answers is doubted only for a candidate at least this many times as common.
FAR_MORE_COMMON = 10
# A valid domain seen this many times in a run becomes a candidate, at the next
# checkpoint: when the valid addresses counted reach FIRST_LEARNING_CHECKPOINT, twice as
# many, and so on.  The near candidates cached stay valid: a domain's are brought up to
# date with the candidates learned since, when it comes again.
SEEN_OFTEN = 5
FIRST_LEARNING_CHECKPOINT = 1_000
# Bounds of what a run's counts keep: distinct domains counted, and candidates learned.
MAX_COUNTED_DOMAINS = 100_000
MAX_LEARNED_DOMAINS = 1_000
# Up to this many candidates learned since a domain's near candidates were cached, they
# are matched one by one; beyond it, finding them all again through the index is cheaper.
MAX_CANDIDATES_MATCHED_ALONE = 16

NearCandidates = tuple[tuple[int, str], ...]


def edit_distance(first: str, second: str) -> int:
    """The number of insertions, deletions, substitutions and swaps of neighbouring
    characters that turn ``first`` into ``second`` (no substring edited twice)."""
    before_previous: list[int] = []
    previous = list(range(len(second) + 1))
    for row, first_char in enumerate(first, 1):
        current = [row] + [0] * len(second)
        for column, second_char in enumerate(second, 1):
            cost = min(
                previous[column] + 1, current[column - 1] + 1, previous[column - 1] + (first_char != second_char)
            )
            if row > 1 and column > 1 and first_char == second[column - 2] and first[row - 2] == second_char:
                cost = min(cost, before_previous[column - 2] + 1)
            current[column] = cost
        before_previous, previous = previous, current
    return previous[-1]


def deletions(word: str, depth: int) -> set[str]:
    """``word`` and every string made from it by deleting one character, or two when
    ``depth`` is 2."""
    length = len(word)
    found = {word}
    found.update([word[:first] + word[first + 1 :] for first in range(length)])
    if depth > 1:
        found.update(
            [
                word[:first] + word[first + 1 : second] + word[second + 1 :]
                for first in range(length)
                for second in range(first + 1, length)
            ]
        )
    return found


def registry_suffix(domain: str) -> str:
    """The part of ``domain`` that a registry sells names under: ``com``, ``co.uk``."""
    labels = domain.rsplit(".", 2)
    if len(labels) == 3 and labels[1] in GENERIC_SECOND_LEVELS:
        return f"{labels[1]}.{labels[2]}"
    return labels[-1]


def split_domain(domain: str) -> tuple[str, str]:
    """``domain`` as the name registered and its registry suffix: ("mail.example", "co.uk")."""
    suffix = registry_suffix(domain)
    return domain[: len(domain) - len(suffix) - 1], suffix


# The letter rows of a QWERTY keyboard, each set off by half a key from the one above.
KEYBOARD_ROWS = ("qwertyuiop", "asdfghjkl", "zxcvbnm")
KEY_OFFSET_PER_ROW = 0.5
KEY_POSITIONS = {
    key: (column + KEY_OFFSET_PER_ROW * row, row)
    for row, keys in enumerate(KEYBOARD_ROWS)
    for column, key in enumerate(keys)
}
COUNTRY_CODE_LENGTH = 2


def neighbouring_keys(first: str, second: str) -> bool:
    """Whether ``first`` and ``second`` are keys next to one another, in a row or across."""
    if first not in KEY_POSITIONS or second not in KEY_POSITIONS or first == second:
        return False
    (first_x, first_y), (second_x, second_y) = KEY_POSITIONS[first], KEY_POSITIONS[second]
    return abs(first_x - second_x) <= 1 and abs(first_y - second_y) <= 1


def plausible_slip(domain: str, candidate: str) -> bool:
    """Whether typing ``domain`` for ``candidate`` is a plausible slip: their registry
    suffixes one edit apart at most (a lost dot aside), and two-letter country codes
    that differ one neighbouring key apart."""
    if "." not in domain:
        return True
    suffix, candidate_suffix = registry_suffix(domain), registry_suffix(candidate)
    if suffix == candidate_suffix:
        return True
    if edit_distance(suffix, candidate_suffix) > MAX_SUFFIX_EDITS:
        return False
    name, _, code = domain.rpartition(".")
    candidate_name, _, candidate_code = candidate.rpartition(".")
    if name != candidate_name or len(code) != COUNTRY_CODE_LENGTH or len(candidate_code) != COUNTRY_CODE_LENGTH:
        return True
    differences = [(key, other) for key, other in zip(code, candidate_code, strict=True) if key != other]
    return len(differences) == 1 and neighbouring_keys(*differences[0])


def without_tld_slip(domain: str) -> str:
    """``domain`` with a top-level domain of TLD_SLIPS corrected."""
    name, dot, tld = domain.rpartition(".")
    return f"{name}.{TLD_SLIPS[tld]}" if dot and tld in TLD_SLIPS else domain


class DomainSuggester:
    """Suggests the domain that a mistyped one was meant to be, from ``common_domains``
    (the commonest first) and from the domains that a run counts as valid often.

    Memory is bounded: MAX_COUNTED_DOMAINS distinct domains counted (later ones are not),
    MAX_LEARNED_DOMAINS of them candidates, and the near candidates of DOMAIN_CACHE_SIZE
    domains cached.  Suggesting is safe from many threads at once; ``count_valid`` is not.
    """

    def __init__(self, common_domains: Iterable[str] = COMMON_MAIL_DOMAINS) -> None:
        common = dict.fromkeys(comparable_domain(domain) for domain in common_domains)
        self._common = frozenset(common)
        # Every candidate, common or learned, by rank: the commonest first.
        self._rank = {domain: rank for rank, domain in enumerate(common)}
        self._counts: dict[str, int] = {}
        self._counted = 0
        self._next_checkpoint = FIRST_LEARNING_CHECKPOINT
        self._seen_often: list[str] = []
        # Candidates by the strings that deleting up to MAX_EDITS characters of their
        # names gives, the candidates' names and suffixes, and the suffixes.
        self._index: defaultdict[str, list[str]] = defaultdict(list)
        self._parts: dict[str, tuple[str, str]] = {}
        self._suffixes: set[str] = set()
        self._longest_name = 0
        for domain in self._common:
            self._add_candidate(domain)
        # The candidates learned, in order; each domain's near candidates cached with how
        # many of them were known then, as its domain corrected and those candidates.
        self._learned: list[str] = []
        self._near_cache: dict[str, tuple[int, tuple[str, NearCandidates]]] = {}
        self._near_suffixes = functools.lru_cache(maxsize=SUFFIX_CACHE_SIZE)(self._find_near_suffixes)

    def count_valid(self, domain: str) -> None:
        """Counts one address of the run at ``domain``, which proved valid."""
        name = comparable_domain(domain)
        count = self._counts.get(name, 0) + 1
        if count > 1 or len(self._counts) < MAX_COUNTED_DOMAINS:
            self._counts[name] = count
            if count == SEEN_OFTEN and name not in self._rank:
                self._seen_often.append(name)
        self._counted += 1
        if self._counted >= self._next_checkpoint:
            self._next_checkpoint *= 2
            self._learn(self._seen_often)
            self._seen_often = []

    def popularity(self, domain: str) -> int:
        """How common ``domain`` is: its count in the run, and COMMON_DOMAIN_WEIGHT more
        for a domain of the common ones."""
        return self._counts.get(domain, 0) + (COMMON_DOMAIN_WEIGHT if domain in self._common else 0)

    def suggest_domain(self, domain: str, *, domain_answers: bool) -> str | None:
        """The domain that ``domain`` was likely meant to be, or None.

        ``domain_answers`` tells whether ``domain`` answers with mail servers, or may: a
        lookup that got no answer proves nothing, and an address that is invalid for its
        local part says nothing of its domain.  Only False for a domain known not to
        answer lets a suggestion be made on nearness alone.
        """
        name = comparable_domain(domain)
        if name in self._rank:
            return None
        corrected, near = self._near_candidates(name)
        if corrected != name:
            return self._most_likely(near) or corrected
        if domain_answers:
            if len(name) < MIN_LENGTH_TO_DOUBT_VALID:
                return None
            threshold = FAR_MORE_COMMON * max(self._counts.get(name, 0), 1)
            suffix = registry_suffix(name)
            near = tuple(
                (distance, candidate)
                for distance, candidate in near
                if distance == 1 and registry_suffix(candidate) == suffix and self.popularity(candidate) >= threshold
            )
        return self._most_likely(near)

    def suggest(self, address: str, *, domain_answers: bool) -> str | None:
        """``address`` with the domain it was likely meant to have, or None."""
        suggested = self.suggest_domain(domain_of(address), domain_answers=domain_answers)
        return None if suggested is None else f"{local_part_of(address)}@{suggested}"

    def _most_likely(self, near: Iterable[tuple[int, str]]) -> str | None:
        best = min(near, key=lambda entry: (entry[0], -self.popularity(entry[1]), self._rank[entry[1]]), default=None)
        return None if best is None else best[1]

    def _learn(self, domains: Iterable[str]) -> None:
        for domain in domains:
            if len(self._rank) - len(self._common) >= MAX_LEARNED_DOMAINS:
                break
            # A typo domain that answers, however often seen, is no candidate.
            if self.suggest_domain(domain, domain_answers=True) is None:
                new_suffix = split_domain(domain)[1] not in self._suffixes
                self._rank[domain] = len(self._rank)
                self._add_candidate(domain)
                self._learned.append(domain)
                if new_suffix:
                    # A suffix changes the readings of a domain without dots and the
                    # suffixes near each: what was cached holds no more.
                    self._near_cache.clear()
                    self._near_suffixes.cache_clear()

    def _add_candidate(self, domain: str) -> None:
        name, suffix = split_domain(domain)
        self._parts[domain] = (name, suffix)
        self._suffixes.add(suffix)
        self._longest_name = max(self._longest_name, len(name))
        for variant in deletions(name, MAX_EDITS):
            self._index[variant].append(domain)

    def _find_near_suffixes(self, suffix: str) -> dict[str, int]:
        near = {candidate: edit_distance(suffix, candidate) for candidate in self._suffixes}
        return {candidate: distance for candidate, distance in near.items() if distance <= MAX_SUFFIX_EDITS}

    def _near_candidates(self, domain: str) -> tuple[str, NearCandidates]:
        """``domain`` corrected, and the candidates near it, from the cache where it can."""
        cached = self._near_cache.get(domain)
        if cached is not None and cached[0] == len(self._learned):
            return cached[1]
        return self._refreshed(domain, cached)

    def _refreshed(
        self, domain: str, cached: tuple[int, tuple[str, NearCandidates]] | None
    ) -> tuple[str, NearCandidates]:
        known = len(self._learned)
        if cached is None or known - cached[0] > MAX_CANDIDATES_MATCHED_ALONE:
            found = self._find_near_candidates(domain)
            if cached is None and len(self._near_cache) >= DOMAIN_CACHE_SIZE:
                self._near_cache.clear()
        else:
            matched, (corrected, near) = cached
            learned = self._match(corrected, self._learned[matched:known])
            found = corrected, tuple(sorted(near + tuple((distance, name) for name, distance in learned.items())))
        self._near_cache[domain] = (known, found)
        return found

    def _readings(self, corrected: str) -> tuple[int, list[tuple[str, str, int]]]:
        """The edits allowed for ``corrected``, and its readings as name, suffix and the
        edits that reading takes."""
        limit = 1 if len(corrected) <= SHORT_DOMAIN_LENGTH else MAX_EDITS
        if "." in corrected:
            return limit, [(*split_domain(corrected), 0)]
        # A lost dot, before any suffix that the domain ends with.
        return limit, [
            (corrected[: -len(suffix)], suffix, 1)
            for suffix in self._suffixes
            if len(corrected) > len(suffix) and corrected.endswith(suffix)
        ]

    def _match(self, corrected: str, candidates: list[str]) -> dict[str, int]:
        """Those of ``candidates`` near ``corrected``, each with its distance: what the
        index would find of them, without it."""
        limit, readings = self._readings(corrected)
        near: dict[str, int] = {}
        for name, suffix, edits in readings:
            near_suffixes = self._near_suffixes(suffix)
            for candidate in candidates:
                candidate_name, candidate_suffix = self._parts[candidate]
                suffix_edits = near_suffixes.get(candidate_suffix)
                if suffix_edits is None or candidate in near:
                    continue
                # Names further apart in length than the edits left cannot be near.
                if abs(len(name) - len(candidate_name)) > limit - edits - suffix_edits:
                    continue
                distance = edits + suffix_edits + edit_distance(name, candidate_name)
                if distance <= limit and plausible_slip(corrected, candidate):
                    near[candidate] = distance
        return near

    def _find_near_candidates(self, domain: str) -> tuple[str, NearCandidates]:
        # The name and the suffix are matched apart: suffixes are few, and a name is
        # shorter than its domain.  Two names within k edits share a string that each
        # gives with at most k deletions: the index holds every candidate name's, so a
        # name's own find them all.
        corrected = without_tld_slip(domain)
        limit, readings = self._readings(corrected)
        near: dict[str, int] = {}
        for name, suffix, edits in readings:
            near_suffixes = self._near_suffixes(suffix)
            if len(name) > self._longest_name + limit or not near_suffixes:
                continue
            for variant in deletions(name, limit - edits):
                for candidate in self._index.get(variant, ()):
                    candidate_name, candidate_suffix = self._parts[candidate]
                    suffix_edits = near_suffixes.get(candidate_suffix)
                    if suffix_edits is None or candidate in near:
                        continue
                    distance = edits + suffix_edits + edit_distance(name, candidate_name)
                    if distance <= limit and plausible_slip(corrected, candidate):
                        near[candidate] = distance
        return corrected, tuple(sorted((distance, candidate) for candidate, distance in near.items()))
