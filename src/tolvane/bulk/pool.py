"""Worker processes: each runs a lane (see ``lane``) and talks to the checker over two
pipes of its own.

A worker is a fresh interpreter that imports only tolvane's own modules, with the
checker's module search path: the program's main module is never imported again there,
so a script read from standard input, a script without ``if __name__ == "__main__":``
and a checker inside a daemonic multiprocessing worker all get worker processes.

Messages are pickled tuples, each framed by its length.  The checker's side never
blocks on a worker: what a worker has not read yet waits in a buffer (see
``WorkerProcess.flush``).
"""

from __future__ import annotations

import collections
import contextlib
import json
import os
import pickle
import queue
import resource
import signal
import struct
import subprocess
import sys
import threading
import time
from typing import Any

from tolvane.bulk.answers import Key
from tolvane.bulk.lane import Lane

_LENGTH = struct.Struct("<I")
_READ_SIZE = 1 << 20

# A worker's exit status after the checker told it to stop; after its pipe from the
# checker closed without that (the checker is gone); after an error of its own.
EXIT_STOPPED = 0
EXIT_ORPHANED = 3
EXIT_FAILED = 4
# Seconds a worker gets to end by itself before it is killed.
WORKER_EXIT_GRACE = 5.0

# File descriptors: a worker keeps two open in the checker (its pipes) and needs four
# more while it starts; the checker keeps this many free for what it opens later (the DNS
# engine's TCP connections).
FDS_PER_WORKER = 2
FDS_STARTING_WORKER = 4
FDS_RESERVED = 8

_BOOTSTRAP = (
    "import sys, json; sys.path[:] = json.loads(sys.argv[3]); "
    "from tolvane.bulk.pool import worker_main; worker_main(int(sys.argv[1]), int(sys.argv[2]))"
)


class WorkerDied(RuntimeError):
    """A worker process ended in the middle of a check."""


def encode(message: tuple[Any, ...]) -> bytes:
    payload = pickle.dumps(message, pickle.HIGHEST_PROTOCOL)
    return _LENGTH.pack(len(payload)) + payload


class FrameReader:
    """Splits what comes from a pipe into messages."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self._buffer = bytearray()

    def read(self) -> list[tuple[Any, ...]] | None:
        """The messages complete after one read; None at end of file."""
        try:
            data = os.read(self.fd, _READ_SIZE)
        except BlockingIOError:
            return []
        if not data:
            return None
        buffer = self._buffer
        buffer += data
        messages = []
        start = 0
        while len(buffer) - start >= _LENGTH.size:
            (length,) = _LENGTH.unpack_from(buffer, start)
            end = start + _LENGTH.size + length
            if end > len(buffer):
                break
            messages.append(pickle.loads(memoryview(buffer)[start + _LENGTH.size : end]))
            start = end
        del buffer[:start]
        return messages


def fd_headroom() -> int | None:
    """File descriptors this process may still open, or None for no limit."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return None
    try:
        in_use = len(os.listdir("/proc/self/fd")) - 1  # the listing's own
    except OSError:
        return None
    return soft - in_use


