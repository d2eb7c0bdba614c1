"""The command line: options, their checks, and the usage errors."""

from __future__ import annotations

import argparse
import os
import sys
from typing import NoReturn

from tolvane import __version__
from tolvane.bulk import DEFAULT_TIMEOUT, DEFAULT_WINDOW, MAX_TIMEOUT, MIN_TIMEOUT, check_timeout, parse_server
from tolvane.cli import statuses
from tolvane.cli.readers import CSV_DELIMITERS, STANDARD_INPUT
from tolvane.cli.writers import shown

DEFAULT_COLUMN = "email"
# Without a header row, the address is in the first column unless told otherwise.
DEFAULT_HEADERLESS_COLUMN = "1"
STATUS_CHOICES = ("valid", "invalid", "unknown")
# Options that only mean something for CSV input.
CSV_OPTIONS = ("column", "delimiter", "keep_formulas", "no_header")
KEEP_DUPLICATES, ONLY_DUPLICATES, DROP_DUPLICATES = "keep", "only", "drop"
DUPLICATES_CHOICES = (KEEP_DUPLICATES, ONLY_DUPLICATES, DROP_DUPLICATES)


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got '{text}'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def timeout_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got '{text}'") from None
    try:
        return check_timeout(value)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"must be from {MIN_TIMEOUT:g} to {MAX_TIMEOUT:g} seconds, got {text}"
        ) from None


def queries_a_second(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of queries a second, got '{text}'") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of queries a second, got {text}")
    return value


