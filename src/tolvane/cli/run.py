"""One run of the command: inputs to the checker, results to the writer, in input order."""

from __future__ import annotations

import argparse
import collections
import contextlib
import functools
import io
import itertools
import os
import signal
import stat
import sys
import threading
import warnings
from collections.abc import Iterator
from typing import IO, Any, cast

import dns.exception

from tolvane.bulk import Checker, CheckerWarning, Result, WorkerDied
from tolvane.bulk.results import NO_DNS
from tolvane.cli import arguments, statuses
from tolvane.cli.lines import LineReader
from tolvane.cli.progress import Progress
from tolvane.cli.readers import (
    STANDARD_INPUT,
    CsvSource,
    Entry,
    InputError,
    TextSource,
    Unique,
    argument_entries,
)
from tolvane.cli.summary import Tally
from tolvane.cli.writers import CsvWriter, JsonWriter, TextWriter

# Results formatted and written together at most.
RESULTS_PER_WRITE = 4096


class Terminated(BaseException):
    """SIGTERM arrived: the run ends as on Ctrl-C."""


def _terminate(signum: int, frame: Any) -> None:
    raise Terminated


class UsageError(Exception):
    """An error found before anything is checked."""


def main(argv: list[str] | None = None, prog: str | None = None) -> int:
    parser, args = arguments.parse(argv, prog)
    run = Run(parser.prog, args)
    on_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _terminate) if on_main_thread else None
    try:
        with warnings.catch_warnings():
            warnings.showwarning = functools.partial(_show_warning, parser.prog, warnings.showwarning)
            return run.run()
    except UsageError as error:
        sys.stderr.write(f"{parser.prog}: error: {error}\n")
        return statuses.USAGE
    except KeyboardInterrupt:
        return run.stopped(statuses.INTERRUPTED)
    except Terminated:
        return run.stopped(statuses.TERMINATED)
    except BrokenPipeError:
        return _output_closed()
    except Exception as error:
        # A fault of the checker: one line, as for any error, naming it.
        sys.stderr.write(f"{parser.prog}: internal error: {type(error).__name__}: {error}\n")
        return statuses.INTERNAL_ERROR
    finally:
        if on_main_thread:
            signal.signal(signal.SIGTERM, previous)
        run.close()


def _show_warning(prog: str, show_other: Any, message: Any, category: type[Warning], *rest: Any) -> None:
    # The checker's own warnings (fewer worker processes than asked) as one line.
    if issubclass(category, CheckerWarning):
        sys.stderr.write(f"{prog}: warning: {message}\n")
    else:
        show_other(message, category, *rest)


def _output_closed() -> int:
    # The reader went away (``| head``): stop quietly, and keep the interpreter's final
    # flush from failing on the closed pipe.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return statuses.OUTPUT_CLOSED


