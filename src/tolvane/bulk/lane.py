"""Checking addresses on one thread: resolve first, validate after.

A lane gets parts (some addresses of the input) and checks each address with one call
of ``EmailAddress.validate``, made only once the answers that call will ask for are in.
To learn which those are, it runs email_validator's own deliverability routine for each
new domain against the answers it holds: a question it does not hold yet is asked of the
run's DNS engine, the routine stops there (``Pending``) and runs again when the answer
comes.  Once the routine gets through, the domain's waiting addresses are validated,
their lookups answered from the lane's store.  A domain that is not a valid domain name
asks nothing: validate rejects its addresses without DNS.

The same lane runs in a worker process and, for small input, on a thread of the
checker's own process.
"""

from __future__ import annotations

import collections
import contextlib
import queue
import time
from collections.abc import Callable
from typing import Any

import email_validator
from email_validator.deliverability import validate_email_deliverability
from email_validator.syntax import validate_email_domain_name

from tolvane.bulk import answers
from tolvane.bulk.answers import Entry, Key, Pending
from tolvane.bulk.normalized import normalized
from tolvane.bulk.results import INVALID, UNKNOWN, VALID

# Results sent back together at most; fewer when the lane has nothing else to do, or
# when the oldest of them has waited RESULT_WAIT seconds (answers that keep coming
# would otherwise hold the first results back until the lane runs dry).
RESULTS_PER_MESSAGE = 2000
RESULT_WAIT = 0.05
# Domains kept beyond those with waiting addresses, least recently used dropped first.
IDLE_DOMAINS_LIMIT = 8192
# Seconds beyond the DNS time-out that validate waits for an answer it asked for itself.
ANSWER_WAIT_MARGIN = 1.0
# Distinct reasons kept to hand out one object for each: a message pickles a reason once
# however many results share it, and the checker holds one copy.
REASONS_KEPT = 4096

# An address waiting for its domain's answers: part id, position in the part, address.
_Waiting = tuple[int, int, str]


class _Domain:
    """What a lane knows of one domain (the text after an address's last @-sign)."""

    __slots__ = ("text", "ascii", "i18n", "asked_about", "keys", "waiting", "pinned", "consulted")

    def __init__(self, text: str, ascii_name: str | None, i18n: str | None) -> None:
        self.text = text
        # None: not a domain name that DNS would be asked about.
        self.ascii = ascii_name
        self.i18n = i18n
        # Whether an address of it got through the syntax checks, so that validate asks
        # DNS about it: until one does, nothing is asked.
        self.asked_about = False
        # The questions its deliverability routine asked the last time it got through.
        self.keys: tuple[Key, ...] | None = None
        # Addresses waiting for answers (None: none are), and the answers pinned for them.
        self.waiting: list[_Waiting] | None = None
        self.pinned: list[Key] = []
        self.consulted: list[Key] = []


def domain_names(domain: str) -> tuple[str | None, str | None]:
    """The ASCII and Unicode forms of a domain as validate_email would ask DNS about it,
    or (None, None) when it would not ask (not a valid domain name, a literal)."""
    if not domain or (domain.startswith("[") and domain.endswith("]")) or email_validator.TEST_ENVIRONMENT:
        return None, None
    try:
        info = validate_email_domain_name(
            domain, test_environment=False, globally_deliverable=email_validator.GLOBALLY_DELIVERABLE
        )
    except Exception:
        return None, None
    return info["ascii_domain"], info["domain"]


def _normalized(address: str) -> str | None:
    """The normalised form of a valid address; None where email_validator, unlike the
    validate in use (a user may wrap it), does not take the address."""
    try:
        return normalized(address)
    except email_validator.EmailNotValidError:
        return None


