"""The command-line checker: ``tolvane ADDRESS...`` (or ``python -m tolvane``).

``arguments`` reads the command line, ``lines`` and ``readers`` the inputs, ``writers``
prints the results, ``summary`` and ``progress`` tell how the run went, ``statuses``
names the exit statuses and ``run`` puts them together around ``tolvane.bulk.Checker``.
"""

from __future__ import annotations

import signal
import sys
import threading
from typing import Any

from tolvane.cli import statuses


def _terminated(signal_number: int, frame: Any) -> None:
    sys.exit(statuses.TERMINATED)


def main(argv: list[str] | None = None, prog: str | None = None) -> int:
    """Run the command; its exit status.  A signal in its first moments, while the
    checker's modules load, ends it with its status and no traceback."""
    on_main_thread = threading.current_thread() is threading.main_thread()
    quick_exit = on_main_thread and signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
    if quick_exit:
        signal.signal(signal.SIGTERM, _terminated)
    try:
        from tolvane.cli import run

        return run.main(argv, prog)
    except KeyboardInterrupt:
        return statuses.INTERRUPTED
    finally:
        if quick_exit:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)


__all__ = ["main"]
