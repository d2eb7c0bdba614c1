"""The command's inputs: the arguments, text files of one address a line, CSV files.

An address that is nothing but its text comes as a str; others as an ``Entry``: one
whose ``verdict`` is set needs no check (a line that is not UTF-8, or too long to be an
address), and a CSV entry carries its row.
"""

from __future__ import annotations

import csv
import dataclasses
import json
import re
from collections.abc import Callable, Iterator

from tolvane.bulk.results import Status
from tolvane.cli.lines import ByteInput, CutLine, LineReader, ReadError
from tolvane.flags.duplicates import FirstOccurrences
from tolvane.flags.keys import address_key

# An address is at most 254 characters; a longer line is not one (with room for the
# spaces around it, or for a line of the command's own JSON output).
TEXT_LINE_CAP = 4096
# A CSV record (one line, or several when a quoted cell holds line ends).
CSV_RECORD_CAP = 1 << 20
# Delimiters a CSV file's header is looked at for, the comma first among equals.
CSV_DELIMITERS = (",", ";", "\t", "|")
# A line holding nothing but this (where two files were joined, say) is blank; inside a
# line it is part of the address.
BYTE_ORDER_MARK = "\ufeff"
# What shows of a line too long to be an address.
SHOWN_PREFIX = 64
STANDARD_INPUT = "-"
# A line whose text starts so may be other than an address: a JSON object, or a mark.
SPECIAL_FIRST_CHARACTERS = "{" + BYTE_ORDER_MARK
# What the command's CSV output puts before a cell that a spreadsheet would read as a
# formula (OWASP's list of first characters); read back, the cell is as it was.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
FORMULA_GUARD = "'"
QUOTE = '"'
# Excel's first line naming the delimiter, as it writes and reads it.
EXCEL_SEPARATOR_LINE = re.compile(r"sep=([^\r\n\"])(?:\r\n|\n|\r)?")
# What a header's cell holding addresses is called, compared without case or
# punctuation: ``Email``, ``E-mail``, ``Email Address``, ``mail``.
ADDRESS_COLUMN_NAMES = re.compile(r"e?mail(address)?")
# Spaces, dashes, dots and underscores in a column name, left out of the comparison.
NAME_PUNCTUATION = re.compile(r"[\W_]")
# The checker's own columns, replaced when the input has them.
VALID_COLUMN = "valid"
REASON_COLUMN = "reason"


@dataclasses.dataclass(slots=True)
class Entry:
    address: str
    row: list[str] | None = None
    # Which CSV file the row is from, by position.
    source: int | None = None
    verdict: tuple[Status, str] | None = None


class InputError(Exception):
    """An input that cannot be read on: one line that names the file and the line."""


def source_name(path: str) -> str:
    return "standard input" if path == STANDARD_INPUT else path


class Unique:
    """Lets each address through once, by its key (``address_key``: the domain compared
    in one spelling, ``xn--`` or Unicode, without case); counts the repeats held back."""

    def __init__(self) -> None:
        self._seen = FirstOccurrences()
        self.repeats = 0

    def first_time(self, address: str) -> bool:
        if self._seen.first_position(address_key(address), len(self._seen)) is None:
            return True
        self.repeats += 1
        return False


def argument_entries(arguments: list[str]) -> Iterator[str | Entry]:
    for number, argument in enumerate(arguments, 1):
        address = argument.strip()
        # Bytes that are not UTF-8 reach Python as lone surrogates.
        if _has_surrogates(address):
            yield Entry(address, verdict=("invalid", f"Argument {number} is not valid UTF-8"))
        else:
            yield address