class Lane:
    """Checks the parts it is given, on the thread that calls ``run``.

    ``next_event(timeout)`` gives the lane's next message (blocking; ``queue.Empty``
    when the time-out passes): ("run", seconds), ("part", id, addresses),
    ("answer", key, wire response or None, timed out), ("stop",) or ("eof",).
    ``ask(key, priority)`` asks the run's engine; its outcome comes back as an "answer"
    message.  The priority is the id of the oldest part waiting for it: lower goes first.
    ``send(results, totals)`` hands on results: a list of (part id, positions,
    statuses, reasons, normalised forms) and the running totals (addresses, questions asked, CPU seconds).
    """

    def __init__(
        self,
        next_event: Callable[[float | None], tuple[Any, ...]],
        ask: Callable[[Key, int], None],
        send: Callable[
            [list[tuple[int, list[int], list[str], list[str], list[str | None]]], tuple[int, int, float]], None
        ],
    ) -> None:
        from tolvane.email_address import EmailAddress

        self._validate = EmailAddress.validate
        self._next_event = next_event
        self._ask_engine = ask
        self._send = send
        self._budget = 0.0
        self._store = answers.AnswerStore()
        self._answers = answers.RunAnswers(self._store, self._wait_for)
        self._prefetcher = _Prefetcher(self)
        self._domains: dict[str, _Domain] = {}
        self._idle_domains: collections.OrderedDict[str, None] = collections.OrderedDict()
        # Questions asked and not answered yet, with the domains waiting for each.
        self._asked: dict[Key, list[_Domain]] = {}
        # Messages taken and not handled yet: answers go before the rest, so that a
        # domain's next question is not held up by parts queued after its addresses.
        self._answers_in: collections.deque[tuple[Any, ...]] = collections.deque()
        self._others: collections.deque[tuple[Any, ...]] = collections.deque()
        self._results: dict[int, tuple[list[int], list[str], list[str], list[str | None]]] = {}
        self._result_count = 0
        # When the oldest result not sent yet was made.
        self._results_since = 0.0
        self._reasons: dict[str, str] = {}
        # The part of the address being validated.
        self._checking = 0
        self._cancelled = False
        self.addresses = 0
        self.questions = 0

    def cancel(self) -> None:
        """Stop soon, from any thread: after the message in hand, whatever is queued."""
        self._cancelled = True

    def run(self) -> str:
        """Check until told to stop; returns the last message's kind ("stop" or "eof")."""
        answers.route_this_thread(self._answers)
        try:
            while not self._cancelled:
                event = self._take_event()
                kind = event[0]
                if kind == "part":
                    self._check_part(event[1], event[2])
                elif kind == "answer":
                    self._answered(event[1], Entry.from_outcome(event[1], event[2], event[3], self._budget))
                elif kind == "waiters":
                    self._wake_waiters(event[1])
                elif kind == "run":
                    self._start_run(event[1])
                else:
                    self._flush()
                    return str(kind)
                if self._result_count >= RESULTS_PER_MESSAGE or (
                    self._result_count and time.monotonic() - self._results_since >= RESULT_WAIT
                ):
                    self._flush()
            return "stop"
        except BaseException:
            # What was checked before the failure goes out ahead of its report; the
            # failure itself is what the caller hears of.
            with contextlib.suppress(Exception):
                self._flush()
            raise
        finally:
            answers.route_this_thread(None)

    def _keep(self, event: tuple[Any, ...]) -> None:
        (self._answers_in if event[0] in ("answer", "waiters") else self._others).append(event)

    def _take_event(self) -> tuple[Any, ...]:
        while True:
            try:
                self._keep(self._next_event(0))
            except queue.Empty:
                break
        if self._answers_in:
            return self._answers_in.popleft()
        if self._others:
            return self._others.popleft()
        # Nothing else to do now: what is known goes out before the lane waits.
        self._flush()
        return self._next_event(None)

    def _start_run(self, budget: float) -> None:
        self._budget = budget
        self._store.clear()
        self._domains.clear()
        self._idle_domains.clear()
        self._asked.clear()

    def _check_part(self, part_id: int, addresses: list[str]) -> None:
        answers.check_installed()
        groups: dict[str, list[int]] = {}
        for position, address in enumerate(addresses):
            text = address[address.rfind("@") + 1 :].lower() if "@" in address else ""
            group = groups.get(text)
            if group is None:
                groups[text] = [position]
            else:
                group.append(position)
        now = time.time()
        for domain_text, positions in groups.items():
            domain = self._domain(domain_text)
            if domain.ascii is None:
                for position in positions:
                    self._check(part_id, position, addresses[position])
            elif domain.waiting is not None:
                domain.waiting += [(part_id, position, addresses[position]) for position in positions]
            elif domain.keys is not None and self._pin_fresh(domain, now):
                for position in positions:
                    self._check(part_id, position, addresses[position])
                self._unpin(domain)
            else:
                if not domain.asked_about:
                    positions = self._probe(part_id, addresses, positions, domain)
                    if not positions:
                        continue
                domain.waiting = [(part_id, position, addresses[position]) for position in positions]
                self._idle_domains.pop(domain_text, None)
                self._resolve(domain)

    def _probe(self, part_id: int, addresses: list[str], positions: list[int], domain: _Domain) -> list[int]:
        """Validate the addresses whose syntax fails before DNS would be asked, up to the
        first that passes; returns the positions from that one on."""
        for index, position in enumerate(positions):
            try:
                email_validator.validate_email(addresses[position], check_deliverability=False)
            except Exception:
                self._check(part_id, position, addresses[position])
                continue
            domain.asked_about = True
            return positions[index:]
        return []

    def _domain(self, text: str) -> _Domain:
        domain = self._domains.get(text)
        if domain is None:
            domain = self._domains[text] = _Domain(text, *domain_names(text))
            self._rest(text)
        elif domain.waiting is None:
            self._idle_domains.move_to_end(text)
        return domain

    def _rest(self, text: str) -> None:
        self._idle_domains[text] = None
        while len(self._idle_domains) > IDLE_DOMAINS_LIMIT:
            oldest, _ = self._idle_domains.popitem(last=False)
            del self._domains[oldest]

    def _pin_fresh(self, domain: _Domain, now: float) -> bool:
        """Pin the domain's answers if all are still held and within their TTL."""
        assert domain.keys is not None
        store = self._store
        if not all(store.fresh(key, now) is not None for key in domain.keys):
            return False
        for key in domain.keys:
            store.pin(key)
        domain.pinned = list(domain.keys)
        return True

    def _unpin(self, domain: _Domain) -> None:
        for key in domain.pinned:
            self._store.unpin(key)
        domain.pinned = []

    def _resolve(self, domain: _Domain) -> None:
        """Run the deliverability routine; validate the waiting addresses once it gets through."""
        assert domain.ascii is not None and domain.i18n is not None
        domain.consulted = []
        self._prefetcher.domain = domain
        try:
            validate_email_deliverability(domain.ascii, domain.i18n, dns_resolver=self._prefetcher)  # type: ignore[arg-type]
        except Pending as pending:
            self._asked[pending.key].append(domain)
            return
        except Exception:
            pass  # a verdict: validate will reach it again, from the same answers
        finally:
            self._prefetcher.domain = None
        domain.keys = tuple(domain.consulted)
        waiting, domain.waiting = domain.waiting or [], None
        for part_id, position, address in waiting:
            self._check(part_id, position, address)
        self._unpin(domain)
        self._rest(domain.text)

    def _answered(self, key: Key, entry: Entry) -> None:
        self._store.put(entry)
        self._wake_waiters(key)

    def _wake_waiters(self, key: Key) -> None:
        for domain in self._asked.pop(key, ()):
            self._store.pin(key)
            domain.pinned.append(key)
            self._resolve(domain)

    def ask(self, key: Key, priority: int) -> None:
        if key not in self._asked:
            self._asked[key] = []
            self.questions += 1
            self._ask_engine(key, priority)

    def _wait_for(self, key: Key) -> Entry:
        """An answer validate asks for that the lane does not hold: ask, and wait for it."""
        self.ask(key, self._checking)
        deadline = time.monotonic() + self._budget + ANSWER_WAIT_MARGIN
        while (left := deadline - time.monotonic()) > 0:
            try:
                event = self._next_event(left)
            except queue.Empty:
                break
            if event[0] == "answer" and event[1] == key:
                entry = Entry.from_outcome(key, event[2], event[3], self._budget)
                self._store.put(entry)
                # The domains that wait for it are seen to after this address.
                self._keep(("waiters", key))
                return entry
            self._keep(event)
            if event[0] in ("stop", "eof"):
                break
        return Entry(key, 0.0, unanswered=answers.describe_unanswered(key, True), timed_out=True, budget=self._budget)

    def _check(self, part_id: int, position: int, address: str) -> None:
        self._checking = part_id
        self._answers.unanswered = None
        valid, reason = self._validate(address)
        reasons = self._reasons
        kept = reasons.get(reason)
        if kept is None:
            if len(reasons) >= REASONS_KEPT:
                reasons.clear()
            reasons[reason] = reason
        else:
            reason = kept
        if not valid:
            status = INVALID
        elif self._answers.unanswered is not None:
            status, reason = UNKNOWN, self._answers.unanswered
        else:
            status = VALID
        record = self._results.get(part_id)
        if record is None:
            if not self._results:
                self._results_since = time.monotonic()
            record = self._results[part_id] = ([], [], [], [])
        record[0].append(position)
        record[1].append(status)
        record[2].append(reason)
        record[3].append(_normalized(address) if status == VALID else None)
        self._result_count += 1
        self.addresses += 1

    def _flush(self) -> None:
        if not self._results:
            return
        results = [(part_id, *record) for part_id, record in self._results.items()]
        self._results = {}
        self._result_count = 0
        self._send(results, (self.addresses, self.questions, time.process_time()))


class _Prefetcher:
    """The resolver handed to the deliverability routine while a lane resolves a domain."""

    def __init__(self, lane: Lane) -> None:
        self._lane = lane
        self.domain: _Domain | None = None

    def resolve(self, qname: Any, rdtype: Any = "A", *args: Any, **kwargs: Any) -> Any:
        lane = self._lane
        domain = self.domain
        assert domain is not None
        key = answers.question_key(qname, rdtype)
        entry = lane._store.fresh(key, time.time())
        if entry is None:
            assert domain.waiting
            lane.ask(key, domain.waiting[0][0])
            raise Pending(key)
        if key not in domain.pinned:
            lane._store.pin(key)
            domain.pinned.append(key)
        domain.consulted.append(key)
        return entry.resolve(kwargs.get("raise_on_no_answer", True))
