"""The command-line checker: ``tolvane ADDRESS...`` (or ``python -m tolvane``).

Addresses come from the arguments and then from each ``--file`` (``-`` for standard
input), read as they are needed; the results are printed in input order as soon as
they are ready, by ``tolvane.bulk.Checker``.  Exit status: 0 every address valid, 1 some
address invalid, 3 none invalid but some unknown (no DNS answer), 2 usage or input
errors, 130 interrupted.
"""

from __future__ import annotations

import argparse
import collections
import csv
import dataclasses
import itertools
import json
import os
import sys
import time
from collections.abc import Callable, Iterable, Iterator
from typing import IO, Any

import dns.exception

from tolvane.bulk import DEFAULT_WINDOW, Checker, Result
from tolvane.bulk.servers import parse_server as parse_nameserver

EXIT_VALID = 0
EXIT_INVALID = 1
EXIT_USAGE = 2
EXIT_UNKNOWN = 3
EXIT_INTERRUPTED = 130

# Below this many addresses a progress bar would only flicker.
PROGRESS_MIN_ADDRESSES = 20
# Reasons listed in the summary.
SUMMARY_REASONS = 5
DEFAULT_COLUMN = "email"
BYTE_ORDER_MARK = "\ufeff"
STANDARD_INPUT = "-"

