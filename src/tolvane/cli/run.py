"""One run of the command: inputs to the checker, results to the writer, in input order."""

from __future__ import annotations

import argparse
import collections
import contextlib
import errno
import functools
import io
import itertools
import os
import shlex
import signal
import stat
import sys
import tempfile
import threading
import warnings
from collections.abc import Callable, Iterator
from typing import Any, cast

import dns.exception

from tolvane.bulk import Checker, CheckerWarning, Result, WorkerDied
from tolvane.bulk.results import NO_DNS
from tolvane.bulk.window import Batch
from tolvane.cli import arguments, statuses
from tolvane.cli.lines import LineReader, TextInput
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
from tolvane.cli.writers import CsvWriter, JsonWriter, LineFlags, TextWriter, shown
from tolvane.flags import DisposableDomains
from tolvane.flags.run import RunFlags

# Results formatted and written together at most.
RESULTS_PER_WRITE = 4096
# Permissions of a new output or summary file, before the umask.
NEW_FILE_MODE = 0o666
# What begins a comment in a file of domains.
COMMENT_START = "#"
# What ``--output`` names standard output by.
STANDARD_OUTPUT = "-"
# The extension of each ``--split`` file, by format.
SPLIT_EXTENSIONS = {"text": ".txt", "json": ".jsonl", "csv": ".csv"}


class Terminated(BaseException):
    """SIGTERM arrived: the run ends as on Ctrl-C."""


class UsageError(Exception):
    """An error found before anything is checked."""


class OutputError(Exception):
    """The results or the summary could not be written (a full disk, for one)."""


def tell(line: str) -> None:
    """``line`` on standard error; where that cannot be written, the run goes on without
    it, and the interpreter's last flush goes nowhere instead of failing."""
    try:
        sys.stderr.write(line)
        sys.stderr.flush()
    except (OSError, ValueError, AttributeError):
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 2)
            os.close(devnull)


def tell_error(prog: str, message: object, kind: str = "error") -> None:
    tell(f"{prog}: {kind}: {shown(str(message))}\n")


def main(argv: list[str] | None = None, prog: str | None = None) -> int:
    parser, args = arguments.parse(argv, prog)
    run = Run(parser.prog, args)
    on_main_thread = threading.current_thread() is threading.main_thread()
    previous = {}
    if on_main_thread:
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            # A signal ignored by whoever started the command (``nohup``, a background job) stays so.
            if signal.getsignal(signal_number) is not signal.SIG_IGN:
                previous[signal_number] = signal.signal(signal_number, run.on_signal)
    try:
        with warnings.catch_warnings():
            warnings.showwarning = functools.partial(_show_warning, parser.prog, warnings.showwarning)
            return run.run()
    except UsageError as error:
        tell_error(parser.prog, error)
        return statuses.USAGE
    except KeyboardInterrupt:
        return run.stopped(statuses.INTERRUPTED)
    except Terminated:
        return run.stopped(statuses.TERMINATED)
    except BrokenPipeError:
        return _output_closed()
    except OutputError as error:
        tell_error(parser.prog, error)
        return statuses.OUTPUT_ERROR
    except Exception as error:
        # A fault of the checker: one line, as for any error, naming it.
        tell_error(parser.prog, f"{type(error).__name__}: {error}", "internal error")
        return statuses.INTERNAL_ERROR
    finally:
        for signal_number, handler in previous.items():
            signal.signal(signal_number, handler)
        run.close()


def _show_warning(prog: str, show_other: Any, message: Any, category: type[Warning], *rest: Any) -> None:
    # The checker's own warnings (fewer worker processes than asked) as one line.
    if issubclass(category, CheckerWarning):
        tell_error(prog, message, "warning")
    else:
        show_other(message, category, *rest)


def _output_closed() -> int:
    # The reader went away (``| head``): stop quietly, and keep the interpreter's final
    # flush from failing on the closed pipe.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return statuses.OUTPUT_CLOSED


def _file_id(status: os.stat_result) -> tuple[int, int] | None:
    """What tells a regular file from every other (pipes and devices are never inputs
    that an output could overwrite)."""
    return (status.st_dev, status.st_ino) if stat.S_ISREG(status.st_mode) else None


