"""``Checker`` and ``check_many``: the options, and one run of a check.

A run has one DNS engine (see ``dns_engine``) in this process, which every lane asks.
Its threads here: the reader, which takes the input as it comes (a generator that
pauses, a pipe that stays open) and stops when the window is full; the hub, which cuts
what was read into chunks, asks ahead the first question of each domain new to the run
(see ``prefetch``), hands the chunks to the lanes, passes questions and answers between
the lanes and the engine and puts the results in order; the engine's own; and a lane's
for the addresses checked in this process.  The caller's thread only takes the results
that are ready, so results are handed on while the input waits.

The run starts with a lane in this process; worker processes start (or, started by an
earlier run, take over) once the input shows it has work for them, as many as it has
work for, up to ``workers``.
"""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import functools
import heapq
import itertools
import math
import os
import queue
import selectors
import threading
import time
import warnings
from collections.abc import Generator, Iterable, Iterator
from typing import Any

import dns.nameserver

from tolvane.bulk import answers
from tolvane.bulk.dns_engine import MAX_IN_FLIGHT, DnsEngine, DnsStats, Outcome
from tolvane.bulk.lane import Lane
from tolvane.bulk.pool import Router, WorkerDied, WorkerProcess, domain_groups, workers_allowed
from tolvane.bulk.prefetch import first_question
from tolvane.bulk.results import NO_DNS, Result, WorkerStats, add_dns_stats
from tolvane.bulk.servers import Server, parse_server
from tolvane.bulk.window import Batch, Window

# Seconds of DNS budget for each question: the default, and the range allowed.
DEFAULT_TIMEOUT = 2.0
MIN_TIMEOUT = 0.1
MAX_TIMEOUT = 24 * 60 * 60.0
# Addresses in flight at most (read, not yet handed back), unless the caller chooses:
# at first DEFAULT_WINDOW, then as many as the lanes check in WINDOW_TIMEOUTS DNS
# time-outs at their best rate so far (measured over RATE_SLOT seconds), so that the
# addresses after a domain that never answers keep them busy while it times out; at
# most what WINDOW_MEMORY_SHARE of the machine's memory holds at WINDOW_BYTES_PER_ADDRESS
# (measured: about 250 bytes an address in flight, over the checker's processes).
DEFAULT_WINDOW = 250_000
WINDOW_TIMEOUTS = 2
RATE_SLOT = 0.5
WINDOW_MEMORY_SHARE = 1 / 16
WINDOW_BYTES_PER_ADDRESS = 512
# Addresses cut into one chunk at most; the first chunk of a run is smaller, and each
# next one twice the size, so that the first results come early.
CHUNK_SIZE = 2000
FIRST_CHUNK_SIZE = 100
# Questions the hub has with the engine at most (as many as the engine may have in
# flight); the others wait their turn by priority.
QUESTIONS_IN_ENGINE = MAX_IN_FLIGHT
# Questions asked ahead (a domain's first, asked when its address is read, see
# ``prefetch``) go to the engine while it has fewer than PREFETCH_BELOW questions, and
# otherwise up to PREFETCHES_IN_ENGINE of them: the engine asks in the order it is given,
# and the lanes' questions, for addresses read earlier, must not wait behind many.
PREFETCH_BELOW = QUESTIONS_IN_ENGINE // 4
PREFETCHES_IN_ENGINE = QUESTIONS_IN_ENGINE // 16
# Domains remembered as asked ahead, at most; past that the memory starts afresh (the
# engine answers a question asked again from what it holds).
PREFETCHED_DOMAINS_LIMIT = 1 << 16
# Questions waiting to be asked ahead, at most: while the engine stays busy with the
# lanes' questions, the oldest are dropped (their lanes ask them when they get there).
PREFETCHES_WAITING = 1 << 14
# Addresses the lane in this process is given at most once workers are starting, while
# none is ready yet: it shares this process's interpreter lock with the hub and the DNS
# engine, which are busiest then.
LOCAL_AHEAD = 1000
# One worker process more for each this many addresses read (a worker costs about
# as much to start as checking this many).
ADDRESSES_PER_WORKER = 2000


