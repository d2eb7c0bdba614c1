"""Checking many addresses: in input order, one DNS question per domain, on every core.

Every verdict comes from ``EmailAddress.validate``.  What this module adds is around
it: worker processes that each import the module once, a DNS resolver per process that
asks each question once for the whole run (``tolvane.dns_cache``), and an address
whose verdict rests on a lookup that timed out or that no server answered is reported
as ``unknown`` instead of ``valid``.

Input is read a chunk at a time and at most a window of addresses is in flight, so a
generator over a file of any size works.  Each worker checks its addresses on one
thread and never waits for DNS there: a check that needs an answer not yet in is set
aside and done again once the answer arrives, while the questions themselves go out
from the resolver's own thread.
"""

from __future__ import annotations

import array
import collections
import contextlib
import dataclasses
import itertools
import multiprocessing
import multiprocessing.connection
import os
import pickle
import queue
import signal
import struct
import threading
import time
import zlib
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import Future
from typing import Any, NamedTuple, cast

import dns.nameserver

from tolvane import dns_cache

VALID = "valid"
INVALID = "invalid"
UNKNOWN = "unknown"

# Addresses read and handed on together.  When the number of workers is left to the
# checker, an input shorter than this is checked in this process.
CHUNK_SIZE = 2000
# The first chunk of a check; the next ones double up to CHUNK_SIZE.
FIRST_CHUNK_SIZE = 100
# Addresses in flight (read, not yet handed back) at most, unless the caller chooses.
DEFAULT_WINDOW = 250_000
# The window starts with the first chunk and grows by this many addresses for each one
# checked.
WINDOW_GROWTH = 2
# A domain with at least this fraction of one worker's share of the recent addresses,
# and at least this many recent addresses per worker, is spread over the workers (see
# _Router): each of them then asks about it, for a good number of addresses.
HOT_DOMAIN_SHARE = 1 / 8
HOT_DOMAIN_MIN_PER_WORKER = 4
# Chunks whose domains make up "the recent addresses".
ROUTER_HISTORY_CHUNKS = 8
# Seconds a worker process gets to end by itself before it is terminated.
WORKER_EXIT_GRACE = 5.0


class Result(NamedTuple):
    """The verdict on one address: ``status`` is "valid", "invalid" or "unknown".

    ``reason`` is ``EmailAddress.validate``'s message ("Valid" for a valid address);
    for "unknown", it names the DNS question that got no answer.
    """

    address: str
    status: str
    reason: str

    @property
    def valid(self) -> bool:
        return self.status == VALID


@dataclasses.dataclass
class WorkerStats:
    """What one process did for a checker: addresses checked, ``EmailAddress.validate``
    calls (a check set aside for a DNS answer is done again), DNS lookups sent and the
    process's CPU time in seconds."""

    pid: int
    addresses: int = 0
    validate_calls: int = 0
    dns_lookups: int = 0
    cpu_seconds: float = 0.0


def _domain_of(address: str) -> str:
    # The part after the last @-sign: only for grouping, the verdict is validate's.
    return address[address.rfind("@") + 1 :].lower()


def _load_validate() -> Callable[..., tuple[bool, str]]:
    # Imported only where addresses are checked: the checker's own process may need to
    # set up the module search path before the module imports its ``logger``.
    from tolvane.email_address import EmailAddress

    return EmailAddress.validate


# A part's addresses with their statuses and reasons, in the order they were sent.
_PartResults = tuple[list[str], list[str], list[str]]


class _Part:
    """Some addresses of one chunk, checked by one worker."""

    __slots__ = ("id", "addresses", "statuses", "reasons", "remaining")

    def __init__(self, part_id: int, addresses: list[str]) -> None:
        self.id = part_id
        self.addresses = addresses
        self.statuses: list[str] = [""] * len(addresses)
        self.reasons: list[str] = [""] * len(addresses)
        self.remaining = len(addresses)

    def results(self) -> _PartResults:
        return self.addresses, self.statuses, self.reasons


_Finished = Callable[[_Part], None]