def nameserver(text: str) -> str:
    try:
        parse_server(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def utf8_argument(text: str) -> str:
    """An argument's bytes read as UTF-8, whatever the locale (under the C locale Python
    reads them as ASCII); bytes that are not UTF-8 stay lone surrogates, as elsewhere."""
    return os.fsencode(text).decode("utf-8", "surrogateescape")


def delimiter(text: str) -> str:
    text = utf8_argument(text)
    named = {"tab": "\t", "\\t": "\t"}.get(text, text)
    if len(named) != 1 or named in ('"', "\n", "\r"):
        raise argparse.ArgumentTypeError(f"expected one character (or 'tab'), got '{text}'")
    return named


def encoding(text: str) -> str:
    try:
        # Codecs of bytes to bytes (hex, zlib) are no text encodings; one byte need not
        # be text in one that is (UTF-16).
        b"x".decode(text)
    except LookupError:
        raise argparse.ArgumentTypeError(f"not a text encoding Python knows: '{text}'") from None
    except UnicodeError:
        pass
    return text


def exit_status_help() -> str:
    return "exit status:\n" + "\n".join(f"  {status:<4} {meaning}" for status, meaning in statuses.MEANINGS)


class ArgumentParser(argparse.ArgumentParser):
    """Usage errors on one line after the usage, what they quote escaped as the results are."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(statuses.USAGE, f"{self.prog}: error: {shown(message)}\n")


def build_parser(prog: str | None = None) -> ArgumentParser:
    parser = ArgumentParser(
        prog=prog,
        description="Check e-mail addresses: syntax, and deliverability over DNS.",
        epilog=exit_status_help(),
        # The epilog's table keeps its lines.
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("addresses", nargs="*", metavar="ADDRESS", help="an address to check")
    parser.add_argument("-V", "--version", action="version", version=f"%(prog)s {__version__}")
    parser.add_argument(
        "-f",
        "--file",
        action="append",
        default=[],
        metavar="FILE",
        help="also check the addresses in FILE, one per line ('-' reads standard input); repeatable; "
        "without addresses or files, standard input is read unless it is a terminal",
    )
    parser.add_argument(
        "--encoding",
        type=encoding,
        metavar="NAME",
        help="read the files in this encoding (latin-1, cp1252, utf-16, ...; default: UTF-8, "
        "or UTF-16 or UTF-32 for a file that starts with their byte-order mark)",
    )
    parser.add_argument(
        "--format",
        choices=("text", "json", "csv"),
        default="text",
        help="text: 'ADDRESS: STATUS[: REASON]' lines; json: one object per line; csv: the input "
        "files are CSV with a header row (or --no-header), and each row is printed with valid and reason",
    )
    parser.add_argument("--json", dest="format", action="store_const", const="json", help="same as --format json")
    parser.add_argument(
        "--column",
        metavar="NAME|N",
        help=f"with --format csv, the column that holds the address, by name (without regard to case "
        f"if only one matches) or 1-based number (default: {DEFAULT_COLUMN}; with --no-header, "
        f"{DEFAULT_HEADERLESS_COLUMN})",
    )
    parser.add_argument(
        "--no-header",
        action="store_true",
        help="with --format csv, the files have no header row: every row is checked, and the output has none either",
    )
    parser.add_argument(
        "--delimiter",
        type=delimiter,
        metavar="CHAR",
        help="with --format csv, the input's delimiter (default: whichever of "
        + " ".join(repr(d) for d in CSV_DELIMITERS)
        + " the header row has most of, or what a first line sep=CHAR says)",
    )
    parser.add_argument(
        "--keep-formulas",
        action="store_true",
        help="with --format csv, write cells starting with = + - @ tab or CR as they are "
        "(by default they get a leading ' so that a spreadsheet shows them as text)",
    )
    parser.add_argument(
        "--only",
        action="append",
        choices=STATUS_CHOICES,
        metavar="STATUS",
        help="print only the results of this status (valid, invalid or unknown; with --split, "
        "only its file is written); repeatable",
    )
    parser.add_argument(
        "--unique",
        action="store_true",
        help="check and print each address once: the same normalised address, or spelling (xn-- or "
        "Unicode, any case of the domain), is one; the repeats are counted in the summary",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="write the results to FILE (replaced at the end of the run) instead of standard output",
    )
    parser.add_argument(
        "--split",
        metavar="PREFIX",
        help="write the results of each status to a file of its own, PREFIX.valid, PREFIX.invalid "
        "and PREFIX.unknown with the format's extension (.txt, .jsonl or .csv), each replaced at "
        "the end of the run; standard output then gets the results only with --output -",
    )
    parser.add_argument(
        "--exit-zero",
        action="store_true",
        help="exit 0 for a run that went through, whatever the verdicts (errors keep their statuses)",
    )
    parser.add_argument(
        "--timeout",
        type=timeout_seconds,
        metavar="SECONDS",
        help=f"DNS time-out for each lookup, {MIN_TIMEOUT:g} to {MAX_TIMEOUT:g} (default: {DEFAULT_TIMEOUT:g})",
    )
    parser.add_argument(
        "--nameserver",
        type=nameserver,
        action="append",
        metavar="IP[:PORT]",
        help="ask this DNS server instead of the system's; repeatable",
    )
    parser.add_argument(
        "--dns-rate",
        type=queries_a_second,
        metavar="QPS",
        help="send at most QPS DNS queries a second to each server (default: as fast as the servers keep answering)",
    )
    parser.add_argument(
        "--workers",
        type=positive_int,
        metavar="N",
        help="check in at most N processes (default: one per CPU; one for each 2000 addresses read)",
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
        help="print counts by kind, speed and DNS lookups to standard error at the end (JSON with --format json)",
    )
    parser.add_argument("--summary-json", metavar="FILE", help="write the summary as JSON to FILE at the end")
    add_list_cleaning_options(parser)
    return parser


def add_list_cleaning_options(parser: argparse.ArgumentParser) -> None:
    """Repeats, and the user's own throw-away domains."""
    group = parser.add_argument_group("list cleaning")
    group.add_argument(
        "--duplicates",
        choices=DUPLICATES_CHOICES,
        default=KEEP_DUPLICATES,
        help="keep: print every address, a repeat naming its first occurrence (duplicate_of, the "
        "position of the address in the input, from 1, in json and csv); only: print only the repeats; "
        "drop: print each address once, as --unique does (default: keep; repeats are counted in the summary)",
    )
    group.add_argument(
        "--disposable-list",
        action="append",
        default=[],
        metavar="FILE",
        help="also count the domains in FILE (one a line, # comments) as throw-away ones; repeatable",
    )
    group.add_argument(
        "--not-disposable",
        action="append",
        default=[],
        metavar="FILE",
        help="never count the domains in FILE (one a line, # comments) as throw-away ones; repeatable",
    )


def parse(argv: list[str] | None, prog: str | None) -> tuple[argparse.ArgumentParser, argparse.Namespace]:
    parser = build_parser(prog)
    args = parser.parse_args(argv)
    args.addresses = [utf8_argument(address) for address in args.addresses]
    if args.column is not None:
        args.column = utf8_argument(args.column)
    if args.format == "csv":
        if args.addresses:
            parser.error("with --format csv, addresses come from --file only")
        if args.no_header and args.column is not None and not args.column.isdigit():
            parser.error("with --no-header, --column takes a column's number (counting from 1)")
    else:
        for name in CSV_OPTIONS:
            if getattr(args, name) not in (None, False):
                parser.error(f"--{name.replace('_', '-')} needs --format csv")
    if not args.addresses and not args.file:
        if sys.stdin is None or sys.stdin.isatty():
            parser.error("no addresses to check: give them as arguments or with --file, or pipe them in")
        args.file = [STANDARD_INPUT]
    args.column = args.column or (DEFAULT_HEADERLESS_COLUMN if args.no_header else DEFAULT_COLUMN)
    if args.unique:
        if args.duplicates == ONLY_DUPLICATES:
            parser.error("--unique prints no repeats: it cannot go with --duplicates only")
        args.duplicates = DROP_DUPLICATES
    return parser, args