class CheckerWarning(UserWarning):
    """The checker works, more slowly than asked: fewer worker processes, or none."""


def check_timeout(value: object) -> float:
    """The DNS time-out in seconds, checked: a number from MIN_TIMEOUT to MAX_TIMEOUT."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, got {type(value).__name__}")
    if not MIN_TIMEOUT <= value <= MAX_TIMEOUT:
        raise ValueError(f"timeout must be from {MIN_TIMEOUT:g} to {MAX_TIMEOUT:g} seconds, got {value!r}")
    return float(value)


def _check_count(name: str, value: object) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int or None, got {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be positive, got {value!r}")
    return value


def _check_rate(value: object) -> float | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"dns_rate must be a number of queries a second or None, got {type(value).__name__}")
    if not (value > 0 and math.isfinite(value)):
        raise ValueError(f"dns_rate must be positive, got {value!r}")
    return float(value)


NameserverText = str | Server | dns.nameserver.Do53Nameserver


def servers_to_ask(nameservers: Iterable[NameserverText] | None) -> tuple[Server, ...]:
    """The given servers, or those of dnspython's default resolver (the system's, unless
    the program changed it)."""
    if nameservers is None:
        resolver = answers.original_default()
        given: list[Any] = list(resolver.nameservers)
        port = resolver.port
        ports = resolver.nameserver_ports
        servers = tuple(
            Server(str(ns), ports.get(ns, port)) if isinstance(ns, str) else Server(ns.address, ns.port)
            for ns in given
            if isinstance(ns, (str, dns.nameserver.Do53Nameserver))
        )
        if not servers:
            raise ValueError("no DNS server to ask: dnspython's default resolver has none")
        return servers
    if isinstance(nameservers, (str, bytes)):
        raise TypeError(f"nameservers must be a list of servers, such as [{nameservers!r}], not a single str")
    chosen: list[Server] = []
    for server in nameservers:
        if isinstance(server, Server):
            chosen.append(server)
        elif isinstance(server, dns.nameserver.Do53Nameserver):
            chosen.append(Server(server.address, server.port))
        elif isinstance(server, str):
            chosen.append(parse_server(server))
        else:
            raise TypeError(f"a name server must be a str such as '127.0.0.1:53', got {type(server).__name__}")
    if not chosen:
        raise ValueError("nameservers is empty: give at least one, or None for the system's")
    return tuple(chosen)


def _addresses(addresses: Iterable[str | Result]) -> Iterator[str | Result]:
    if isinstance(addresses, (str, bytes, bytearray)):
        raise TypeError(
            f"addresses must be an iterable of addresses, not a single {type(addresses).__name__}: "
            "pass a list, such as [address]"
        )
    return iter(addresses)


@dataclasses.dataclass(frozen=True)
class Undelivered:
    """What a run that stopped before its end (closed, or ended by an error) knew and
    did not hand on: ``ready``, the results next in order, which the caller never took,
    and ``held``, how many more were known behind an address still unanswered."""

    ready: Batch = ([], [], [], [])
    held: int = 0


class _InputEnd:
    """What the reader puts after the last address: None, or the error that stopped it."""

    __slots__ = ("error",)

    def __init__(self, error: BaseException | None) -> None:
        self.error = error


class _Waker:
    """Wakes the hub from its select when something was queued for it."""

    def __init__(self) -> None:
        self.reader, self._writer = os.pipe()
        os.set_blocking(self.reader, False)
        os.set_blocking(self._writer, False)
        self._armed = False

    def arm(self) -> None:
        """The hub is about to look at its queues one last time and sleep."""
        self._armed = True

    def wake(self) -> None:
        if self._armed:
            self._armed = False
            with contextlib.suppress(BlockingIOError):
                os.write(self._writer, b"\0")

    def drain(self) -> None:
        self._armed = False
        with contextlib.suppress(BlockingIOError):
            while os.read(self.reader, 4096):
                pass

    def close(self) -> None:
        os.close(self.reader)
        os.close(self._writer)


_END = object()


class _Run:
    """One check: see the module's description."""

    def __init__(self, checker: Checker, source: Iterator[str | Result]) -> None:
        self._checker = checker
        self._timeout = checker._timeout
        self._window_size = checker._window or DEFAULT_WINDOW
        self._window_grows = checker._window is None
        self._window_limit = max(self._window_size, _memory_window())
        # Results placed since the current rate slot began, and when it began.
        self._slot_checked = 0
        self._slot_start = 0.0
        self.ready: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._input: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._events: queue.SimpleQueue[tuple[Any, ...]] = queue.SimpleQueue()
        self._window = Window()
        self._read = 0
        self._delivered = 0
        self._space = threading.Event()
        self._stopping = False
        self._input_end: _InputEnd | None = None
        self._chunk_size = min(FIRST_CHUNK_SIZE, CHUNK_SIZE)
        self._workers: list[WorkerProcess] = []
        # Addresses given to the lane in this process since workers began to start.
        self._local_ahead = 0
        self._router: Router | None = None
        self._lane_totals: dict[int, tuple[int, int, float]] = {}
        # Questions: the lanes waiting for each, those with the engine, and the rest by
        # priority (lowest first).
        self._asking: dict[answers.Key, list[WorkerProcess | None]] = {}
        self._with_engine: set[answers.Key] = set()
        self._queued: list[tuple[int, int, answers.Key]] = []
        self._queue_order = itertools.count()
        # Questions asked ahead, in reading order; those of them with the engine; the
        # domains they were asked for.
        self._prefetches: collections.deque[answers.Key] = collections.deque()
        self._prefetches_with_engine: set[answers.Key] = set()
        self._prefetched: set[str] = set()
        self._lane_events: queue.SimpleQueue[tuple[Any, ...]] = queue.SimpleQueue()
        self._waker = _Waker()
        self._selector = selectors.DefaultSelector()
        self._write_watched: set[int] = set()
        self.engine: DnsEngine | None = None
        self._lane: Lane | None = None
        self._routed = False
        try:
            self.engine = DnsEngine(checker._servers, timeout=self._timeout, max_rate=checker._dns_rate)
            self._selector.register(self._waker.reader, selectors.EVENT_READ, None)
            answers.start_routing()
            self._routed = True
            self._lane_thread = threading.Thread(target=self._run_lane, name="tolvane-check", daemon=True)
            self._lane_started = threading.Event()
            self._lane_thread.start()
            self._lane_started.wait()
            self._reader = threading.Thread(target=self._read_input, args=(source,), name="tolvane-input", daemon=True)
            self._hub = threading.Thread(target=self._run_hub, name="tolvane-hub", daemon=True)
            self._reader.start()
            self._hub.start()
        except BaseException:
            self.close(finished=False)
            raise

    # The caller's side.

    def delivered(self, count: int) -> None:
        self._delivered += count
        self._space.set()

    # The reader.

    def _read_input(self, source: Iterator[str | Result]) -> None:
        put = self._input.put
        wake = self._waker.wake
        error: BaseException | None = None
        try:
            for item in source:
                if type(item) is str:
                    item = item.strip()
                elif type(item) is not Result:
                    raise TypeError(f"addresses must be str, got {type(item).__name__}")
                while self._read - self._delivered >= self._window_size and not self._stopping:
                    self._space.clear()
                    if self._read - self._delivered >= self._window_size:
                        self._space.wait()
                if self._stopping:
                    return
                put(item)
                self._read += 1
                wake()
        except BaseException as raised:
            error = raised
        put(_InputEnd(error))
        wake()

    # The lane in this process.

    def _run_lane(self) -> None:
        events = self._lane_events

        def next_event(timeout: float | None) -> tuple[Any, ...]:
            return events.get(timeout != 0, timeout or None)

        def ask(key: answers.Key, priority: int) -> None:
            self._events.put(("ask", None, key, priority))
            self._waker.wake()

        def send(results: list[Any], totals: tuple[int, int, float]) -> None:
            self._events.put(("results", None, results, totals))
            self._waker.wake()

        try:
            self._lane = Lane(next_event, ask, send)
        except BaseException as error:
            self.ready.put(error)
            return
        finally:
            self._lane_started.set()
        events.put(("run", self._timeout))
        try:
            self._lane.run()
        except BaseException as error:
            self._events.put(("failed", None, f"{type(error).__name__}: {error}"))
            self._waker.wake()

    # The hub.

    def _run_hub(self) -> None:
        try:
            while self._step():
                pass
        except BaseException as error:
            # What is known before the failure is handed on first.
            with contextlib.suppress(Exception):
                batches = self._window.take_ready()
                if batches:
                    self.ready.put(_joined(batches))
            self.ready.put(error)

    def _step(self) -> bool:
        """One round of the hub's work; False once the run is over."""
        self._take_input()
        self._take_events()
        if self._slot_checked:
            self._count_checked(0)
        self._pass_questions()
        for worker in self._workers:
            self._flush(worker)
        if self._hand_on():
            return False
        if self._stopping:
            return False
        self._waker.arm()
        if not (self._input.empty() and self._events.empty()):
            return True
        # A rate slot with results in it ends even while nothing comes.
        slot_left = RATE_SLOT - (time.monotonic() - self._slot_start) if self._slot_checked else None
        for key, _ in self._selector.select(slot_left):
            if key.data is None:
                self._waker.drain()
            elif key.data is not _WRITABLE:
                self._receive(key.data)
        return True

    def _take_input(self) -> None:
        if self._input_end is not None:
            return
        items: list[Any] = []
        get = self._input.get
        size = self._chunk_size
        while len(items) < size:
            try:
                item = get(False)
            except queue.Empty:
                break
            if type(item) is _InputEnd:
                self._input_end = item
                break
            items.append(item)
        if items:
            self._chunk_size = min(2 * size, CHUNK_SIZE)
            self._dispatch(items)

    def _dispatch(self, items: list[Any]) -> None:
        chunk, addresses, positions = self._window.add_chunk(items)
        if not addresses:
            return
        groups = domain_groups(addresses)
        self._prefetch(groups, addresses)
        if not self._workers or (self._local_ahead < LOCAL_AHEAD and not any(worker.ready for worker in self._workers)):
            # While the workers start, this process checks the first addresses; it has
            # them before workers are started, which takes a while.
            part_id = self._window.add_part(chunk, positions)
            if self._workers:
                self._local_ahead += len(addresses)
            self._lane_events.put(("part", part_id, addresses))
            self._grow_pool()
            return
        self._grow_pool()
        assert self._router is not None
        for worker, route in zip(self._workers, self._router.split(groups, len(addresses)), strict=True):
            if route:
                part_id = self._window.add_part(chunk, [positions[p] for p in route])
                worker.send(("part", part_id, [addresses[p] for p in route]))

    def _grow_pool(self) -> None:
        wanted = min(self._checker._max_workers(), math.ceil(self._read / ADDRESSES_PER_WORKER))
        if wanted < 2 and not self._workers:
            return
        if wanted <= len(self._workers):
            return
        workers = self._checker._pool_for_run(self, wanted)
        if len(workers) == len(self._workers):
            return
        for worker in workers[len(self._workers) :]:
            worker.send(("run", self._timeout))
            self._selector.register(worker.outbox.fd, selectors.EVENT_READ, worker)
        self._workers = workers
        self._router = Router(len(workers))

    def _take_events(self) -> None:
        get = self._events.get
        while True:
            try:
                event = get(False)
            except queue.Empty:
                return
            kind = event[0]
            if kind == "results":
                self._place(event[1], event[2], event[3])
            elif kind == "answer":
                self._answered(event[1], event[2])
            elif kind == "ask":
                self._ask(event[1], event[2], event[3])
            else:
                raise WorkerDied(f"checking in this process failed: {event[2]}")

    def _receive(self, worker: WorkerProcess) -> None:
        messages = worker.outbox.read()
        if messages is None:
            raise worker.death()
        for message in messages:
            kind = message[0]
            if kind == "ask":
                self._ask(worker, message[1], message[2])
            elif kind == "results":
                self._place(worker, message[1], message[2])
            elif kind == "ready":
                worker.ready = True
            else:
                raise WorkerDied(f"worker process {worker.pid} failed: {message[1]}")

    def _prefetch(self, groups: dict[str, list[int]], addresses: list[str]) -> None:
        """Ask ahead the first question of each domain new to the run."""
        prefetched = self._prefetched
        for domain, positions in groups.items():
            if domain in prefetched:
                continue
            key = first_question(domain, addresses, positions)
            if key is None:
                continue
            if len(prefetched) >= PREFETCHED_DOMAINS_LIMIT:
                prefetched.clear()
            prefetched.add(domain)
            if key not in self._asking:
                # Nobody waits for it yet: its answer waits in the engine.
                self._asking[key] = []
                self._prefetches.append(key)
                if len(self._prefetches) > PREFETCHES_WAITING:
                    self._drop_prefetch(self._prefetches.popleft())

    def _drop_prefetch(self, key: answers.Key) -> None:
        if not self._asking.get(key, True) and key not in self._with_engine:
            del self._asking[key]

    def _ask(self, lane: WorkerProcess | None, key: answers.Key, priority: int) -> None:
        """A lane's question (None: the lane in this process); asked of the engine once,
        whoever else asks it meanwhile."""
        waiting = self._asking.get(key)
        if waiting is None:
            self._asking[key] = [lane]
        else:
            waiting.append(lane)
            if key in self._with_engine:
                return
        heapq.heappush(self._queued, (priority, next(self._queue_order), key))

    def _pass_questions(self) -> None:
        """Hand the engine the most urgent questions, up to QUESTIONS_IN_ENGINE: the
        oldest addresses' questions go first, also those asked after many others."""
        assert self.engine is not None
        queued = self._queued
        while queued and len(self._with_engine) < QUESTIONS_IN_ENGINE:
            key = heapq.heappop(queued)[2]
            if key in self._with_engine or key not in self._asking:
                continue
            self._with_engine.add(key)
            self.engine.ask(key[0], key[1], functools.partial(self._outcome, key))
        prefetches = self._prefetches
        with_engine = self._with_engine
        prefetching = self._prefetches_with_engine
        while prefetches and (len(with_engine) < PREFETCH_BELOW or len(prefetching) < PREFETCHES_IN_ENGINE):
            key = prefetches.popleft()
            if key in with_engine or key not in self._asking:
                continue
            with_engine.add(key)
            prefetching.add(key)
            self.engine.ask(key[0], key[1], functools.partial(self._outcome, key))

    def _outcome(self, key: answers.Key, outcome: Outcome) -> None:
        # From the engine's thread, or at once from the hub's for a known outcome.
        self._events.put(("answer", key, outcome))
        self._waker.wake()

    def _answered(self, key: answers.Key, outcome: Outcome) -> None:
        assert self.engine is not None
        if self.engine.fault is not None:
            # Not a verdict of any address: the run ends with it.
            raise self.engine.fault
        self._with_engine.discard(key)
        self._prefetches_with_engine.discard(key)
        message = ("answer", key, outcome.response, outcome.timed_out)
        for lane in self._asking.pop(key, ()):
            if lane is None:
                self._lane_events.put(message)
            elif not lane.closed:
                lane.send(message)

    def _place(self, lane: WorkerProcess | None, results: list[Any], totals: tuple[int, int, float]) -> None:
        place = self._window.place
        checked = 0
        for part_id, positions, statuses, reasons, normalized in results:
            place(part_id, positions, statuses, reasons, normalized)
            checked += len(positions)
        self._lane_totals[os.getpid() if lane is None else lane.pid] = totals
        if self._window_grows:
            self._count_checked(checked)

    def _count_checked(self, checked: int) -> None:
        """Measure the lanes' rate; the window grows to what they check in WINDOW_TIMEOUTS."""
        now = time.monotonic()
        if not self._slot_start:
            self._slot_start = now
        elif now - self._slot_start >= RATE_SLOT:
            rate = self._slot_checked / (now - self._slot_start)
            self._slot_start, self._slot_checked = now, 0
            wanted = min(self._window_limit, math.ceil(rate * self._timeout * WINDOW_TIMEOUTS))
            if wanted > self._window_size:
                self._window_size = wanted
                self._space.set()
        self._slot_checked += checked

    def _flush(self, worker: WorkerProcess) -> None:
        try:
            worker.flush()
        except BrokenPipeError:
            raise worker.death() from None
        # The inbox is watched only while it holds back something to write: a wake lets
        # the next round write more.
        if worker.waiting_to_write and worker.inbox not in self._write_watched:
            self._selector.register(worker.inbox, selectors.EVENT_WRITE, _WRITABLE)
            self._write_watched.add(worker.inbox)
        elif not worker.waiting_to_write and worker.inbox in self._write_watched:
            self._selector.unregister(worker.inbox)
            self._write_watched.discard(worker.inbox)

    def _hand_on(self) -> bool:
        """Hand on the results now ready; True once the last is handed on."""
        batches = self._window.take_ready()
        if batches:
            self.ready.put(_joined(batches))
        end = self._input_end
        if end is None or not self._window.empty:
            return False
        self.ready.put(end.error if end.error is not None else _END)
        return True

    # Ending.

    def undelivered(self) -> Undelivered:
        """Once closed: the results known and not handed on."""
        batches = []
        with contextlib.suppress(queue.Empty):
            while True:
                item = self.ready.get_nowait()
                if type(item) is tuple:
                    batches.append(item)
        batches += self._window.take_ready()
        return Undelivered(_joined(batches) if batches else ([], [], [], []), self._window.known_behind())

    def lane_totals(self) -> dict[int, tuple[int, int, float]]:
        return dict(self._lane_totals)

    def close(self, *, finished: bool) -> list[WorkerProcess]:
        """Stop the run's threads and engine; returns the workers it used."""
        self._stopping = True
        self._space.set()
        with contextlib.suppress(OSError):
            self._waker.arm()
            self._waker.wake()
        hub = getattr(self, "_hub", None)
        if hub is not None and hub.is_alive():
            hub.join()
        if self._lane is not None:
            self._lane.cancel()
        self._lane_events.put(("stop",))
        if self.engine is not None:
            self.engine.close()
        lane_thread = getattr(self, "_lane_thread", None)
        if lane_thread is not None and finished:
            lane_thread.join()
        if self._routed:
            answers.stop_routing()
        self._selector.close()
        self._waker.close()
        return self._workers