class _Lane:
    """Checks addresses on the thread that calls ``run``, in one process.

    A check that needs a DNS answer not yet in raises ``AnswerPending`` out of
    ``validate``; the address waits, with every later address of the same domain,
    until that answer arrives, and is then checked again.
    """

    def __init__(self, timeout: float | None, finished: _Finished) -> None:
        self._validate = _load_validate()
        self._timeout_argument = () if timeout is None else (timeout,)
        self._finished = finished
        # New parts (part id, addresses), answered questions (futures), and None to stop.
        self._events: queue.SimpleQueue[Any] = queue.SimpleQueue()
        # Addresses whose answer came in go before new ones: they are older in the input.
        self._answered: collections.deque[tuple[_Part, int, str]] = collections.deque()
        self._ready: collections.deque[tuple[_Part, int, str]] = collections.deque()
        self._parked: dict[Future[None], list[tuple[_Part, int, str]]] = {}
        self._waiting_domains: dict[str, Future[None]] = {}
        self._stopped = False
        self.addresses = 0
        self.validate_calls = 0

    def add(self, part_id: int, addresses: list[str]) -> None:
        """Queue addresses to check; from any thread."""
        self._events.put((part_id, addresses))

    def stop(self) -> None:
        """Make ``run`` return; from any thread."""
        self._events.put(None)

    def run(self, *, until_finished: bool = False) -> None:
        """Check until ``stop()``; with ``until_finished``, only until a part is done."""
        with dns_cache.deferring():
            while not self._stopped:
                self._take_events(block=not (self._answered or self._ready))
                while self._events.empty() and (self._answered or self._ready):
                    item = (self._answered or self._ready).popleft()
                    if self._check(*item) and until_finished:
                        return

    def _take_events(self, *, block: bool) -> None:
        if block:
            self._handle(self._events.get())
        while not self._events.empty():
            self._handle(self._events.get())

    def _handle(self, event: Any) -> None:
        if event is None:
            self._stopped = True
        elif isinstance(event, Future):
            answered = self._parked.pop(event)
            for item in answered:
                domain = _domain_of(item[2])
                if self._waiting_domains.get(domain) is event:
                    del self._waiting_domains[domain]
            self._answered.extend(answered)
        else:
            part = _Part(*event)
            self._ready.extend((part, position, address) for position, address in enumerate(part.addresses))

    def _park(self, question: Future[None], item: tuple[_Part, int, str]) -> None:
        waiting = self._parked.get(question)
        if waiting is None:
            waiting = self._parked[question] = []
            question.add_done_callback(self._events.put)
        waiting.append(item)

    def _check(self, part: _Part, position: int, address: str) -> bool:
        """Check one address; True when that finished its part."""
        domain = _domain_of(address)
        waiting = self._waiting_domains.get(domain)
        if waiting is not None and not waiting.done():
            self._park(waiting, (part, position, address))
            return False
        # Older parts first: their results are the next to be handed back.
        dns_cache.start_check(priority=part.id)
        self.validate_calls += 1
        try:
            valid, reason = self._validate(address, *self._timeout_argument)
        except dns_cache.AnswerPending as pending:
            self._waiting_domains[domain] = pending.question
            self._park(pending.question, (part, position, address))
            return False
        status = VALID if valid else INVALID
        if valid:
            unanswered = dns_cache.unanswered_lookup()
            if unanswered is not None:
                status, reason = UNKNOWN, unanswered
        part.statuses[position] = status
        part.reasons[position] = reason
        self.addresses += 1
        part.remaining -= 1
        if part.remaining:
            return False
        self._finished(part)
        return True


class _LocalEngine:
    """Checks in this process, on the caller's thread, with the checker's resolver."""

    workers = 1

    def __init__(self, timeout: float | None, stats: WorkerStats, resolver: dns_cache.RunResolver) -> None:
        self._done: list[tuple[int, _PartResults]] = []
        self._lane = _Lane(timeout, lambda part: self._done.append((part.id, part.results())))
        self._stats = stats
        self._resolver = resolver
        self._counted = (0, 0)

    def submit(self, part_id: int, worker: int, addresses: list[str]) -> None:
        self._lane.add(part_id, addresses)

    def collect(self) -> list[tuple[int, _PartResults]]:
        try:
            self._lane.run(until_finished=True)
        finally:
            self._update_stats()
        done, self._done = self._done, []
        return done

    def _update_stats(self) -> None:
        addresses, calls = self._counted
        self._stats.addresses += self._lane.addresses - addresses
        self._stats.validate_calls += self._lane.validate_calls - calls
        self._counted = (self._lane.addresses, self._lane.validate_calls)
        self._stats.dns_lookups = self._resolver.lookups
        self._stats.cpu_seconds = time.process_time()