def workers_allowed(wanted: int) -> int:
    """How many of ``wanted`` more workers the file-descriptor limit leaves room for."""
    headroom = fd_headroom()
    if headroom is None:
        return wanted
    return max(0, min(wanted, (headroom - FDS_RESERVED - FDS_STARTING_WORKER) // FDS_PER_WORKER + 1))


class WorkerProcess:
    """One worker process and the checker's ends of its pipes (non-blocking)."""

    def __init__(self) -> None:
        inbox_reader, inbox_writer = os.pipe()
        outbox_reader, outbox_writer = os.pipe()
        try:
            self.process = subprocess.Popen(
                [
                    sys.executable,
                    *subprocess._args_from_interpreter_flags(),  # type: ignore[attr-defined]
                    "-P",
                    "-c",
                    _BOOTSTRAP,
                    str(inbox_reader),
                    str(outbox_writer),
                    json.dumps(sys.path),
                ],
                stdin=subprocess.DEVNULL,
                pass_fds=(inbox_reader, outbox_writer),
                # Ctrl-C goes to the terminal's process group: the checker handles it.
                process_group=0,
            )
        except BaseException:
            for fd in (inbox_reader, inbox_writer, outbox_reader, outbox_writer):
                os.close(fd)
            raise
        os.close(inbox_reader)
        os.close(outbox_writer)
        os.set_blocking(inbox_writer, False)
        os.set_blocking(outbox_reader, False)
        self.inbox = inbox_writer
        self.outbox = FrameReader(outbox_reader)
        # Messages not written yet: one write takes all that the pipe has room for.
        self._pending = bytearray()
        self.pid = self.process.pid
        self.closed = False
        # Whether it said it is ready to check (it has imported what it needs).
        self.ready = False

    def send(self, message: tuple[Any, ...]) -> None:
        """Queue a message; ``flush`` writes what the pipe takes."""
        self._pending += encode(message)

    @property
    def waiting_to_write(self) -> bool:
        return bool(self._pending)

    def flush(self) -> None:
        """Write queued messages until the pipe is full; BrokenPipeError if the worker is gone."""
        pending = self._pending
        while pending:
            try:
                written = os.write(self.inbox, pending)
            except BlockingIOError:
                return
            del pending[:written]

    def death(self) -> WorkerDied:
        """The error for this worker's end in the middle of a check."""
        try:
            code = self.process.wait(WORKER_EXIT_GRACE)
        except subprocess.TimeoutExpired:
            code = None
        how = f"exit code {code}"
        if code is not None and code < 0:
            with contextlib.suppress(ValueError):
                how += f", {signal.Signals(-code).name}"
        return WorkerDied(f"worker process {self.pid} stopped unexpectedly ({how})")

    def stop(self) -> None:
        """Tell the worker to end (it gets what is queued first); ``close`` waits for it."""
        self.send(("stop",))
        deadline = time.monotonic() + WORKER_EXIT_GRACE
        os.set_blocking(self.inbox, True)
        with contextlib.suppress(OSError):
            while self._pending and time.monotonic() < deadline:
                self.flush()

    def close(self, *, at_once: bool = False) -> None:
        """Wait for the worker to end (``at_once``: end it now) and close the pipes."""
        if self.closed:
            return
        self.closed = True
        if at_once:
            self.process.kill()
        try:
            self.process.wait(WORKER_EXIT_GRACE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.inbox)
        os.close(self.outbox.fd)


class Router:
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

    @property
    def workers(self) -> int:
        return len(self._loads)

    def split(self, groups: dict[str, list[int]], count: int) -> list[list[int]]:
        """The positions that go to each worker, of ``count`` addresses grouped by
        domain (see ``domain_groups``)."""
        workers = len(self._loads)
        self._remember(collections.Counter({domain: len(group) for domain, group in groups.items()}), count)
        hot_count = max(HOT_DOMAIN_SHARE * self._recent_total / workers, HOT_DOMAIN_MIN_PER_WORKER * workers)
        recent = self._recent
        routes: list[list[int]] = [[] for _ in range(workers)]
        hot: list[int] = []
        for domain, group in groups.items():
            if recent[domain] >= hot_count:
                hot += group
            else:
                routes[hash(domain) % workers] += group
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


def domain_groups(addresses: list[str]) -> dict[str, list[int]]:
    """The positions in ``addresses`` of each domain (the text after the last @-sign, in
    lower case)."""
    groups: collections.defaultdict[str, list[int]] = collections.defaultdict(list)
    for position, domain in enumerate([address[address.rfind("@") + 1 :].lower() for address in addresses]):
        groups[domain].append(position)
    return groups


# A domain with at least this fraction of one worker's share of the recent addresses,
# and at least this many recent addresses per worker, is spread over the workers.
HOT_DOMAIN_SHARE = 1 / 8
HOT_DOMAIN_MIN_PER_WORKER = 4
# Chunks whose domains make up "the recent addresses".
ROUTER_HISTORY_CHUNKS = 8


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


def worker_main(inbox: int, outbox: int) -> None:
    """A worker process: a lane fed from ``inbox``, its results and questions to ``outbox``."""
    from tolvane.bulk import answers

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    events: queue.SimpleQueue[tuple[Any, ...]] = queue.SimpleQueue()

    def receive() -> None:
        reader = FrameReader(inbox)
        while (messages := reader.read()) is not None:
            for message in messages:
                events.put(message)
        events.put(("eof",))

    # What the lane sends goes out before it takes its next message: a question or a
    # result held back while the lane works through a backlog of parts would hold up
    # the domain's next question and the checker's ordered output.
    pending = bytearray()

    def send(message: tuple[Any, ...]) -> None:
        pending.extend(encode(message))
        if len(pending) >= _READ_SIZE:
            flush()

    def flush() -> None:
        while pending:
            del pending[: os.write(outbox, pending)]

    def next_event(timeout: float | None) -> tuple[Any, ...]:
        flush()
        return events.get(timeout != 0, timeout or None)

    def ask(key: Key, priority: int) -> None:
        send(("ask", key, priority))

    def send_results(results: list[Any], totals: tuple[int, int, float]) -> None:
        send(("results", results, totals))

    try:
        answers.start_routing()
        threading.Thread(target=receive, name="tolvane-inbox", daemon=True).start()
        lane = Lane(next_event, ask, send_results)
        send(("ready",))
        ending = lane.run()
        flush()
    except BrokenPipeError:
        # The checker is gone: nobody to tell.
        os._exit(EXIT_ORPHANED)
    except BaseException as error:
        with contextlib.suppress(OSError):
            send(("failed", f"{type(error).__name__}: {error}"))
            flush()
        os._exit(EXIT_FAILED)
    # Daemon threads and the interpreter's teardown have nothing left to do.
    sys.stdout.flush()
    os._exit(EXIT_STOPPED if ending == "stop" else EXIT_ORPHANED)