def _has_surrogates(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


def _read_error(name: str, error: ReadError) -> InputError:
    return InputError(f"{name}, line {error.line}: {error.problem}")


class TextSource:
    """A file of one address a line; ``on_csv_header`` is told the file's name and the
    address column when its first line looks like the header of a CSV file."""

    def __init__(self, path: str, handle: ByteInput, on_csv_header: Callable[[str, str], None] | None = None) -> None:
        self.name = source_name(path)
        self.lines = LineReader(handle, TEXT_LINE_CAP)
        self._on_csv_header = on_csv_header

    def entries(self) -> Iterator[str | Entry]:
        """One entry per line that is not blank; raises InputError if a read fails."""
        lines = self.lines
        try:
            for line in lines:
                if lines.number == 1 and self._on_csv_header is not None:
                    column = csv_address_column(line.decode("utf-8", "surrogateescape"))
                    if column is not None:
                        self._on_csv_header(self.name, column)
                if line.__class__ is bytes:
                    # The common case first: a line of UTF-8 that is an address.
                    try:
                        address = line.decode("utf-8").strip()
                    except UnicodeDecodeError:
                        address = ""
                    if address and address[0] not in SPECIAL_FIRST_CHARACTERS:
                        yield address
                        continue
                entry = _text_entry(self.name, lines.number, line)
                if entry is not None:
                    yield entry
        except ReadError as error:
            raise _read_error(self.name, error) from None


def _text_entry(name: str, number: int, line: bytes) -> str | Entry | None:
    if isinstance(line, CutLine):
        shown = line[:SHOWN_PREFIX].decode("utf-8", "surrogateescape") + "..."
        return Entry(shown, verdict=("invalid", f"Line {number} of {name} is longer than {TEXT_LINE_CAP} bytes"))
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError as error:
        reason = (
            f"Line {number} of {name} is not valid UTF-8 (byte 0x{line[error.start]:02x} at position {error.start})"
        )
        return Entry(line.decode("utf-8", "surrogateescape").strip(), verdict=("invalid", reason))
    address = text.strip()
    if not address.strip(BYTE_ORDER_MARK):
        return None
    if address.startswith("{"):
        return _json_output_address(address)
    return address


def _json_output_address(text: str) -> str:
    """The address of a line of the command's JSON output; ``text`` itself otherwise.  (No
    JSON object is an address: its quotes and spaces would need quoting.)"""
    try:
        record = json.loads(text)
    except ValueError:
        return text
    address = record.get("address") if isinstance(record, dict) else None
    return address if isinstance(address, str) else text


@dataclasses.dataclass
class CsvHeader:
    """The columns of a CSV file; a file without a header row has them by number, and
    ``written`` false."""

    names: list[str]
    delimiter: str
    address_index: int
    written: bool = True


class CsvSource:
    """A CSV file, with a header row unless ``has_header`` is false; ``header`` is read
    when the source is made.  A first line ``sep=CHAR`` (Excel's) gives the delimiter.

    Cells are decoded with ``surrogateescape``, so that bytes that are not UTF-8 are
    written back as they came; only the address cell must be UTF-8.
    """

    def __init__(
        self, path: str, handle: ByteInput, column: str, delimiter: str | None, *, has_header: bool = True
    ) -> None:
        self.name = source_name(path)
        self.lines = LineReader(handle, CSV_RECORD_CAP)
        self._line_iterator = iter(self.lines)
        # The lines of the record being read, and the number of its first line.
        self._record: list[str] = []
        self._record_bytes = 0
        self._record_start = 1
        self._at_end = False
        first = self._next_line()
        excel_delimiter = None
        if first is not None and (declared := EXCEL_SEPARATOR_LINE.fullmatch(first)):
            excel_delimiter = declared.group(1)
            first = self._next_line()
        if first is None:
            needed = "a header row" if has_header else "a row"
            raise InputError(f"{self.name} is empty: a CSV file needs {needed}")
        self._first: str | None = first
        self._first_number = self.lines.number
        self._delimiter = delimiter or excel_delimiter or _delimiter_of(first)
        self._reader = csv.reader(self._text_lines(), delimiter=self._delimiter)
        row = self._read_row() or []
        # A file without a header: its first row is the first entry.
        self._first_row = None if has_header else row
        if has_header:
            names = [name.strip() for name in row]
            self.header = CsvHeader(names, self._delimiter, self._column_index(names, column))
        else:
            names = [str(number) for number in range(1, len(row) + 1)]
            self.header = CsvHeader(names, self._delimiter, self._numbered_column(names, column), written=False)

    def _column_index(self, names: list[str], column: str) -> int:
        if column in names:
            return names.index(column)
        # As exports spell it: ``Email`` for ``email``, when only one column could be meant.
        folded = column.casefold()
        matches = [index for index, name in enumerate(names) if name.casefold() == folded]
        if len(matches) == 1:
            return matches[0]
        if matches:
            found = ", ".join(f"'{names[index]}'" for index in matches)
            raise InputError(
                f"{self.name} has several columns named '{column}' but for case ({found}): "
                "give the one meant with --column"
            )
        if column.isdigit() and 1 <= int(column) <= len(names):
            return int(column) - 1
        found = ", ".join(f"'{name}'" for name in names)
        raise InputError(f"{self.name} has no column '{column}' (its columns: {found})")

    def _numbered_column(self, names: list[str], column: str) -> int:
        if 1 <= int(column) <= len(names):
            return int(column) - 1
        raise InputError(f"{self.name} has no column {column}: its first row has {len(names)} cells")

    def _next_line(self) -> str | None:
        try:
            line = next(self._line_iterator, None)
        except ReadError as error:
            raise _read_error(self.name, error) from None
        if line is None:
            self._at_end = True
            return None
        self._record_bytes += len(line)
        if isinstance(line, CutLine) or self._record_bytes > CSV_RECORD_CAP:
            if self._quote_left_open():
                raise self._unclosed_quote()
            raise InputError(f"{self.name}, line {self.lines.number}: a CSV record longer than {CSV_RECORD_CAP} bytes")
        text = line.decode("utf-8", "surrogateescape")
        self._record.append(text)
        return text

    def _text_lines(self) -> Iterator[str]:
        if self._first is not None:
            first, self._first = self._first, None
            yield first
        while (text := self._next_line()) is not None:
            yield text

    def _read_row(self) -> list[str] | None:
        self._record_bytes = 0
        self._record_start = self.lines.number + 1
        self._record.clear()
        if self._first is not None:
            # The first row's first line, read already to find the delimiter.
            self._record_start = self._first_number
            self._record.append(self._first)
        try:
            row = next(self._reader, None)
        except csv.Error as error:
            # A cell over the csv module's limit, for one, when a quote is left open.
            if self._quote_left_open():
                raise self._unclosed_quote() from None
            raise InputError(f"{self.name}, line {self.lines.number}: {error}") from None
        # A record that runs to the end of the input may be a quote never closed, which
        # would take every row after it into one cell.
        if row is not None and self._at_end and self._quote_left_open():
            raise self._unclosed_quote()
        if row is not None and FORMULA_GUARD in "".join(row):
            row = [_unguarded(cell) for cell in row]
        return row

    def _quote_left_open(self) -> bool:
        return _quote_left_open("".join(self._record), self._delimiter)

    def _unclosed_quote(self) -> InputError:
        return InputError(f"{self.name}, line {self._record_start}: a quote opened on this line is never closed")

    def _rows(self) -> Iterator[list[str]]:
        if self._first_row is not None:
            first, self._first_row = self._first_row, None
            yield first
        while (row := self._read_row()) is not None:
            yield row

    def entries(self, source: int) -> Iterator[Entry]:
        width = len(self.header.names)
        index = self.header.address_index
        widest = "of the header" if self.header.written else "of the first row"
        for row in self._rows():
            if not row or row == [""]:
                continue
            if len(row) > width:
                raise InputError(
                    f"{self.name}, line {self.lines.number}: {len(row)} cells, more than the {width} columns {widest}"
                )
            row += [""] * (width - len(row))
            address = row[index].strip()
            entry = Entry(address, row, source)
            if _has_surrogates(address):
                entry.verdict = ("invalid", f"Line {self.lines.number} of {self.name}: the address is not valid UTF-8")
            yield entry


def _unguarded(cell: str) -> str:
    """A cell as it was before the command's CSV output guarded it against being read as a
    formula (a cell that began with the guard before a formula got one more)."""
    if cell.startswith(FORMULA_GUARD) and cell.lstrip(FORMULA_GUARD).startswith(FORMULA_STARTS):
        return cell[len(FORMULA_GUARD) :]
    return cell


def guarded(cell: str) -> str:
    """``cell`` as a spreadsheet shows it as text; ``_unguarded`` gives it back."""
    if cell.lstrip(FORMULA_GUARD).startswith(FORMULA_STARTS):
        return FORMULA_GUARD + cell
    return cell


def _quote_left_open(record: str, delimiter: str) -> bool:
    """Whether a quoted cell in ``record`` (lines of CSV) is still open at its end, as the
    csv module reads quotes: one opens a cell only at the cell's start, and inside, a
    doubled quote is a quote."""
    quoted = False
    # In a quoted cell, just after a quote: a second one makes it a quote in the cell.
    after_quote = False
    cell_start = True
    for character in record:
        if quoted:
            if after_quote:
                after_quote = False
                if character == QUOTE:
                    continue
                quoted = False
            else:
                after_quote = character == QUOTE
                continue
        if character == QUOTE and cell_start:
            quoted = True
            cell_start = False
            continue
        cell_start = character in (delimiter, "\r", "\n")
    return quoted and not after_quote


def csv_address_column(line: str) -> str | None:
    """The column of addresses in ``line`` when it reads as a CSV header: cells between
    delimiters, one of them named as such columns are, and no address."""
    if "@" in line:
        return None
    delimiter = _delimiter_of(line)
    if delimiter not in line:
        return None
    for cell in next(csv.reader([line], delimiter=delimiter), []):
        if ADDRESS_COLUMN_NAMES.fullmatch(NAME_PUNCTUATION.sub("", cell.casefold())):
            return cell.strip()
    return None


def _delimiter_of(header_line: str) -> str:
    """The delimiter seen most often outside quotes in the header line (a comma if none)."""
    outside = header_line.split('"')[::2]
    counts = {delimiter: sum(part.count(delimiter) for part in outside) for delimiter in CSV_DELIMITERS}
    best = max(CSV_DELIMITERS, key=lambda delimiter: counts[delimiter])
    return best if counts[best] else CSV_DELIMITERS[0]
