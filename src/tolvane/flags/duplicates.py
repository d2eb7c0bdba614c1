"""Where each address was first seen, for lists of tens of millions of lines.

Keys are kept as 128-bit BLAKE2b fingerprints in flat arrays, not as strings: a slot costs
24 bytes whatever the key's length, and at most two slots in three are in use, so ten
million distinct keys take about 400 MB (half as much again while the table grows).  Two
distinct keys share a fingerprint with a chance of about one in 10^25 in such a run.
"""

import hashlib
from array import array

FINGERPRINT_BYTES = 16
HALF_BITS = 4 * FINGERPRINT_BYTES
HALF_MASK = (1 << HALF_BITS) - 1
# Slots to begin with (a power of two), and the share of them in use that makes the table
# grow to twice as many.
INITIAL_SLOTS = 1 << 12
MAX_LOAD_NUMERATOR, MAX_LOAD_DENOMINATOR = 2, 3
# Set in every stored high half, so that 0 marks an empty slot.
OCCUPIED = 1


class FirstOccurrences:
    """Remembers the first position (a line number, an index) of each key."""

    def __init__(self) -> None:
        self._size = 0
        self._allocate(INITIAL_SLOTS)

    def __len__(self) -> int:
        return self._size

    def first_position(self, key: str, position: int) -> int | None:
        """None the first time ``key`` comes, which is then remembered at ``position``;
        after that, the position it first came at."""
        digest = hashlib.blake2b(key.encode("utf-8", "surrogatepass"), digest_size=FINGERPRINT_BYTES).digest()
        fingerprint = int.from_bytes(digest)
        high, low = fingerprint >> HALF_BITS | OCCUPIED, fingerprint & HALF_MASK
        highs, lows, mask = self._highs, self._lows, self._mask
        slot = low & mask
        while highs[slot]:
            if highs[slot] == high and lows[slot] == low:
                return self._positions[slot]
            slot = (slot + 1) & mask
        highs[slot], lows[slot], self._positions[slot] = high, low, position
        self._size += 1
        if self._size * MAX_LOAD_DENOMINATOR > len(highs) * MAX_LOAD_NUMERATOR:
            self._grow()
        return None

    def _allocate(self, slots: int) -> None:
        self._highs = array("Q", bytes(8 * slots))
        self._lows = array("Q", bytes(8 * slots))
        self._positions = array("Q", bytes(8 * slots))
        self._mask = slots - 1

    def _grow(self) -> None:
        highs, lows, positions = self._highs, self._lows, self._positions
        self._allocate(2 * len(highs))
        new_highs, new_lows, new_positions, mask = self._highs, self._lows, self._positions, self._mask
        for high, low, position in zip(highs, lows, positions, strict=True):
            if high:
                slot = low & mask
                while new_highs[slot]:
                    slot = (slot + 1) & mask
                new_highs[slot], new_lows[slot], new_positions[slot] = high, low, position
