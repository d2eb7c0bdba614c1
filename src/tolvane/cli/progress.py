"""The progress bar on a terminal's standard error (tqdm)."""

from __future__ import annotations

import sys
import threading
import time
from collections.abc import Callable
from typing import Any

from tqdm import tqdm

from tolvane.cli.summary import Tally

# Below this many addresses a bar would only flicker.
MIN_ADDRESSES = 20
# Seconds between redraws while no result comes (held behind a slow answer, say), so
# that the clock and the count of answers awaited keep moving.
REDRAW_SECONDS = 0.5


class Progress:
    """Counts the results as they are written; ``in_flight`` gives how many addresses
    were read and wait for their results, which the bar shows while they wait."""

    def __init__(self, tally: Tally, in_flight: Callable[[], int]) -> None:
        self._tally = tally
        self._in_flight = in_flight
        self._bar: Any = None
        self._written = 0
        # Starting the bar, from the caller's thread or the redrawing one.
        self._lock = threading.Lock()
        self._stopped = threading.Event()
        # The bar steps aside for output only when both share the terminal.
        self._stdout_is_terminal = sys.stdout.isatty()
        self._redrawing = threading.Thread(target=self._redraw, name="tolvane-progress", daemon=True)
        self._redrawing.start()

    def _started(self) -> Any:
        """The bar, started once the run has enough addresses for one."""
        with self._lock:
            if self._bar is None and self._tally.total + self._in_flight() >= MIN_ADDRESSES:
                self._bar = tqdm(file=sys.stderr, unit=" addresses", initial=self._written, postfix=self._counts())
                # Its clock counts from the start of the run, not of the bar.
                self._bar.start_t -= time.monotonic() - self._tally.start
            return self._bar

    def written(self, count: int, write: Callable[[], None]) -> None:
        """``count`` more results, which ``write`` prints."""
        bar = self._started()
        if bar is None or not self._stdout_is_terminal:
            write()
        else:
            with bar.external_write_mode(file=sys.stdout):
                write()
        self._written += count
        if bar is not None:
            bar.set_postfix_str(self._counts(), refresh=False)
            bar.update(count)

    def _counts(self) -> str:
        counts = self._tally.counts()
        waiting = self._in_flight()
        return f"{counts}; waiting for {waiting} answers" if waiting else counts

    def _redraw(self) -> None:
        while not self._stopped.wait(REDRAW_SECONDS):
            bar = self._started()
            if bar is not None:
                bar.set_postfix_str(self._counts())

    def close(self, dns_lookups: int) -> None:
        self._stopped.set()
        self._redrawing.join()
        if self._bar is not None:
            self._bar.set_postfix_str(f"{self._tally.counts()}; {dns_lookups} DNS lookups", refresh=False)
            self._bar.close()
