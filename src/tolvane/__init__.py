"""tolvane: e-mail address checking backed by a native extension module."""

from typing import TYPE_CHECKING

__version__ = "0.1.0"

# The bulk checking API loads on first use.  Importing the package imports nothing of
# tolvane.email_address, whose start-up imports the top-level ``logger`` module: the
# command-line checker sets up the module search path before that happens.  Type
# checkers see the names as imported here, and no ``__getattr__``, so that a misspelt
# name is an error to them too.
if TYPE_CHECKING:
    from tolvane.bulk import Checker, Result, WorkerStats, check_many

# A literal list, which type checkers read as the names the package exports.
__all__ = ["Checker", "Result", "WorkerStats", "check_many"]
_BULK_NAMES = frozenset(__all__)

if not TYPE_CHECKING:

    def __getattr__(name: str) -> object:
        if name in _BULK_NAMES:
            from tolvane import bulk

            return getattr(bulk, name)
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(list(globals()) + list(_BULK_NAMES))
