"""The progress bar on a terminal's standard error (tqdm)."""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any

from tqdm import tqdm

from tolvane.cli.summary import Tally

# Below this many addresses a bar would only flicker.
MIN_ADDRESSES = 20


class Progress:
    """Counts the results as they are written; with ``total_bytes`` (the input is all
    regular files) the bar is the bytes read against their size, so it has a
    percentage and an end time, else it counts addresses."""

    def __init__(self, tally: Tally, total_bytes: int | None, bytes_read: Callable[[], int]) -> None:
        self._tally = tally
        self._total_bytes = total_bytes
        self._bytes_read = bytes_read
        self._bar: Any = None
        self._position = 0
        # The bar steps aside for output only when both share the terminal.
        self._stdout_is_terminal = sys.stdout.isatty()

    def _start(self) -> None:
        if self._total_bytes is None:
            self._bar = tqdm(file=sys.stderr, unit=" addresses", initial=self._position)
        else:
            self._bar = tqdm(
                file=sys.stderr, total=self._total_bytes, unit="B", unit_scale=True, initial=self._position
            )

    def written(self, count: int, write: Callable[[], None]) -> None:
        """``count`` more results, which ``write`` prints."""
        if self._bar is None and self._tally.total >= MIN_ADDRESSES:
            self._start()
        if self._bar is None or not self._stdout_is_terminal:
            write()
        else:
            with self._bar.external_write_mode(file=sys.stdout):
                write()
        position = count + self._position if self._total_bytes is None else self._bytes_read()
        if self._bar is not None:
            self._bar.set_postfix_str(self._counts(), refresh=False)
            self._bar.update(position - self._position)
        self._position = position

    def _counts(self) -> str:
        # A bar of bytes does not show the addresses; a bar of addresses does.
        counts = self._tally.counts()
        return counts if self._total_bytes is None else f"{self._tally.total} addresses: {counts}"

    def close(self, dns_lookups: int) -> None:
        if self._bar is not None:
            self._bar.set_postfix_str(f"{self._counts()}; {dns_lookups} DNS lookups", refresh=False)
            self._bar.close()
