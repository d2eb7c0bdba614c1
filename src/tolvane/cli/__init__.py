"""The command-line checker: ``tolvane ADDRESS...`` (or ``python -m tolvane``).

``arguments`` reads the command line, ``lines`` and ``readers`` the inputs, ``writers``
prints the results, ``summary`` and ``progress`` tell how the run went, ``statuses``
names the exit statuses and ``run`` puts them together around ``tolvane.bulk.Checker``.
"""

from tolvane.cli.run import main

__all__ = ["main"]