# A worker's reply: part id, the worker's running totals (addresses, validate calls,
# DNS lookups, CPU seconds), then the part's results pickled and compressed.  The
# checker keeps them so until the part's results are handed back: that is the smallest
# form of the results it holds while earlier addresses wait for DNS.
_REPLY_HEADER = struct.Struct("<qqqqd")
# Fast compression: the results shrink about fivefold for a tenth of a microsecond each.
_REPLY_COMPRESSION = 1


def _worker_main(
    inbox: multiprocessing.connection.Connection,
    outbox: multiprocessing.connection.Connection,
    settings: dns_cache.ServerSettings,
    timeout: float | None,
) -> None:
    """A worker process: checks the parts it receives and sends back their results."""
    resolver = dns_cache.RunResolver(settings)
    dns_cache.install(resolver)

    def send_results(part: _Part) -> None:
        header = _REPLY_HEADER.pack(part.id, lane.addresses, lane.validate_calls, resolver.lookups, time.process_time())
        results = pickle.dumps(part.results(), pickle.HIGHEST_PROTOCOL)
        outbox.send_bytes(header + zlib.compress(results, _REPLY_COMPRESSION))

    lane = _Lane(timeout, send_results)

    def receive() -> None:
        while True:
            try:
                message = inbox.recv()
            except EOFError:
                message = None
            if message is None:
                lane.stop()
                return
            lane.add(*message)

    threading.Thread(target=receive, name="tolvane-inbox", daemon=True).start()
    lane.run()
    resolver.close()


