"""The mandatory call: what checking one address costs at the least, whoever checks it.

Every address needs one ``EmailAddress.validate`` call with deliverability on.  Here that
call is timed as the checker's lanes make it: dnspython's default resolver is the
checker's routing resolver, and every answer the call asks for is already parsed and
pinned in a lane's answer store, so that no DNS wait and no bookkeeping is counted.

The answers are fetched first, through a DNS engine of the checker's own, in rounds: each
round runs email_validator's deliverability routine for every domain of the sample
against the answers held, collects the questions it could not answer yet, and asks them
all at once.
"""

from __future__ import annotations

import queue
import time

import email_validator
from email_validator.deliverability import validate_email_deliverability

from tolvane.bulk import answers
from tolvane.bulk.answers import AnswerStore, Entry, Pending, RunAnswers, question_key
from tolvane.bulk.dns_engine import DnsEngine
from tolvane.bulk.servers import parse_server
from tolvane.email_address import EmailAddress

# The deliverability routine asks at most this many questions in turn about a domain.
MAX_ROUNDS = 8
PASSES = 2


class _Collecting:
    """The resolver of a discovery round: answers from the store, or notes the question."""

    def __init__(self, store, missing):
        self._store = store
        self._missing = missing

    def resolve(self, qname, rdtype="A", *args, raise_on_no_answer=True, **kwargs):
        key = question_key(qname, rdtype)
        entry = self._store.get(key)
        if entry is None:
            self._missing.add(key)
            raise Pending(key)
        return entry.resolve(raise_on_no_answer)


def _fetch(engine, store, keys, timeout):
    outcomes = queue.SimpleQueue()
    for key in keys:
        engine.ask(key[0], key[1], lambda outcome, key=key: outcomes.put((key, outcome)))
    for _ in keys:
        key, outcome = outcomes.get()
        entry = Entry.from_outcome(key, outcome.response, outcome.timed_out, timeout)
        store.put(entry)
        store.pin(key)


def _domains(addresses):
    """(ASCII, Unicode) domain of each address that passes the syntax checks, once each."""
    domains = {}
    for address in addresses:
        try:
            info = email_validator.validate_email(address, check_deliverability=False)
        except email_validator.EmailNotValidError:
            continue
        if info.ascii_domain not in domains:
            domains[info.ascii_domain] = info.domain
    return domains


def seconds_per_address(addresses, nameserver, timeout):
    """The mandatory call's time per address, single core, best of PASSES over ``addresses``;
    the answers they need fetched from ``nameserver`` (HOST:PORT) beforehand."""
    engine = DnsEngine([parse_server(nameserver)], timeout=timeout)
    store = AnswerStore()
    unanswered = []

    def wait_for(key):
        # Every question was fetched beforehand: one asked now would be timed.
        unanswered.append(key)
        _fetch(engine, store, [key], timeout)
        return store.get(key)

    try:
        domains = _domains(addresses)
        for _ in range(MAX_ROUNDS):
            missing = set()
            resolver = _Collecting(store, missing)
            for ascii_domain, domain in domains.items():
                try:
                    validate_email_deliverability(ascii_domain, domain, dns_resolver=resolver)
                except Pending:
                    pass
                except Exception:
                    pass  # a verdict
            if not missing:
                break
            _fetch(engine, store, missing, timeout)
        answers.start_routing()
        answers.route_this_thread(RunAnswers(store, wait_for))
        try:
            validate = EmailAddress.validate
            best = float("inf")
            for _ in range(PASSES):
                started = time.perf_counter()
                for address in addresses:
                    validate(address, timeout)
                best = min(best, time.perf_counter() - started)
        finally:
            answers.route_this_thread(None)
            answers.stop_routing()
    finally:
        engine.close()
    if unanswered:
        raise RuntimeError(f"{len(unanswered)} questions were not fetched beforehand, such as {unanswered[0]}")
    return best / len(addresses)