class ReplacedFile:
    """A file the run writes (``--output``, ``--split``, ``--summary-json``), replaced only
    at its end: what is written goes to a new file beside it, renamed over it by
    ``replace``.  A path that is not a regular file (a pipe, a device) is written directly.
    ``what`` names the contents in errors."""

    def __init__(self, path: str, input_ids: set[tuple[int, int]], what: str) -> None:
        self.path = path
        # A link is followed: the file it names is replaced, not the link.
        self.target = os.path.realpath(path)
        self._temporary: str | None = None
        try:
            status: os.stat_result | None = os.stat(self.target)
        except FileNotFoundError:
            status = None
        except OSError as error:
            raise UsageError(f"cannot write {path}: {error.strerror or error}") from None
        if status is not None and _file_id(status) in input_ids:
            raise UsageError(f"{path} is also an input: {what} would overwrite it")
        if status is not None and not os.access(self.target, os.W_OK):
            raise UsageError(f"cannot write {path}: {os.strerror(errno.EACCES)}")
        self.regular = status is None or stat.S_ISREG(status.st_mode)
        try:
            if self.regular:
                folder, name = os.path.split(self.target)
                descriptor, self._temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
                os.fchmod(descriptor, stat.S_IMODE(status.st_mode) if status else NEW_FILE_MODE & ~_umask())
            else:
                descriptor = os.open(self.target, os.O_WRONLY)
        except OSError as error:
            raise UsageError(f"cannot write {path}: {error.strerror or error}") from None
        self._file = open(descriptor, "wb")

    def write(self, text: str) -> None:
        try:
            self._file.write(text.encode("utf-8", "surrogateescape"))
        except OSError as error:
            raise self._error(error) from None

    def replace(self) -> None:
        """What was written, in place of what the path held."""
        try:
            self._file.close()
            if self._temporary is not None:
                os.replace(self._temporary, self.target)
                self._temporary = None
        except OSError as error:
            raise self._error(error) from None

    def _error(self, error: OSError) -> OutputError:
        return OutputError(f"cannot write {self.path}: {error.strerror or error}")

    def close(self) -> None:
        """Unless replaced, the path keeps what it held."""
        with contextlib.suppress(OSError):
            self._file.close()
        if self._temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(self._temporary)


def _shown(duplicates: str, first: int | None, entry: Entry | None) -> bool:
    """Whether a result is printed, by the choice of repeats and its first occurrence's
    position (None: it is one).  With repeats dropped, a line with a verdict of its own
    (not UTF-8, too long) is printed whatever it repeats: what shows of it is not all of it."""
    if duplicates == arguments.KEEP_DUPLICATES:
        return True
    if duplicates == arguments.ONLY_DUPLICATES:
        return first is not None
    return first is None or (entry is not None and entry.verdict is not None)


def _domains_of(paths: list[str]) -> list[str]:
    """The domains in files of one a line, blank lines and comments left out."""
    domains = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as handle:
                for line in handle:
                    domain = line.partition(COMMENT_START)[0].strip()
                    if domain:
                        domains.append(domain)
        except (OSError, UnicodeDecodeError) as error:
            raise UsageError(f"cannot read {path}: {getattr(error, 'strerror', None) or error}") from None
    return domains


def _same_files(files: list[ReplacedFile]) -> tuple[ReplacedFile, ReplacedFile] | None:
    """Two of ``files`` that are one regular file (or would be, once made)."""
    seen: dict[str, ReplacedFile] = {}
    for file in files:
        if file.regular:
            if file.target in seen:
                return seen[file.target], file
            seen[file.target] = file
    return None


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