# Values of the ``valid`` column appended in CSV mode, by status.
CSV_VALID = {"valid": "true", "invalid": "false", "unknown": "unknown"}


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def nameserver(text: str) -> str:
    try:
        parse_nameserver(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def build_parser(prog: str | None = None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Check e-mail addresses: syntax, and deliverability over DNS.",
        epilog="Exit status: 0 all valid, 1 some address invalid, 3 none invalid but some "
        "unknown (a DNS lookup got no answer), 2 usage or input error, 130 interrupted.",
    )
    parser.add_argument("addresses", nargs="*", metavar="ADDRESS", help="an address to check")
    parser.add_argument(
        "-f",
        "--file",
        action="append",
        default=[],
        metavar="FILE",
        help="also check the addresses in FILE, one per line ('-' reads standard input); repeatable",
    )
    parser.add_argument(
        "--format",
        choices=("text", "json", "csv"),
        default="text",
        help="text: 'ADDRESS: STATUS[: REASON]' lines; json: one object per line; csv: the input "
        "files are CSV with a header, and each row is printed with valid and reason appended",
    )
    parser.add_argument("--json", dest="format", action="store_const", const="json", help="same as --format json")
    parser.add_argument(
        "--column",
        default=DEFAULT_COLUMN,
        metavar="NAME",
        help=f"with --format csv, the column that holds the address (default: {DEFAULT_COLUMN})",
    )
    parser.add_argument(
        "--timeout",
        type=positive_int,
        metavar="SECONDS",
        help="DNS time-out for each lookup (default: that of EmailAddress.validate, 2)",
    )
    parser.add_argument(
        "--nameserver",
        type=nameserver,
        action="append",
        metavar="IP[:PORT]",
        help="ask this DNS server instead of the system's; repeatable",
    )
    parser.add_argument(
        "--workers",
        type=positive_int,
        metavar="N",
        help="check in N processes (default: one per CPU, and this process alone for short input)",
    )
    parser.add_argument(
        "--jobs",
        type=positive_int,
        metavar="N",
        help=f"check at most N addresses at a time: read but not yet printed (default: {DEFAULT_WINDOW})",
    )
    parser.add_argument(
        "--summary",
        action="store_true",
        help="print counts, the most common reasons, speed and DNS lookups to standard error at the end",
    )
    return parser


@dataclasses.dataclass
class Entry:
    """An address of the input that needs more than its text: a ``verdict`` when it
    cannot be checked at all, or the CSV ``row`` it came from.  The inputs give every
    other address as a plain str."""

    address: str
    row: list[str] | None = None
    verdict: tuple[str, str] | None = None


# One line of output: address, CSV row (or None), status, reason.
Done = tuple[str, list[str] | None, str, str]


def _source_name(path: str) -> str:
    return "standard input" if path == STANDARD_INPUT else path


def open_sources(paths: list[str], parser: argparse.ArgumentParser) -> list[tuple[str, IO[bytes]]]:
    """Every file opened before anything is checked; exit 2 if one cannot be."""
    sources: list[tuple[str, IO[bytes]]] = []
    for path in paths:
        try:
            handle = sys.stdin.buffer if path == STANDARD_INPUT else open(path, "rb")
        except OSError as error:
            for _, opened in sources:
                opened.close()
            parser.exit(EXIT_USAGE, f"{parser.prog}: error: cannot read {path}: {error.strerror or error}\n")
        sources.append((path, handle))
    return sources


class Lines:
    """The lines of a binary file as text, byte-order mark dropped; a line that is not
    UTF-8 comes back decoded with escapes and is noted in ``bad``."""

    def __init__(self, path: str, handle: IO[bytes]) -> None:
        self.name = _source_name(path)
        self._handle = handle
        self.number = 0
        self.bad: collections.deque[tuple[int, str]] = collections.deque()

    def __iter__(self) -> Iterator[str]:
        for raw in self._handle:
            self.number += 1
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError as error:
                text = raw.decode("utf-8", "backslashreplace")
                self.bad.append(
                    (
                        self.number,
                        f"Line {self.number} of {self.name} is not valid UTF-8 "
                        f"(byte 0x{raw[error.start]:02x} at position {error.start})",
                    )
                )
            if self.number == 1 and text.startswith(BYTE_ORDER_MARK):
                text = text[len(BYTE_ORDER_MARK) :]
            yield text


def argument_entries(arguments: list[str]) -> Iterator[str | Entry]:
    for number, argument in enumerate(arguments, 1):
        try:
            # Bytes that are not UTF-8 reach Python as lone surrogates.
            argument.encode("utf-8")
        except UnicodeEncodeError:
            shown = argument.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
            yield Entry(shown, verdict=("invalid", f"Argument {number} is not valid UTF-8"))
        else:
            yield argument


def text_entries(lines: Lines) -> Iterator[str | Entry]:
    for text in lines:
        address = text.strip()
        if lines.bad:
            yield Entry(address, verdict=("invalid", lines.bad.popleft()[1]))
        elif address:
            yield address


class CsvInput:
    """A CSV file with a header row naming the address column."""

    def __init__(self, path: str, handle: IO[bytes], column: str) -> None:
        self.lines = Lines(path, handle)
        self.reader = csv.reader(iter(self.lines))
        header = next(self.reader, None)
        if header is None or column not in header:
            raise ValueError(f"{self.lines.name} has no column {column!r}")
        self.header = header
        self.index = header.index(column)
        # A header line that is not UTF-8 is shown with escapes, like any other cell.
        self._drop_bad_lines_to(self.reader.line_num)

    def entries(self) -> Iterator[Entry]:
        for row in self.reader:
            if not row:
                continue
            address = row[self.index].strip() if self.index < len(row) else ""
            # The row ends on line ``reader.line_num``: a bad line up to there is in it.
            bad = self._drop_bad_lines_to(self.reader.line_num)
            yield Entry(address, row=row, verdict=("invalid", bad[0]) if bad else None)

    def _drop_bad_lines_to(self, line_number: int) -> list[str]:
        """The reasons for the lines not UTF-8 up to ``line_number``, taken off the list."""
        reasons = []
        while self.lines.bad and self.lines.bad[0][0] <= line_number:
            reasons.append(self.lines.bad.popleft()[1])
        return reasons


def format_text(address: str, status: str, reason: str) -> str:
    return f"{address}: valid" if status == "valid" else f"{address}: {status}: {reason}"


# json.dumps's own encoder for strings: each line is what json.dumps of the object would
# give, at a fraction of the cost on the checker's one output thread.
_json_string = json.encoder.encode_basestring_ascii


def format_json(address: str, status: str, reason: str) -> str:
    valid = "true" if status == "valid" else "false"
    return (
        f'{{"address": {_json_string(address)}, "valid": {valid}, '
        f'"message": {_json_string(reason)}, "status": {_json_string(status)}}}'
    )


class Tally:
    """Counts of the run for the exit status and the summary."""

    def __init__(self) -> None:
        self.statuses: collections.Counter[str] = collections.Counter()
        self.reasons: collections.Counter[str] = collections.Counter()
        self.start = time.monotonic()

    def add(self, status: str, reason: str) -> None:
        self.statuses[status] += 1
        if status != "valid":
            self.reasons[reason] += 1

    @property
    def total(self) -> int:
        return sum(self.statuses.values())

    def exit_status(self) -> int:
        if self.statuses["invalid"]:
            return EXIT_INVALID
        return EXIT_UNKNOWN if self.statuses["unknown"] else EXIT_VALID

    def counts(self) -> str:
        return ", ".join(f"{self.statuses[s]} {s}" for s in ("valid", "invalid", "unknown"))

    def rate(self) -> float:
        return self.total / max(time.monotonic() - self.start, 1e-9)

    def summary(self, dns_lookups: int) -> str:
        elapsed = time.monotonic() - self.start
        lines = [
            f"{self.total} addresses in {elapsed:.2f} s ({self.rate():.0f} addresses/s): "
            f"{self.counts()}; {dns_lookups} DNS lookups"
        ]
        if self.reasons:
            lines.append("most common reasons:")
            lines += [f"{count:>9}  {reason}" for reason, count in self.reasons.most_common(SUMMARY_REASONS)]
        return "\n".join(lines) + "\n"


def progress_bar_class() -> Any:
    """tqdm's bar class, or None when the ``cli`` extra is not installed."""
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm


class Output:
    """Writes the results as they come, with a progress bar on a terminal's stderr."""

    def __init__(
        self, write_line: Callable[[str, list[str] | None, str, str], str], tally: Tally, *, show_progress: bool
    ) -> None:
        self._format = write_line
        self._tally = tally
        self._bar_class = progress_bar_class() if show_progress else None
        self._bar: Any = None
        self._stdout_is_terminal = sys.stdout.isatty()

    def write(self, done: list[Done]) -> None:
        text = "".join(self._format(*line) + "\n" for line in done)
        for _, _, status, reason in done:
            self._tally.add(status, reason)
        if self._bar is None and self._bar_class is not None and self._tally.total >= PROGRESS_MIN_ADDRESSES:
            self._bar = self._bar_class(initial=self._tally.total - len(done), file=sys.stderr, unit="address")
        if self._bar is not None and self._stdout_is_terminal:
            with self._bar.external_write_mode(file=sys.stdout):
                sys.stdout.write(text)
                sys.stdout.flush()
        else:
            sys.stdout.write(text)
            sys.stdout.flush()
        if self._bar is not None:
            self._bar.set_postfix_str(self._tally.counts(), refresh=False)
            self._bar.update(len(done))

    def close(self, dns_lookups: int) -> None:
        if self._bar is not None:
            self._bar.set_postfix_str(f"{self._tally.counts()}; {dns_lookups} DNS lookups", refresh=False)
            self._bar.close()


def check_entries(entries: Iterable[str | Entry], checker: Checker, output: Output) -> None:
    """Check the addresses that need it and hand each with its verdict to ``output``, in
    input order, a batch at a time."""
    # What was read and not yet written, in input order; None for an address being
    # checked that is nothing but its text (its result carries it).  The checker reads
    # the input on a thread of its own: this side only appends, the other only pops.
    waiting: collections.deque[Entry | None] = collections.deque()

    def addresses() -> Iterator[str | Result]:
        for entry in entries:
            if isinstance(entry, str):
                waiting.append(None)
                yield entry
            else:
                waiting.append(entry)
                # An entry that cannot be checked takes its place in the window as a result.
                yield entry.address if entry.verdict is None else Result(entry.address, *entry.verdict)

    for batch in checker.check_batches(addresses()):
        done: list[Done] = []
        for result in batch:
            entry = waiting.popleft()
            done.append((result.address, entry.row if entry else None, result.status, result.reason))
        output.write(done)


def main(argv: list[str] | None = None, prog: str | None = None) -> int:
    try:
        return run(argv, prog)
    except KeyboardInterrupt:
        # What was printed stays; the checker's processes are gone with it.
        try:
            sys.stdout.flush()
        except OSError:
            pass
        return EXIT_INTERRUPTED


def run(argv: list[str] | None, prog: str | None) -> int:
    parser = build_parser(prog)
    args = parser.parse_args(argv)
    if args.format == "csv" and args.addresses:
        parser.error("with --format csv, addresses come from --file only")
    if args.format == "csv" and not args.file:
        parser.error("--format csv needs the input with --file")
    sources = open_sources(args.file, parser)

    if args.format == "csv":
        try:
            inputs = [CsvInput(path, handle, args.column) for path, handle in sources]
        except ValueError as error:
            parser.exit(EXIT_USAGE, f"{parser.prog}: error: {error}\n")
        writer_buffer = _LineBuffer()
        writer = csv.writer(writer_buffer, lineterminator="")

        def write_line(address: str, row: list[str] | None, status: str, reason: str) -> str:
            writer.writerow([*(row or []), CSV_VALID[status], reason])
            return writer_buffer.take()

        entries: Iterable[str | Entry] = (entry for source in inputs for entry in source.entries())
        header = [*inputs[0].header, "valid", "reason"]
        writer.writerow(header)
        header_line = writer_buffer.take() + "\n"
    else:
        formatter = format_json if args.format == "json" else format_text

        def write_line(address: str, row: list[str] | None, status: str, reason: str) -> str:
            return formatter(address, status, reason)

        entries = itertools.chain(
            argument_entries(args.addresses), *(text_entries(Lines(path, handle)) for path, handle in sources)
        )
        header_line = ""

    tally = Tally()
    try:
        checker = Checker(timeout=args.timeout, workers=args.workers, nameservers=args.nameserver, window=args.jobs)
    except (ValueError, dns.exception.DNSException) as error:
        # No DNS server configured, for one.
        parser.exit(EXIT_USAGE, f"{parser.prog}: error: {error}\n")
    output = Output(write_line, tally, show_progress=sys.stderr.isatty())
    try:
        with checker:
            if header_line:
                sys.stdout.write(header_line)
            check_entries(entries, checker, output)
            output.close(checker.dns_lookups)
            dns_lookups = checker.dns_lookups
            dns_stats = checker.dns_stats
    except BrokenPipeError:
        # The reader went away (``| head``): stop quietly, and keep the interpreter's
        # final flush from failing on the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_INVALID
    finally:
        for _, handle in sources:
            if handle is not sys.stdin.buffer:
                handle.close()
    if not tally.total:
        parser.error("no addresses to check: give them as arguments or with --file")
    if args.summary:
        sys.stderr.write(tally.summary(dns_lookups))
        if args.format == "json":
            # What DNS did, for programs that read the summary.
            sys.stderr.write(json.dumps({"dns": dataclasses.asdict(dns_stats)}) + "\n")
    return tally.exit_status()


class _LineBuffer:
    """A file-like sink for csv.writer that hands back what was written."""

    def __init__(self) -> None:
        self._parts: list[str] = []

    def write(self, text: str) -> None:
        self._parts.append(text)

    def take(self) -> str:
        text = "".join(self._parts)
        self._parts.clear()
        return text
