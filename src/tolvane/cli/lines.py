"""Lines of a binary input, split on ``\\r\\n``, ``\\n`` and ``\\r``, each at most a cap long.

A line over the cap is never held whole: its first bytes are kept and the rest is
skipped up to the line's end.  A UTF-8 byte-order mark is dropped at the start of the
input only; a UTF-16 or UTF-32 one is refused, with how to convert the input.
"""

from __future__ import annotations

import codecs
from collections.abc import Iterator
from typing import Protocol

BYTE_ORDER_MARK = b"\xef\xbb\xbf"
# Marks of encodings read as text by other tools, longest first (UTF-32's little-endian
# mark starts with UTF-16's).
WIDE_MARKS = (
    (codecs.BOM_UTF32_LE, "UTF-32"),
    (codecs.BOM_UTF32_BE, "UTF-32"),
    (codecs.BOM_UTF16_LE, "UTF-16"),
    (codecs.BOM_UTF16_BE, "UTF-16"),
)
ALL_MARKS = (BYTE_ORDER_MARK, *(mark for mark, _ in WIDE_MARKS))
# Bytes asked of the input at a time; a read returns what is there, so lines that come
# slowly (a pipe) are handed on as they arrive.
READ_SIZE = 1 << 16
LINE_ENDS = (b"\n", b"\r")


class ByteInput(Protocol):
    """A binary file whose ``read1`` returns what one read gives."""

    def read1(self, size: int = ..., /) -> bytes: ...


class ReadError(Exception):
    """The input could not be read; ``line`` is the number of the line being read."""

    def __init__(self, line: int, problem: str) -> None:
        super().__init__(problem)
        self.line = line
        self.problem = problem


class CutLine(bytes):
    """The first cap bytes of a line longer than the cap."""


class LineReader:
    """Iterates over the lines of ``handle`` as bytes, line ends included (a line over
    the cap as a CutLine).  ``number`` is the number of the last line handed out and
    ``offset`` the bytes read so far; iterating raises ReadError if a read fails."""

    def __init__(self, handle: ByteInput, cap: int) -> None:
        self._handle = handle
        self._cap = cap
        self.number = 0
        self.offset = 0

    def _read(self) -> bytes:
        try:
            block = self._handle.read1(READ_SIZE)
        except OSError as error:
            raise ReadError(self.number + 1, f"cannot read: {error.strerror or error}") from None
        self.offset += len(block)
        return block

    def __iter__(self) -> Iterator[bytes]:
        cap = self._cap
        pending = b""
        # A line over the cap: its kept bytes, while the rest of it is skipped.
        cut_line: CutLine | None = None
        # A cut line ended on a "\r" at the end of a read: a "\n" next ends the same line.
        after_cut_cr = False
        # A byte-order mark alone may fill the first read.
        block = self._start() or self._read()
        while block:
            if after_cut_cr and block.startswith(b"\n"):
                block = block[1:]
            after_cut_cr = False
            if cut_line is not None:
                end = _line_end(block)
                if end < 0:
                    block = self._read()
                    continue
                self.number += 1
                yield cut_line
                cut_line = None
                after_cut_cr = end == len(block) and block.endswith(b"\r")
                block = block[end:]
            pieces = (pending + block).splitlines(keepends=True)
            pending = b""
            # The last piece may go on in the next read; so may a final "\r" (a "\r\n" split).
            if pieces and (not pieces[-1].endswith(LINE_ENDS) or pieces[-1].endswith(b"\r")):
                pending = pieces.pop()
            for piece in pieces:
                self.number += 1
                yield CutLine(piece[:cap]) if len(piece.rstrip(b"\r\n")) > cap else piece
            if len(pending.rstrip(b"\r")) > cap:
                if pending.endswith(b"\r"):
                    # The line has ended: only a "\n" next can still be part of it.
                    self.number += 1
                    yield CutLine(pending[:cap])
                    after_cut_cr = True
                else:
                    cut_line = CutLine(pending[:cap])
                pending = b""
            block = self._read()
        if cut_line is not None or pending:
            self.number += 1
            yield cut_line if cut_line is not None else pending

    def _start(self) -> bytes:
        """The first bytes, without a byte-order mark; raises ReadError at a UTF-16 or
        UTF-32 one."""
        start = b""
        while any(len(start) < len(mark) and mark.startswith(start) for mark in ALL_MARKS) and (block := self._read()):
            start += block
        for mark, encoding in WIDE_MARKS:
            if start.startswith(mark):
                raise ReadError(
                    1,
                    f"the file is {encoding} text (it starts with a {encoding} byte-order mark): "
                    f"convert it to UTF-8 first, as with iconv -f {encoding} -t UTF-8",
                )
        return start[len(BYTE_ORDER_MARK) :] if start.startswith(BYTE_ORDER_MARK) else start


def _line_end(block: bytes) -> int:
    """The position just after the first line end in ``block`` (-1 if none); a "\\r\\n"
    counts whole when both are in the block."""
    positions = [position for position in (block.find(b"\n"), block.find(b"\r")) if position >= 0]
    if not positions:
        return -1
    end = min(positions) + 1
    if block[end - 1 : end + 1] == b"\r\n":
        end += 1
    return end
