"""Lines of a binary input, split on ``\\r\\n``, ``\\n`` and ``\\r``, each at most a cap long.

A line over the cap is never held whole: its first bytes are kept and the rest is
skipped up to the line's end.  A UTF-8 byte-order mark is dropped at the start of the
input only.  ``TextInput`` turns an input of another encoding (named, or told by its
UTF-16 or UTF-32 byte-order mark) into UTF-8 as it is read.
"""

from __future__ import annotations

import codecs
from collections.abc import Iterator
from typing import Protocol

BYTE_ORDER_MARK = b"\xef\xbb\xbf"
# Marks of the encodings an input is decoded from unasked, longest first (UTF-32's
# little-endian mark starts with UTF-16's); the codec reads the mark for the byte order.
WIDE_MARKS = (
    (codecs.BOM_UTF32_LE, "utf-32"),
    (codecs.BOM_UTF32_BE, "utf-32"),
    (codecs.BOM_UTF16_LE, "utf-16"),
    (codecs.BOM_UTF16_BE, "utf-16"),
)
UTF8 = "utf-8"
# Bytes asked of the input at a time; a read returns what is there, so lines that come
# slowly (a pipe) are handed on as they arrive.
READ_SIZE = 1 << 16
LINE_ENDS = (b"\n", b"\r")


class ByteInput(Protocol):
    """A binary file whose ``read1`` returns what one read gives."""

    def read1(self, size: int = ..., /) -> bytes: ...


class TextInput:
    """The bytes of ``handle`` as UTF-8: decoded from ``encoding`` when one is given, else
    from UTF-16 or UTF-32 when the input starts with the byte-order mark of one, else as
    they are.  Bytes that do not decode stay lone surrogates, so that the line holding
    one is reported as not UTF-8; where even that cannot be (a lone UTF-16 surrogate),
    the text before is handed on and the next read fails with OSError."""

    def __init__(self, handle: ByteInput, encoding: str | None = None) -> None:
        self._handle = handle
        self._encoding = encoding
        self._started = False
        self._decoder: codecs.IncrementalDecoder | None = None
        # The bytes decoded so far, for where a read fails.
        self._decoded_bytes = 0
        self._failure: OSError | None = None

    def read1(self, size: int = READ_SIZE, /) -> bytes:
        if self._started:
            block = self._handle.read1(size)
        else:
            self._started = True
            block = self._start(size)
        if self._decoder is None:
            return block
        return self._decoded(block, size)

    def _start(self, size: int) -> bytes:
        """The first bytes, enough to tell a wide byte-order mark; sets the decoder."""
        encoding = self._encoding
        block = self._handle.read1(size)
        if encoding is None:
            while _may_become_a_mark(block) and (more := self._handle.read1(size)):
                block += more
            encoding = next((name for mark, name in WIDE_MARKS if block.startswith(mark)), None)
        if encoding is not None and codecs.lookup(encoding).name != UTF8:
            self._encoding = encoding
            self._decoder = codecs.getincrementaldecoder(encoding)("surrogateescape")
        return block

    def _decoded(self, block: bytes, size: int) -> bytes:
        decoder = self._decoder
        assert decoder is not None
        if self._failure is not None:
            raise self._failure
        while True:
            state = decoder.getstate()
            # Bytes of a character that the last block ended inside, decoded with this one.
            carried = len(state[0])
            try:
                text = decoder.decode(block, final=not block)
            except UnicodeDecodeError as error:
                # The text before the fault is handed on, and the next read fails.
                good = max(error.start - carried, 0)
                at = self._decoded_bytes - carried + error.start
                self._failure = OSError(f"byte {at} and on are not {self._encoding} text ({error.reason})")
                decoder.setstate(state)
                text = decoder.decode(block[:good])
                if not text:
                    raise self._failure from None
                return text.encode(UTF8, "surrogateescape")
            self._decoded_bytes += len(block)
            # A block may end inside a character: then there is nothing to hand on yet.
            if text or not block:
                return text.encode(UTF8, "surrogateescape")
            block = self._handle.read1(size)


def _may_become_a_mark(start: bytes) -> bool:
    return any(len(start) < len(mark) and mark.startswith(start) for mark, _ in WIDE_MARKS)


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
        """The first bytes, without a byte-order mark."""
        start = b""
        while len(start) < len(BYTE_ORDER_MARK) and BYTE_ORDER_MARK.startswith(start) and (block := self._read()):
            start += block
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