_WRITABLE = object()


def _memory_window() -> int:
    """The largest window that WINDOW_MEMORY_SHARE of the machine's memory holds."""
    try:
        memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return 0
    return int(memory * WINDOW_MEMORY_SHARE) // WINDOW_BYTES_PER_ADDRESS


# Result(address, status, reason, normalized, duplicate_of) without the Python-level constructor: a million
# results are made on the caller's thread, which the command shares with its own work.
_new_result = functools.partial(tuple.__new__, Result)


def _flattened(batches: Generator[list[Result]]) -> Generator[Result]:
    # A generator, so that closing it closes the run's.
    with contextlib.closing(batches):
        for batch in batches:
            yield from batch


def _joined(batches: list[Batch]) -> Batch:
    if len(batches) == 1:
        return batches[0]
    addresses: list[str] = []
    statuses: list[str] = []
    reasons: list[str] = []
    normalized: list[str | None] = []
    for batch in batches:
        addresses += batch[0]
        statuses += batch[1]
        reasons += batch[2]
        normalized += batch[3]
    return addresses, statuses, reasons, normalized


class Checker:
    """Checks many addresses; its worker processes serve all its checks (runs).

    ``timeout``: the DNS budget of each question in seconds, retransmissions included
    (default DEFAULT_TIMEOUT; from MIN_TIMEOUT to MAX_TIMEOUT).  ``workers``: processes
    to check in at most (1: this process only; default: one per CPU); a run starts as
    many as its input has work for.  ``nameservers``: a list of DNS servers as "IP",
    "IP:PORT" or "[IPv6]:PORT" (default: those of dnspython's default resolver).
    ``window``: addresses in flight at most (read but not yet handed back); by default
    DEFAULT_WINDOW at first, growing with the rate of checking.
    ``dns_rate``: queries a second at most toward each server (default: as the servers
    allow).

    Each run has its own DNS engine: what DNS said, a time-out included, is remembered
    for that run only.  dnspython's default resolver keeps working for every other
    caller while a run checks in this process.  Where worker processes cannot start, or
    the limit of open files leaves room for fewer, the checker says so with a
    ``CheckerWarning`` and checks with what it has.  Close the checker (or use it as a
    context manager) to stop its workers.
    """

    def __init__(
        self,
        *,
        timeout: float | None = None,
        workers: int | None = None,
        nameservers: Iterable[NameserverText] | None = None,
        window: int | None = None,
        dns_rate: float | None = None,
    ) -> None:
        self._timeout = DEFAULT_TIMEOUT if timeout is None else check_timeout(timeout)
        self._workers = _check_count("workers", workers)
        self._window = _check_count("window", window)
        self._dns_rate = _check_rate(dns_rate)
        self._servers = servers_to_ask(nameservers)
        self._lock = threading.Lock()
        self._pool: list[WorkerProcess] = []
        # The run that uses the pool now, if one does.
        self._pool_owner: _Run | None = None
        self._pool_broken = False
        self._stats: dict[int, WorkerStats] = {}
        self._dns = NO_DNS
        self._runs: list[_Run] = []
        self._warned: set[str] = set()
        self._undelivered = Undelivered()

    def __enter__(self) -> Checker:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        """Stop the worker processes: each is told to, and waited for."""
        with self._lock:
            pool, self._pool = self._pool, []
            busy = self._pool_owner is not None
        for worker in pool:
            if not busy:
                worker.stop()
        for worker in pool:
            worker.close(at_once=busy)

    @property
    def worker_stats(self) -> list[WorkerStats]:
        """One record per process that checked addresses, this one included if it did."""
        with self._lock:
            records = dict(self._stats)
            for run in self._runs:
                self._add_totals(records, run.lane_totals())
        return [record for record in records.values() if record.addresses]

    @property
    def dns_stats(self) -> DnsStats:
        """What DNS did for all runs so far (see ``DnsEngine.stats``)."""
        with self._lock:
            total = self._dns
            for run in self._runs:
                if run.engine is not None:
                    total = add_dns_stats(total, run.engine.stats())
        return total

    @property
    def undelivered(self) -> Undelivered:
        """What the run that ended last knew and did not hand on, if it stopped before
        its end (a caller that stops on Ctrl-C can still print the results next in
        order, and say how many more were held back); empty after a run that finished."""
        with self._lock:
            return self._undelivered

    @property
    def dns_lookups(self) -> int:
        """DNS questions put on the wire so far (distinct questions, not retransmissions)."""
        return self.dns_stats.lookups

    def check(self, addresses: Iterable[str | Result]) -> Generator[Result]:
        """A result per address, in input order, each as soon as it and all before it
        are known.  A ``Result`` in the input is handed back as it is, in its place."""
        return _flattened(self._batches(_addresses(addresses)))

    def check_batches(self, addresses: Iterable[str | Result]) -> Generator[list[Result]]:
        """Like ``check``, the results grouped as they become ready together."""
        return self._batches(_addresses(addresses))

    def check_columns(self, addresses: Iterable[str | Result]) -> Generator[Batch]:
        """Like ``check_batches``, each batch as four lists of one length: the addresses,
        their statuses, their reasons and their normalised forms (None where an address is
        not valid; no ``Result`` is made)."""
        return self._columns(_addresses(addresses))

    def _batches(self, source: Iterator[str | Result]) -> Generator[list[Result]]:
        # Closed with this generator, so that the run ends at once, not when collected.
        with contextlib.closing(self._columns(source)) as columns:
            for addresses, statuses, reasons, normalized in columns:
                unknown = itertools.repeat(None, len(addresses))
                yield list(map(_new_result, zip(addresses, statuses, reasons, normalized, unknown, strict=True)))

    def _columns(self, source: Iterator[str | Result]) -> Generator[Batch]:
        run = _Run(self, source)
        with self._lock:
            self._runs.append(run)
        finished = False
        try:
            while True:
                item = run.ready.get()
                if type(item) is tuple:
                    run.delivered(len(item[0]))
                    yield item
                elif item is _END:
                    finished = True
                    return
                else:
                    raise item
        finally:
            self._end_run(run, finished)

    def _end_run(self, run: _Run, finished: bool) -> None:
        workers = run.close(finished=finished)
        undelivered = Undelivered() if finished else run.undelivered()
        with self._lock:
            self._undelivered = undelivered
            self._runs.remove(run)
            self._add_totals(self._stats, run.lane_totals())
            if run.engine is not None:
                self._dns = add_dns_stats(self._dns, run.engine.stats())
            if self._pool_owner is run:
                self._pool_owner = None
                if not finished:
                    # Its parts may still be queued there: start afresh next time.
                    self._pool = []
        if workers and not finished:
            for worker in workers:
                worker.close(at_once=True)

    @staticmethod
    def _add_totals(records: dict[int, WorkerStats], totals: dict[int, tuple[int, int, float]]) -> None:
        for pid, (addresses, questions, cpu) in totals.items():
            record = records.get(pid)
            if record is None:
                records[pid] = WorkerStats(pid, addresses, questions, cpu)
            elif pid == os.getpid():
                # The lane of this process is new for each run.
                records[pid] = dataclasses.replace(
                    record, addresses=record.addresses + addresses, dns_questions=record.dns_questions + questions
                )
            else:
                records[pid] = WorkerStats(pid, addresses, questions, cpu)

    def _max_workers(self) -> int:
        if self._pool_broken:
            return 0
        return self._workers or os.process_cpu_count() or 1

    def _pool_for_run(self, run: _Run, wanted: int) -> list[WorkerProcess]:
        """The pool, grown toward ``wanted`` workers as far as the system allows; from
        the hub of ``run``.  A run while another uses the pool gets none."""
        with self._lock:
            if self._pool_owner not in (None, run):
                return []
            if self._pool_owner is None:
                # A worker that ended between runs (killed, out of memory) is replaced.
                for worker in [worker for worker in self._pool if worker.process.poll() is not None]:
                    worker.close()
                    self._pool.remove(worker)
            self._pool_owner = run
            pool = self._pool
            if wanted <= len(pool):
                return list(pool)
        more = wanted - len(pool)
        allowed = workers_allowed(more)
        if allowed < more:
            self._warn(
                "files",
                f"checking in {len(pool) + allowed} worker processes instead of {wanted}: "
                "the limit of open files allows no more"
                if len(pool) + allowed
                else "checking in this process: the limit of open files leaves no room for worker processes",
            )
        try:
            for _ in range(allowed):
                pool.append(WorkerProcess())
        except OSError as error:
            self._warn("start", f"checking in this process: worker processes cannot start ({error})")
            if not pool:
                self._pool_broken = True
        return list(pool)

    def _warn(self, kind: str, message: str) -> None:
        # Once per checker.  From the hub's thread, where no frame of the caller's would
        # say where: the warning names the package, on one line.
        if kind not in self._warned:
            self._warned.add(kind)
            warnings.warn_explicit(message, CheckerWarning, filename="tolvane", lineno=0, module="tolvane.bulk")


def check_many(
    addresses: Iterable[str | Result],
    *,
    timeout: float | None = None,
    workers: int | None = None,
    nameservers: Iterable[NameserverText] | None = None,
    window: int | None = None,
    dns_rate: float | None = None,
) -> Generator[Result]:
    """Check ``addresses`` (any iterable of str) in one run; results in input order.

    The options are those of ``Checker``; the checker is closed when the iterator is
    exhausted or closed.
    """
    source = _addresses(addresses)
    checker = Checker(timeout=timeout, workers=workers, nameservers=nameservers, window=window, dns_rate=dns_rate)
    return _results_then_close(checker, source)


def _results_then_close(checker: Checker, source: Iterator[str | Result]) -> Generator[Result]:
    with checker:
        yield from _flattened(checker._batches(source))


__all__ = [
    "CHUNK_SIZE",
    "Checker",
    "CheckerWarning",
    "DEFAULT_TIMEOUT",
    "DEFAULT_WINDOW",
    "MAX_TIMEOUT",
    "MIN_TIMEOUT",
    "WorkerDied",
    "check_many",
    "check_timeout",
]
