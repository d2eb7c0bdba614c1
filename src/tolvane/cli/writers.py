"""How each result is written: text lines, JSON lines, or CSV rows under one header."""

from __future__ import annotations

import csv
import json
import re
from collections.abc import Sequence

from tolvane.cli.readers import (
    FORMULA_GUARD,
    FORMULA_STARTS,
    REASON_COLUMN,
    VALID_COLUMN,
    CsvHeader,
    Entry,
    InputError,
    guarded,
)

# Values of the ``valid`` column in CSV output, by status.
CSV_VALID = {"valid": "true", "invalid": "false", "unknown": "unknown"}
# What is reported of an address beside its verdict, in JSON keys and CSV columns.
FLAG_COLUMNS = ("normalized", "duplicate_of", "disposable", "role", "suggestion")
CSV_BOOLEANS = {True: "true", False: "false"}
# A result's flags, in FLAG_COLUMNS' order; None where the output shows none.
LineFlags = tuple[str | None, int | None, bool, bool, str | None] | None
CSV_LINE_END = "\n"
# The first characters of a cell that may need a guard (see ``guarded``).
GUARDED_STARTS = (*FORMULA_STARTS, FORMULA_GUARD)

# The columns the checker writes into a CSV file's rows.
OUTPUT_COLUMNS = (VALID_COLUMN, REASON_COLUMN, *FLAG_COLUMNS)


# In ``repr``'s escapes, a lone surrogate that surrogateescape made of a byte that was not
# UTF-8 (after an even number of backslashes, so not an escaped backslash's text).
_ESCAPED_BYTE = re.compile(r"(?<!\\)((?:\\\\)*)\\udc([89a-f][0-9a-f])")


def shown(text: str) -> str:
    """``text`` with what a terminal would act on escaped as ``repr`` does (control
    characters, backslashes; a byte that was not UTF-8 as ``\\xNN``), quotes as they are."""
    if text.isprintable() and "\\" not in text:
        return text
    quoted = repr(text)
    escaped = quoted[1:-1]
    if quoted[0] == "'":
        # repr quotes with ' only when the text has no ' or has both kinds of quote.
        escaped = escaped.replace("\\'", "'")
    if "\\udc" in escaped:
        escaped = _ESCAPED_BYTE.sub(r"\1\\x\2", escaped)
    return escaped


class TextWriter:
    header = ""

    def line(self, address: str, status: str, reason: str, entry: Entry | None, flags: LineFlags) -> str:
        if status == "valid":
            return f"{shown(address)}: valid"
        return f"{shown(address)}: {status}: {shown(reason)}"


# The standard library's encoder of JSON strings (in C), which leaves all but ASCII's
# control characters as they are; these are escaped too: DEL and C1 controls, which
# terminals act on, lone surrogates, which are not UTF-8, and JavaScript's line ends.
_json_string = json.encoder.encode_basestring
_ESCAPED_IN_JSON = re.compile("[\x7f-\x9f\u2028\u2029\ud800-\udfff]")


def _json_escape(match: re.Match[str]) -> str:
    return f"\\u{ord(match.group()):04x}"


def json_string(text: str) -> str:
    encoded = _json_string(text)
    # Printable text holds none of them.
    if not text.isprintable() and _ESCAPED_IN_JSON.search(encoded):
        encoded = _ESCAPED_IN_JSON.sub(_json_escape, encoded)
    return encoded


def json_document(value: object) -> str:
    """``value`` as JSON, its strings escaped as ``json_string`` escapes them (outside
    strings, JSON holds none of those characters)."""
    return _ESCAPED_IN_JSON.sub(_json_escape, json.dumps(value, ensure_ascii=False))


# Line ends (all but the address) kept for the verdicts seen lately: a list's reasons
# repeat, each domain's for all of its addresses.
JSON_TAILS_KEPT = 1 << 14