@contextlib.contextmanager
def _interrupts_ignored() -> Iterator[None]:
    """Processes started inside ignore SIGINT from their first instruction: Ctrl-C goes
    to the whole process group, and only this process is to handle it."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


class _PoolEngine:
    """Worker processes, each with its own inbox and outbox pipe."""

    def __init__(self, count: int, settings: dns_cache.ServerSettings, timeout: float | None) -> None:
        context = multiprocessing.get_context("spawn")
        self._processes: list[multiprocessing.process.BaseProcess] = []
        self._inboxes: list[multiprocessing.connection.Connection] = []
        self._outboxes: list[multiprocessing.connection.Connection] = []
        self.stats: list[WorkerStats] = []
        try:
            with _interrupts_ignored():
                for _ in range(count):
                    inbox_reader, inbox_writer = context.Pipe(duplex=False)
                    outbox_reader, outbox_writer = context.Pipe(duplex=False)
                    process = context.Process(
                        target=_worker_main,
                        name="tolvane-worker",
                        daemon=True,
                        args=(inbox_reader, outbox_writer, settings, timeout),
                    )
                    process.start()
                    inbox_reader.close()
                    outbox_writer.close()
                    self._processes.append(process)
                    self._inboxes.append(inbox_writer)
                    self._outboxes.append(outbox_reader)
                    self.stats.append(WorkerStats(pid=process.pid or 0))
        except BaseException:
            self.close(finished=False)
            raise

    @property
    def workers(self) -> int:
        return len(self._processes)

    def submit(self, part_id: int, worker: int, addresses: list[str]) -> None:
        self._inboxes[worker].send((part_id, addresses))

    def collect(self) -> list[tuple[int, bytes]]:
        done = []
        for outbox in multiprocessing.connection.wait(self._outboxes):
            assert isinstance(outbox, multiprocessing.connection.Connection)
            worker = self._outboxes.index(outbox)
            try:
                reply = outbox.recv_bytes()
            except EOFError:
                process = self._processes[worker]
                process.join(WORKER_EXIT_GRACE)
                raise RuntimeError(
                    f"worker process {process.pid} stopped unexpectedly (exit code {process.exitcode})"
                ) from None
            part_id, *totals = _REPLY_HEADER.unpack_from(reply)
            record = self.stats[worker]
            record.addresses, record.validate_calls, record.dns_lookups, record.cpu_seconds = totals
            done.append((part_id, reply[_REPLY_HEADER.size :]))
        return done

    def close(self, *, finished: bool) -> None:
        """Stop the workers: let them end by themselves when ``finished``, else at once."""
        if finished:
            for inbox in self._inboxes:
                # A worker that is gone already has nothing to be told.
                with contextlib.suppress(OSError):
                    inbox.send(None)
        else:
            for process in self._processes:
                process.terminate()
        for process in self._processes:
            process.join(WORKER_EXIT_GRACE)
            if process.exitcode is None:
                process.kill()
                process.join()
        for connection in self._inboxes + self._outboxes:
            connection.close()


class _Router:
    """Chooses the worker for each address.

    All addresses of a domain go to one worker, chosen by the domain's hash, so that
    only that worker asks about it.  A hot domain, one with at least HOT_DOMAIN_SHARE of
    a worker's share of the recent addresses, goes to whichever workers have had the
    fewest addresses so far: each of them asks about it once, and a few domains that
    hold much of a list do not pile up on one worker.
    """

    def __init__(self, workers: int) -> None:
        self._loads = [0] * workers
        self._recent: collections.Counter[str] = collections.Counter()
        self._recent_total = 0
        self._history: collections.deque[tuple[collections.Counter[str], int]] = collections.deque()

    def split(self, addresses: list[str]) -> list[list[int]]:
        """The positions in ``addresses`` that go to each worker."""
        workers = len(self._loads)
        domains = [_domain_of(address) for address in addresses]
        self._remember(collections.Counter(domains), len(domains))
        hot_count = max(HOT_DOMAIN_SHARE * self._recent_total / workers, HOT_DOMAIN_MIN_PER_WORKER * workers)
        recent = self._recent
        routes: list[list[int]] = [[] for _ in range(workers)]
        hot: list[int] = []
        for position, domain in enumerate(domains):
            if recent[domain] >= hot_count:
                hot.append(position)
            else:
                routes[hash(domain) % workers].append(position)
        for worker, route in enumerate(routes):
            self._loads[worker] += len(route)
        start = 0
        for worker, share in enumerate(_fill_lowest(self._loads, len(hot))):
            routes[worker] += hot[start : start + share]
            self._loads[worker] += share
            start += share
        return routes

    def _remember(self, counts: collections.Counter[str], total: int) -> None:
        self._recent.update(counts)
        self._recent_total += total
        self._history.append((counts, total))
        if len(self._history) > ROUTER_HISTORY_CHUNKS:
            old_counts, old_total = self._history.popleft()
            self._recent_total -= old_total
            for domain, count in old_counts.items():
                left = self._recent[domain] - count
                if left:
                    self._recent[domain] = left
                else:
                    del self._recent[domain]


def _fill_lowest(loads: list[int], count: int) -> list[int]:
    """How many of ``count`` more to give each worker so that the lowest loads rise
    to one level (water-filling): the shares add up to ``count``."""
    order = sorted(range(len(loads)), key=loads.__getitem__)
    filled = 0
    total = 0
    # Raise the lowest ``filled`` workers together while that keeps them below the next.
    while filled < len(order):
        total += loads[order[filled]]
        filled += 1
        if filled == len(order) or (count + total) // filled <= loads[order[filled]]:
            break
    level, extra = divmod(count + total, filled)
    shares = [0] * len(loads)
    for rank, worker in enumerate(order[:filled]):
        shares[worker] = level - loads[worker] + (1 if rank < extra else 0)
    return shares


class _Chunk:
    """Addresses read together: which of them each part holds and, once it is back,
    the part's results (a worker process's reply as it came)."""

    __slots__ = ("size", "positions", "replies", "remaining")

    def __init__(self, size: int) -> None:
        self.size = size
        self.positions: list[array.array[int]] = []
        self.replies: list[bytes | _PartResults | None] = []
        self.remaining = 0

    def add_part(self, positions: Sequence[int]) -> int:
        """Record a part; returns its index in the chunk."""
        self.positions.append(array.array(_POSITION_TYPE, positions))
        self.replies.append(None)
        self.remaining += 1
        return len(self.replies) - 1

    def results(self) -> list[Result]:
        addresses = [""] * self.size
        statuses = [""] * self.size
        reasons = [""] * self.size
        for positions, reply in zip(self.positions, self.replies, strict=True):
            assert reply is not None
            part = pickle.loads(zlib.decompress(reply)) if isinstance(reply, bytes) else reply
            for position, address, status, reason in zip(positions, *part, strict=True):
                addresses[position] = address
                statuses[position] = status
                reasons[position] = reason
        return list(map(Result, addresses, statuses, reasons))


# Positions within a chunk, two bytes each.
_POSITION_TYPE = "H"


class _Run:
    """One check: chunks in flight in input order, each handed back once all its parts are."""

    def __init__(self, engine: _LocalEngine | _PoolEngine, window: int) -> None:
        self._engine = engine
        self._window = window
        self._router = _Router(engine.workers) if engine.workers > 1 else None
        self._chunks: collections.deque[_Chunk] = collections.deque()
        self._parts: dict[int, tuple[_Chunk, int]] = {}
        self._part_ids = itertools.count()
        self._in_flight = 0
        # The window opens with the first chunk and grows with the addresses checked: the
        # first results do not wait behind a full window's work, and an answer slow to
        # come does not keep the window small.
        self._open = 0

    def results(self, chunks: Iterator[list[str]]) -> Iterator[list[Result]]:
        pending = next(chunks, None)
        while True:
            while pending and self._in_flight <= self._open:
                self._send(pending)
                pending = next(chunks, None)
            while self._chunks and not self._chunks[0].remaining:
                chunk = self._chunks.popleft()
                self._in_flight -= chunk.size
                yield chunk.results()
            if not self._chunks:
                if not pending:
                    return
                continue
            self._receive()

    def _send(self, addresses: list[str]) -> None:
        chunk = _Chunk(len(addresses))
        self._chunks.append(chunk)
        self._in_flight += len(addresses)
        routes = self._router.split(addresses) if self._router else [range(len(addresses))]
        for worker, positions in enumerate(routes):
            if positions:
                part_id = next(self._part_ids)
                self._parts[part_id] = (chunk, chunk.add_part(positions))
                self._engine.submit(part_id, worker, [addresses[p] for p in positions])

    def _receive(self) -> None:
        for part_id, reply in self._engine.collect():
            chunk, index = self._parts.pop(part_id)
            chunk.replies[index] = reply
            chunk.remaining -= 1
            self._open = min(self._window, self._open + WINDOW_GROWTH * len(chunk.positions[index]))


def _chunks(first: list[str], source: Iterator[str], largest: int) -> Iterator[list[str]]:
    """``first``, then the rest of ``source``, in chunks of FIRST_CHUNK_SIZE doubling up to
    ``largest``: the first results are handed back after few addresses."""
    size = min(FIRST_CHUNK_SIZE, largest)
    buffered = first
    while True:
        if len(buffered) < size:
            buffered += _take(source, largest - len(buffered))
        if not buffered:
            return
        yield buffered[:size]
        buffered = buffered[size:]
        size = min(2 * size, largest)


def _take(source: Iterator[str], count: int) -> list[str]:
    chunk = list(itertools.islice(source, count))
    for address in chunk:
        if type(address) is not str:
            raise TypeError(f"addresses must be str, got {type(address).__name__}")
    return chunk


def _check_option(name: str, value: Any, kind: type | tuple[type, ...], kind_text: str) -> None:
    """None, or a positive number of ``kind``."""
    if value is None:
        return
    if not isinstance(value, kind) or isinstance(value, bool):
        raise TypeError(f"{name} must be {kind_text} or None, got {type(value).__name__}")
    if not cast(float, value) > 0:
        raise ValueError(f"{name} must be positive, got {value!r}")


class Checker:
    """Checks many addresses with one DNS cache and one set of workers for all its runs.

    ``timeout``: seconds for each DNS lookup, handed to ``EmailAddress.validate``
    (default: its own).  ``workers``: processes to check in (1: in this process; the
    default is one per CPU, and in this process for an input shorter than
    ``CHUNK_SIZE``).  ``nameservers``: DNS servers as "IP", "IP:PORT" or "[IPv6]:PORT"
    (default: those of dnspython's default resolver).  ``window``: addresses in flight at
    most (read but not yet handed back).

    A lookup that timed out is remembered for the checker's life.  Close the checker
    (or use it as a context manager) to stop its workers.  While it checks in this
    process, its resolver is dnspython's default resolver here.
    """

    def __init__(
        self,
        *,
        timeout: float | None = None,
        workers: int | None = None,
        nameservers: Sequence[str | dns.nameserver.Nameserver] | None = None,
        window: int | None = None,
    ) -> None:
        _check_option("timeout", timeout, (int, float), "a number")
        _check_option("workers", workers, int, "an int")
        _check_option("window", window, int, "an int")
        self._timeout = timeout
        self._workers = workers
        self._window = window or DEFAULT_WINDOW
        self._settings = dns_cache.ServerSettings.from_arguments(nameservers)
        self._lock = threading.Lock()
        self._resolver: dns_cache.RunResolver | None = None
        self._replaced_default: Any = None
        self._local_stats = WorkerStats(pid=os.getpid())
        self._pool: _PoolEngine | None = None
        self._retired_stats: list[WorkerStats] = []
        self._pool_busy = False

    def __enter__(self) -> Checker:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        """Stop the worker processes and the resolver of this process."""
        with self._lock:
            pool, self._pool = self._pool, None
            resolver, self._resolver = self._resolver, None
            pool_idle = not self._pool_busy
        if pool is not None:
            self._retire(pool, finished=pool_idle)
        if resolver is not None:
            dns_cache.restore(resolver, self._replaced_default)
            resolver.close()

    @property
    def worker_stats(self) -> list[WorkerStats]:
        """One record per process that checked addresses, this one included if it did."""
        records = list(self._retired_stats)
        if self._pool is not None:
            records += self._pool.stats
        if self._local_stats.validate_calls:
            records.append(self._local_stats)
        return [dataclasses.replace(record) for record in records]

    @property
    def dns_lookups(self) -> int:
        """DNS lookups sent so far, by all processes."""
        return sum(record.dns_lookups for record in self.worker_stats)

    def check(self, addresses: Iterable[str]) -> Iterator[Result]:
        """A result per address, in input order, as soon as each is ready."""
        for batch in self.check_batches(addresses):
            yield from batch

    def check_batches(self, addresses: Iterable[str]) -> Iterator[list[Result]]:
        """Like ``check``, the results grouped as they become ready together."""
        source = iter(addresses)
        largest = min(CHUNK_SIZE, self._window)
        first = _take(source, largest)
        if not first:
            return
        engine = self._engine(small=len(first) < largest)
        finished = False
        try:
            yield from _Run(engine, self._window).results(_chunks(first, source, largest))
            finished = True
        finally:
            self._release(engine, finished)

    def _engine(self, *, small: bool) -> _LocalEngine | _PoolEngine:
        with self._lock:
            if self._workers == 1 or (self._workers is None and small and self._pool is None):
                if self._resolver is None:
                    self._resolver = dns_cache.RunResolver(self._settings)
                    self._replaced_default = dns_cache.install(self._resolver)
                return _LocalEngine(self._timeout, self._local_stats, self._resolver)
            if self._pool_busy:
                raise RuntimeError("this Checker is already checking in its worker processes")
            if self._pool is None:
                count = self._workers or os.process_cpu_count() or 1
                self._pool = _PoolEngine(count, self._settings, self._timeout)
            self._pool_busy = True
            return self._pool

    def _release(self, engine: _LocalEngine | _PoolEngine, finished: bool) -> None:
        if not isinstance(engine, _PoolEngine):
            return
        with self._lock:
            self._pool_busy = False
            if finished or self._pool is not engine:
                return
            # Parts of an abandoned run are still queued there: start afresh next time.
            self._pool = None
        self._retire(engine, finished=False)

    def _retire(self, pool: _PoolEngine, *, finished: bool) -> None:
        pool.close(finished=finished)
        self._retired_stats += pool.stats


def check_many(
    addresses: Iterable[str],
    *,
    timeout: float | None = None,
    workers: int | None = None,
    nameservers: Sequence[str | dns.nameserver.Nameserver] | None = None,
    window: int | None = None,
) -> Iterator[Result]:
    """Check ``addresses`` (any iterable of str) in one run; results in input order.

    The options are those of ``Checker``; the checker is closed when the iterator is
    exhausted or closed.
    """
    checker = Checker(timeout=timeout, workers=workers, nameservers=nameservers, window=window)
    return _results_then_close(checker, addresses)


def _results_then_close(checker: Checker, addresses: Iterable[str]) -> Iterator[Result]:
    with checker:
        yield from checker.check(addresses)


__all__ = ["Checker", "Result", "WorkerStats", "check_many", "VALID", "INVALID", "UNKNOWN"]