class Run:
    def __init__(self, prog: str, args: argparse.Namespace) -> None:
        self._prog = prog
        self._args = args
        self._sources: list[tuple[str, io.BufferedReader]] = []
        self._summary_file: IO[str] | None = None
        self._tally = Tally()
        self._progress: Progress | None = None
        self._checker: Checker | None = None
        self._input_error: InputError | None = None
        self._readers: list[LineReader] = []
        self._finished = False
        self._stdout = -1

    def close(self) -> None:
        for path, handle in self._sources:
            if path != STANDARD_INPUT:
                handle.close()
        if self._summary_file is not None:
            self._summary_file.close()

    def run(self) -> int:
        args = self._args
        if sys.stdout is None:
            raise UsageError("standard output is closed")
        self._stdout = sys.stdout.fileno()
        self._open_sources()
        if args.summary_json:
            try:
                self._summary_file = open(args.summary_json, "w", encoding="utf-8")
            except OSError as error:
                raise UsageError(f"cannot write {args.summary_json}: {error.strerror or error}") from None
        try:
            entries, writer = self._inputs()
        except InputError as error:
            raise UsageError(str(error)) from None
        try:
            checker = Checker(
                timeout=args.timeout,
                workers=args.workers,
                nameservers=args.nameserver,
                window=args.jobs,
                dns_rate=args.dns_rate,
            )
        except (ValueError, dns.exception.DNSException) as error:
            # No DNS server configured, for one.
            raise UsageError(str(error)) from None
        self._checker = checker
        if sys.stderr.isatty():
            self._progress = Progress(self._tally, self._total_bytes(), self._bytes_read)
        with checker:
            self._write(writer.header)
            try:
                self._check(entries, writer, checker)
            except WorkerDied as error:
                sys.stderr.write(f"{self._prog}: error: {error}\n")
                return statuses.WORKER_DIED
        self._finish()
        if self._input_error is not None:
            sys.stderr.write(f"{self._prog}: error: {self._input_error}\n")
            return statuses.USAGE
        return self._tally.exit_status()

    def stopped(self, status: int) -> int:
        """End after Ctrl-C or SIGTERM: what was known is out already; the summary too."""
        with contextlib.suppress(OSError, ValueError):
            self._finish()
        return status

    def _open_sources(self) -> None:
        """Every file opened before anything is checked."""
        for path in self._args.file:
            if path == STANDARD_INPUT:
                if sys.stdin is None:
                    raise UsageError("standard input is closed")
                self._sources.append((path, cast(io.BufferedReader, sys.stdin.buffer)))
                continue
            try:
                self._sources.append((path, open(path, "rb")))
            except OSError as error:
                raise UsageError(f"cannot read {path}: {error.strerror or error}") from None

    def _total_bytes(self) -> int | None:
        """The size of the input when it is all regular files, else None."""
        total = 0
        for _, handle in self._sources:
            try:
                status = os.fstat(handle.fileno())
            except OSError:
                return None
            if not stat.S_ISREG(status.st_mode):
                return None
            total += status.st_size
        return total if self._sources else None

    def _inputs(self) -> tuple[Iterator[str | Entry], TextWriter | JsonWriter | CsvWriter]:
        args = self._args
        writer: TextWriter | JsonWriter | CsvWriter
        entries: Iterator[str | Entry]
        if args.format == "csv":
            csv_sources = [CsvSource(path, handle, args.column, args.delimiter) for path, handle in self._sources]
            self._readers = [source.lines for source in csv_sources]
            writer = CsvWriter(
                [source.header for source in csv_sources],
                [source.name for source in csv_sources],
                keep_formulas=args.keep_formulas,
            )
            entries = itertools.chain.from_iterable(source.entries(number) for number, source in enumerate(csv_sources))
        else:
            text_sources = [TextSource(path, handle) for path, handle in self._sources]
            self._readers = [source.lines for source in text_sources]
            writer = JsonWriter() if args.format == "json" else TextWriter()
            entries = itertools.chain(
                argument_entries(args.addresses),
                itertools.chain.from_iterable(source.entries() for source in text_sources),
            )
        return self._guarded(entries), writer

    def _bytes_read(self) -> int:
        return sum(reader.offset for reader in self._readers)

    def _guarded(self, entries: Iterator[str | Entry]) -> Iterator[str | Entry]:
        """``entries`` without repeats when asked; an input error ends the input, to be
        reported once the results before it are out."""
        if not self._args.unique:
            try:
                yield from entries
            except InputError as error:
                self._input_error = error
            return
        unique = Unique()
        try:
            for entry in entries:
                if isinstance(entry, str):
                    if unique.first_time(entry):
                        yield entry
                elif entry.verdict is not None or unique.first_time(entry.address):
                    yield entry
        except InputError as error:
            self._input_error = error

    def _check(
        self, entries: Iterator[str | Entry], writer: TextWriter | JsonWriter | CsvWriter, checker: Checker
    ) -> None:
        waiting: collections.deque[Entry | None] = collections.deque()

        def addresses() -> Iterator[str | Result]:
            for entry in entries:
                if isinstance(entry, str):
                    waiting.append(None)
                    yield entry
                else:
                    waiting.append(entry)
                    # A verdict goes through the checker too: it counts in the window and
                    # comes back in its place.
                    yield entry.address if entry.verdict is None else Result(entry.address, *entry.verdict)

        only = set(self._args.only) if self._args.only else None
        tally_add = self._tally.add_batch
        line = writer.line
        next_entry = waiting.popleft
        for batch_addresses, batch_statuses, batch_reasons in checker.check_columns(addresses()):
            tally_add(batch_addresses, batch_statuses, batch_reasons)
            # A batch can be most of the window (results held back by a slow domain at
            # its head): it is written a slice at a time, not as one text.
            for start in range(0, len(batch_addresses), RESULTS_PER_WRITE):
                end = start + RESULTS_PER_WRITE
                slice_addresses = batch_addresses[start:end]
                lines = [
                    line(address, status, reason, entry) + "\n"
                    for address, status, reason, entry in zip(
                        slice_addresses,
                        batch_statuses[start:end],
                        batch_reasons[start:end],
                        [next_entry() for _ in slice_addresses],
                        strict=True,
                    )
                    if only is None or status in only
                ]
                text = "".join(lines)
                if self._progress is None:
                    self._write(text)
                else:
                    self._progress.written(len(slice_addresses), functools.partial(self._write, text))

    def _write(self, text: str) -> None:
        # Straight to the file descriptor, each result out when written: a buffered
        # write that a closing pipe cuts short can return as if it had written all.
        data = memoryview(text.encode("utf-8", "surrogateescape"))
        while data:
            data = data[os.write(self._stdout, data) :]

    def _finish(self) -> None:
        """The bar's last line, the summary and the warnings, once."""
        if self._finished:
            return
        self._finished = True
        progress, self._progress = self._progress, None
        dns = NO_DNS if self._checker is None else self._checker.dns_stats
        if progress is not None:
            progress.close(dns.lookups)
        tally = self._tally
        if self._args.summary:
            summary = tally.summary_json(dns) if self._args.format == "json" else tally.summary_text(dns)
            sys.stderr.write(summary)
        elif notes := tally.warnings(dns):
            sys.stderr.writelines(f"{self._prog}: warning: {note}\n" for note in notes)
        if self._summary_file is not None:
            self._summary_file.write(tally.summary_json(dns))
