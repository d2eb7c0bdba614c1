"""Ordering and the window: results in input order, each as soon as it and all before it
are known.

The checker reads the input in chunks; a chunk's addresses go to the lanes in parts (one
part per lane that gets some of them) and come back in any order, a few at a time.  The
window holds each chunk until all its results are handed on.
"""

from __future__ import annotations

import array
import collections
import itertools
from collections.abc import Sequence
from typing import cast

from tolvane.bulk.results import Result

# Positions within a chunk, four bytes each.
_POSITION_TYPE = "l"

# Results handed on together: addresses, statuses, reasons and normalised forms (None
# where an address is not valid), in input order.
Batch = tuple[list[str], list[str], list[str], list[str | None]]


class _Chunk:
    __slots__ = ("addresses", "statuses", "reasons", "normalized", "delivered")

    def __init__(self, addresses: list[str]) -> None:
        self.addresses = addresses
        # None until the address's result is in.
        self.statuses: list[str | None] = [None] * len(addresses)
        self.reasons: list[str | None] = [None] * len(addresses)
        self.normalized: list[str | None] = [None] * len(addresses)
        self.delivered = 0


class Window:
    """The chunks in flight, oldest first; used from one thread."""

    def __init__(self) -> None:
        self._chunks: collections.deque[_Chunk] = collections.deque()
        # Part id: its chunk, its positions there, and how many results it still lacks.
        self._parts: dict[int, tuple[_Chunk, array.array[int], list[int]]] = {}
        self._part_ids = itertools.count()
        self.addresses = 0

    def add_chunk(self, items: Sequence[str | Result]) -> tuple[_Chunk, list[str], list[int]]:
        """Take a chunk of input; returns it with the addresses to check and their
        positions.  A Result in the input is its own result, in its place."""
        addresses = [item if type(item) is str else item[0] for item in items]
        chunk = _Chunk(addresses)
        to_check: list[str] = []
        positions: list[int] = []
        for position, item in enumerate(items):
            if type(item) is str:
                to_check.append(item)
                positions.append(position)
            else:
                chunk.statuses[position] = item[1]
                chunk.reasons[position] = item[2]
                chunk.normalized[position] = item[3]
        self._chunks.append(chunk)
        self.addresses += len(addresses)
        return chunk, to_check, positions

    def add_part(self, chunk: _Chunk, positions: Sequence[int]) -> int:
        part_id = next(self._part_ids)
        self._parts[part_id] = (chunk, array.array(_POSITION_TYPE, positions), [len(positions)])
        return part_id

    def place(
        self, part_id: int, positions: list[int], statuses: list[str], reasons: list[str], normalized: list[str | None]
    ) -> None:
        """Results of a part: ``positions`` are within the part."""
        chunk, chunk_positions, remaining = self._parts[part_id]
        chunk_statuses = chunk.statuses
        chunk_reasons = chunk.reasons
        chunk_normalized = chunk.normalized
        for position, status, reason, form in zip(positions, statuses, reasons, normalized, strict=True):
            at = chunk_positions[position]
            chunk_statuses[at] = status
            chunk_reasons[at] = reason
            chunk_normalized[at] = form
        remaining[0] -= len(positions)
        if not remaining[0]:
            del self._parts[part_id]

    def take_ready(self) -> list[Batch]:
        """The results at the head of the window that are known, in input order."""
        batches = []
        chunks = self._chunks
        while chunks:
            chunk = chunks[0]
            start = end = chunk.delivered
            statuses = chunk.statuses
            size = len(statuses)
            while end < size and statuses[end] is not None:
                end += 1
            if end > start:
                # Every status and reason up to ``end`` is in: none of them is None.
                batch = (
                    chunk.addresses[start:end],
                    statuses[start:end],
                    chunk.reasons[start:end],
                    chunk.normalized[start:end],
                )
                batches.append(cast(Batch, batch))
                chunk.delivered = end
            if end < size:
                break
            chunks.popleft()
            self.addresses -= size
        return batches

    def known_behind(self) -> int:
        """Results in that cannot be handed on: behind an address still unanswered."""
        return sum(
            len(chunk.statuses) - chunk.delivered - chunk.statuses[chunk.delivered :].count(None)
            for chunk in self._chunks
        )

    @property
    def empty(self) -> bool:
        return not self._chunks

    def part_ids(self) -> list[int]:
        return list(self._parts)