class JsonWriter:
    header = ""

    def __init__(self) -> None:
        self._tails: dict[tuple[str, str], str] = {}

    def line(self, address: str, status: str, reason: str, entry: Entry | None, flags: LineFlags) -> str:
        tail = self._tails.get((status, reason))
        if tail is None:
            if len(self._tails) >= JSON_TAILS_KEPT:
                self._tails.clear()
            tail = self._tails[(status, reason)] = self._tail(status, reason)
        return '{"address": ' + json_string(address) + tail + _json_flags(flags) + "}"

    @staticmethod
    def _tail(status: str, reason: str) -> str:
        valid = "true" if status == "valid" else "false"
        reason_text = json_string(reason)
        # ``message`` is the older name of ``reason``, kept for callers that read it.
        return f', "valid": {valid}, "message": {reason_text}, "reason": {reason_text}, "status": "{status}"'


def _json_flags(flags: LineFlags) -> str:
    assert flags is not None
    normalized, duplicate_of, disposable, role, suggestion = flags
    return (
        f', "normalized": {"null" if normalized is None else json_string(normalized)}'
        f', "duplicate_of": {"null" if duplicate_of is None else duplicate_of}'
        f', "disposable": {"true" if disposable else "false"}'
        f', "role": {"true" if role else "false"}'
        f', "suggestion": {"null" if suggestion is None else json_string(suggestion)}'
    )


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


class CsvWriter:
    """Rows under one header: the columns of every file in the order first seen (a name
    that a file has twice is two columns), then ``valid``, ``reason`` and the flags'
    columns unless a file has them already, in which case the checker's values go there.  Each file's cells
    are moved to their columns, so every row matches the header."""

    def __init__(self, headers: Sequence[CsvHeader], sources: Sequence[str], *, keep_formulas: bool) -> None:
        self._keep_formulas = keep_formulas
        # Each column, by name and which of that name it is, with its position.
        columns: dict[tuple[str, int], int] = {}
        self._moves: list[list[int]] = []
        for header, source in zip(headers, sources, strict=True):
            if header.names[header.address_index] in OUTPUT_COLUMNS:
                raise InputError(
                    f"{source}: the address column is named '{header.names[header.address_index]}', "
                    "which the checker writes its own verdict into"
                )
            seen: dict[str, int] = {}
            moves = []
            for name in header.names:
                key = (name, seen.get(name, 0))
                seen[name] = key[1] + 1
                moves.append(columns.setdefault(key, len(columns)))
            self._moves.append(moves)
        names = [name for name, _ in columns]
        # Each name's first column: a dictionary, as a header can have many thousands.
        first_columns = {name: position for (name, which), position in columns.items() if which == 0}
        for name in OUTPUT_COLUMNS:
            if name not in first_columns:
                first_columns[name] = len(names)
                names.append(name)
        self._width = len(names)
        self._valid_index = first_columns[VALID_COLUMN]
        self._reason_index = first_columns[REASON_COLUMN]
        self._flag_indexes = [first_columns[name] for name in FLAG_COLUMNS]
        self._buffer = _LineBuffer()
        self._writer = csv.writer(self._buffer, delimiter=headers[0].delimiter, lineterminator=CSV_LINE_END)
        # Files without a header row give an output without one.
        self.header = self._format(names) if headers[0].written else ""

    def line(self, address: str, status: str, reason: str, entry: Entry | None, flags: LineFlags) -> str:
        assert entry is not None and entry.row is not None and entry.source is not None and flags is not None
        cells = [""] * self._width
        for position, cell in zip(self._moves[entry.source], entry.row, strict=True):
            cells[position] = cell
        cells[self._valid_index] = CSV_VALID[status]
        cells[self._reason_index] = reason
        for index, value in zip(self._flag_indexes, flags, strict=True):
            cells[index] = "" if value is None else CSV_BOOLEANS[value] if type(value) is bool else str(value)
        return self._format(cells)[: -len(CSV_LINE_END)]

    def _format(self, cells: list[str]) -> str:
        if not self._keep_formulas:
            cells = [guarded(cell) if cell.startswith(GUARDED_STARTS) else cell for cell in cells]
        self._writer.writerow(cells)
        return self._buffer.take()
