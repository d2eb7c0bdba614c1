"""Lines of a binary input, split on ``\\r\\n``, ``\\n`` and ``\\r``, each at most a cap long.

A line over the cap is never held whole: its first bytes are kept and the rest is
skipped up to the line's end.  A UTF-8 byte-order mark is dropped at the start of the
input only.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Iterator
from typing import Protocol

BYTE_ORDER_MARK = b"\xef\xbb\xbf"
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


@dataclasses.dataclass(slots=True)
class Line:
    """One line: its ``number``, its bytes (line end included; for a line longer than the
    cap, ``cut``, its first cap bytes), and the input's byte ``offset`` just after it."""

    number: int
    data: bytes
    cut: bool
    offset: int


def read_lines(handle: ByteInput, cap: int) -> Iterator[Line]:
    """The lines of ``handle``; raises ReadError if a read fails."""
    number = 0
    offset = 0
    pending = b""
    # A line over the cap: its kept bytes, while the rest of it is skipped.
    cut_line: bytes | None = None
    # A cut line whose skipped rest ended on a "\r" at the end of a read: a "\n" first in
    # the next read belongs to it.
    held: Line | None = None
    at_start = True
    while True:
        try:
            block = handle.read1(READ_SIZE)
        except OSError as error:
            raise ReadError(number + 1, f"cannot read: {error.strerror or error}") from None
        ended = not block
        if at_start:
            pending += block
            if not ended and BYTE_ORDER_MARK.startswith(pending):
                continue
            if pending.startswith(BYTE_ORDER_MARK):
                offset = len(BYTE_ORDER_MARK)
                pending = pending[len(BYTE_ORDER_MARK) :]
            block, pending, at_start = pending, b"", False
        if held is not None:
            if block.startswith(b"\n"):
                offset += 1
                held.offset += 1
                block = block[1:]
            yield held
            held = None
        if ended:
            if cut_line is not None:
                yield Line(number + 1, cut_line, True, offset)
            elif pending + block:
                yield Line(number + 1, pending + block, False, offset + len(pending + block))
            return
        if cut_line is not None:
            end = _line_end(block)
            if end < 0:
                offset += len(block)
                continue
            number += 1
            offset += end
            if end == len(block) and block.endswith(b"\r"):
                held = Line(number, cut_line, True, offset)
            else:
                yield Line(number, cut_line, True, offset)
            cut_line = None
            block = block[end:]
        pieces = (pending + block).splitlines(keepends=True)
        pending = b""
        # The last piece may go on in the next read; so may a final "\r" (a "\r\n" split).
        if pieces and (not pieces[-1].endswith(LINE_ENDS) or pieces[-1].endswith(b"\r")):
            pending = pieces.pop()
        for piece in pieces:
            number += 1
            offset += len(piece)
            cut = len(piece.rstrip(b"\r\n")) > cap
            yield Line(number, piece[:cap] if cut else piece, cut, offset)
        if len(pending.rstrip(b"\r")) > cap:
            # Over the cap with no end yet: keep its start, skip the rest.
            offset += len(pending)
            cut_line, pending = pending[:cap], b""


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