class Run:
    def __init__(self, prog: str, args: argparse.Namespace) -> None:
        self._prog = prog
        self._args = args
        self._sources: list[tuple[str, io.BufferedReader]] = []
        self._summary_file: ReplacedFile | None = None
        # Each place results go, with the statuses it takes (None for those of --only).
        self._outputs: list[tuple[frozenset[str] | None, Callable[[str], None]]] = []
        self._result_files: list[ReplacedFile] = []
        self._tally = Tally()
        self._progress: Progress | None = None
        self._checker: Checker | None = None
        self._input_error: InputError | None = None
        self._readers: list[LineReader] = []
        self._finished = False
        self._stdout = -1
        self._writer: TextWriter | JsonWriter | CsvWriter | None = None
        # The entries read and not yet written, each None for an address alone.
        self._waiting: collections.deque[Entry | None] = collections.deque()
        self._only = frozenset(args.only) if args.only else None
        # The flags are worked out only for an output that shows them: all of them for
        # JSON and CSV, the repeats alone for a summary or a choice of repeats.
        self._all_flags = args.format in ("json", "csv")
        self._repeats_needed = (
            self._all_flags
            or args.summary
            or args.summary_json is not None
            or args.duplicates != arguments.KEEP_DUPLICATES
        )
        self._run_flags: RunFlags | None = None
        # The position of the next result among the run's results, from 1.
        self._position = 1
        self._unique: Unique | None = None
        # While a batch is written, a signal waits: what was taken is written whole.
        self._writing = False
        self._signalled: type[BaseException] | None = None

    def on_signal(self, signal_number: int, frame: Any) -> None:
        stop = KeyboardInterrupt if signal_number == signal.SIGINT else Terminated
        # A second signal does not wait: the write may be stuck on a reader that stopped reading.
        if self._writing and self._signalled is None:
            self._signalled = stop
        else:
            raise stop

    def close(self) -> None:
        for path, handle in self._sources:
            if path != STANDARD_INPUT:
                handle.close()
        for file in self._result_files:
            file.close()
        if self._summary_file is not None:
            self._summary_file.close()

    def run(self) -> int:
        args = self._args
        self._open_sources()
        self._open_outputs()
        try:
            entries, self._writer = self._inputs()
        except InputError as error:
            raise UsageError(str(error)) from None
        # Read whether or not an output shows them: a file that cannot be read is an error.
        listed, allowed = _domains_of(args.disposable_list), _domains_of(args.not_disposable)
        if self._repeats_needed:
            self._run_flags = RunFlags(DisposableDomains(extra=listed, allowed=allowed))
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
        if sys.stderr is not None and sys.stderr.isatty():
            self._progress = Progress(self._tally, self._waiting.__len__)
        with checker:
            self._write_header(self._writer.header)
            try:
                self._check(entries, checker)
            except WorkerDied as error:
                tell_error(self._prog, error)
                return statuses.WORKER_DIED
        if self._input_error is not None:
            self._finish(replace_files=False)
            tell_error(self._prog, self._input_error)
            return statuses.USAGE
        self._finish()
        return statuses.VALID if args.exit_zero else self._tally.exit_status()

    def stopped(self, status: int) -> int:
        """End after Ctrl-C or SIGTERM: what was known in order is written, and the
        summary says how many more were known, held behind an unanswered address."""
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signal_number, signal.SIG_IGN)
        try:
            if self._checker is not None and self._writer is not None:
                undelivered = self._checker.undelivered
                self._write_batch(undelivered.ready)
                self._tally.held = undelivered.held
            self._finish()
        except OutputError as error:
            tell_error(self._prog, error)
        except (OSError, ValueError):
            pass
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

    def _open_outputs(self) -> None:
        """Every output opened, and checked against the inputs and each other, before
        anything is checked."""
        args = self._args
        input_ids = self._input_ids()
        only = self._only
        if args.output == STANDARD_OUTPUT or (args.output is None and args.split is None):
            if sys.stdout is None:
                raise UsageError("standard output is closed")
            self._stdout = sys.stdout.fileno()
            with contextlib.suppress(OSError):
                if _file_id(os.fstat(self._stdout)) in input_ids:
                    raise UsageError("standard output is also an input: the results would overwrite it")
            self._outputs.append((None, self._write))
        elif args.output is not None:
            self._add_result_file(args.output, None, input_ids)
        if args.split is not None:
            extension = SPLIT_EXTENSIONS[args.format]
            for status in arguments.STATUS_CHOICES:
                if only is None or status in only:
                    self._add_result_file(f"{args.split}.{status}{extension}", frozenset((status,)), input_ids)
        if args.summary_json:
            self._summary_file = ReplacedFile(args.summary_json, input_ids, "the summary")
        same = _same_files(self._result_files + ([self._summary_file] if self._summary_file else []))
        if same is not None:
            first, second = same
            raise UsageError(f"{first.path} and {second.path} are the same file: each output needs one of its own")

    def _add_result_file(self, path: str, wanted: frozenset[str] | None, input_ids: set[tuple[int, int]]) -> None:
        file = ReplacedFile(path, input_ids, "the results")
        self._result_files.append(file)
        self._outputs.append((wanted, file.write))

    def _input_ids(self) -> set[tuple[int, int]]:
        ids = set()
        for _, handle in self._sources:
            with contextlib.suppress(OSError):
                ids.add(_file_id(os.fstat(handle.fileno())))
        ids.discard(None)
        return cast(set[tuple[int, int]], ids)

    def _inputs(self) -> tuple[Iterator[str | Entry], TextWriter | JsonWriter | CsvWriter]:
        args = self._args
        writer: TextWriter | JsonWriter | CsvWriter
        entries: Iterator[str | Entry]
        inputs = [(path, TextInput(handle, args.encoding)) for path, handle in self._sources]
        if args.format == "csv":
            csv_sources = [
                CsvSource(path, handle, args.column, args.delimiter, has_header=not args.no_header)
                for path, handle in inputs
            ]
            self._readers = [source.lines for source in csv_sources]
            writer = CsvWriter(
                [source.header for source in csv_sources],
                [source.name for source in csv_sources],
                keep_formulas=args.keep_formulas,
            )
            entries = itertools.chain.from_iterable(source.entries(number) for number, source in enumerate(csv_sources))
        else:
            text_sources = [TextSource(path, handle, self._csv_hint) for path, handle in inputs]
            self._readers = [source.lines for source in text_sources]
            writer = JsonWriter() if args.format == "json" else TextWriter()
            entries = itertools.chain(
                argument_entries(args.addresses),
                itertools.chain.from_iterable(source.entries() for source in text_sources),
            )
        return self._guarded(entries), writer

    def _csv_hint(self, name: str, column: str) -> None:
        named = "" if column.casefold() == arguments.DEFAULT_COLUMN else f" --column {shlex.quote(column)}"
        tell_error(
            self._prog,
            f"{name} looks like CSV (a header row with a column '{column}'), read here as one address "
            f"a line: to check that column and keep each row, add --format csv{named}",
            "hint",
        )

    def _guarded(self, entries: Iterator[str | Entry]) -> Iterator[str | Entry]:
        """``entries`` without repeats when asked; an input error ends the input, to be
        reported once the results before it are out."""
        if self._args.duplicates != arguments.DROP_DUPLICATES:
            try:
                yield from entries
            except InputError as error:
                self._input_error = error
            return
        unique = self._unique = Unique()
        try:
            for entry in entries:
                if isinstance(entry, str):
                    if unique.first_time(entry):
                        yield entry
                elif entry.verdict is not None or unique.first_time(entry.address):
                    yield entry
        except InputError as error:
            self._input_error = error

    def _check(self, entries: Iterator[str | Entry], checker: Checker) -> None:
        waiting = self._waiting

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

        with contextlib.closing(checker.check_columns(addresses())) as batches:
            for batch in batches:
                self._writing = True
                self._write_batch(batch)
                self._writing = False
                if self._signalled is not None:
                    raise self._signalled

    def _flags(self, batch: Batch) -> tuple[list[int | None] | None, list[LineFlags]]:
        """The repeats of a batch (None where no output needs them) and its flags by
        result (each None where no output shows them)."""
        addresses, statuses, reasons, normalized = batch
        first, self._position = self._position, self._position + len(addresses)
        run_flags = self._run_flags
        none: list[LineFlags] = [None] * len(addresses)
        if run_flags is None:
            return None, none
        if not self._all_flags:
            return run_flags.duplicates(addresses, normalized, first), none
        columns = run_flags.columns(addresses, statuses, reasons, normalized, first)
        return columns.duplicate_of, list(
            zip(normalized, columns.duplicate_of, columns.disposable, columns.role, columns.suggestion, strict=True)
        )

    def _write_batch(self, batch: Batch) -> None:
        batch_addresses, batch_statuses, batch_reasons, _ = batch
        repeats, batch_flags = self._flags(batch)
        self._tally.add_batch(batch_addresses, batch_statuses, batch_reasons)
        assert self._writer is not None
        line = self._writer.line
        next_entry = self._waiting.popleft
        duplicates = self._args.duplicates
        if repeats is None:
            repeats = [None] * len(batch_addresses)
        else:
            self._tally.duplicates += len(repeats) - repeats.count(None)
        # A batch can be most of the window (results held back by a slow domain at its
        # head): it is written a slice at a time, not as one text.
        for start in range(0, len(batch_addresses), RESULTS_PER_WRITE):
            end = start + RESULTS_PER_WRITE
            slice_addresses = batch_addresses[start:end]
            slice_statuses = batch_statuses[start:end]
            slice_reasons = batch_reasons[start:end]
            slice_entries = [next_entry() for _ in slice_addresses]
            slice_flags = batch_flags[start:end]
            taken = len(slice_addresses)
            if duplicates != arguments.KEEP_DUPLICATES:
                # The repeats are left out of every output, from each column alike so that
                # the statuses stay beside their lines for the outputs' own choice.
                shown = [
                    _shown(duplicates, first, entry)
                    for first, entry in zip(repeats[start:end], slice_entries, strict=True)
                ]
                slice_addresses = list(itertools.compress(slice_addresses, shown))
                slice_statuses = list(itertools.compress(slice_statuses, shown))
                slice_reasons = list(itertools.compress(slice_reasons, shown))
                slice_entries = list(itertools.compress(slice_entries, shown))
                slice_flags = list(itertools.compress(slice_flags, shown))
            lines = [
                line(address, status, reason, entry, flags) + "\n"
                for address, status, reason, entry, flags in zip(
                    slice_addresses, slice_statuses, slice_reasons, slice_entries, slice_flags, strict=True
                )
            ]
            texts = [(write, self._chosen(lines, slice_statuses, wanted)) for wanted, write in self._outputs]
            if self._progress is None:
                self._write_each(texts)
            else:
                self._progress.written(taken, functools.partial(self._write_each, texts))

    def _chosen(self, lines: list[str], line_statuses: list[str], wanted: frozenset[str] | None) -> str:
        """The text of the lines whose status ``wanted`` (or --only) takes."""
        wanted = wanted or self._only
        if wanted is None:
            return "".join(lines)
        return "".join(itertools.compress(lines, [status in wanted for status in line_statuses]))

    @staticmethod
    def _write_each(texts: list[tuple[Callable[[str], None], str]]) -> None:
        for write, text in texts:
            write(text)

    def _write_header(self, header: str) -> None:
        for _, write in self._outputs:
            write(header)

    def _write(self, text: str) -> None:
        # Straight to the file descriptor, each result out when written: a buffered
        # write that a closing pipe cuts short can return as if it had written all.
        data = memoryview(text.encode("utf-8", "surrogateescape"))
        try:
            while data:
                data = data[os.write(self._stdout, data) :]
        except BrokenPipeError:
            raise
        except OSError as error:
            raise OutputError(f"cannot write the results: {error.strerror or error}") from None

    def _finish(self, *, replace_files: bool = True) -> None:
        """The bar's last line, the summary and the warnings, once; the output files put
        in place unless the run failed."""
        if self._finished:
            return
        self._finished = True
        progress, self._progress = self._progress, None
        dns = NO_DNS if self._checker is None else self._checker.dns_stats
        if progress is not None:
            progress.close(dns.lookups)
        tally = self._tally
        if self._unique is not None:
            tally.duplicates += self._unique.repeats
            self._unique.repeats = 0
        if self._args.summary:
            tell(tally.summary_json(dns) if self._args.format == "json" else tally.summary_text(dns))
        else:
            for note in tally.warnings(dns):
                tell_error(self._prog, note, "warning")
        if not replace_files:
            return
        for file in self._result_files:
            file.replace()
        if self._summary_file is not None:
            self._summary_file.write(tally.summary_json(dns))
            self._summary_file.replace()
