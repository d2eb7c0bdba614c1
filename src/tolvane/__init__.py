"""tolvane: e-mail address checking backed by a native extension module."""

from typing import TYPE_CHECKING

__version__ = "0.1.0"

# The bulk checking API and the checking service load on first use.  Importing the package imports nothing of
# tolvane.email_address, whose start-up imports the top-level ``logger`` module: the
# command-line checker sets up the module search path before that happens.  Type
# checkers see the names as imported here, and no ``__getattr__``, so that a misspelt
# name is an error to them too.
if TYPE_CHECKING:
    from tolvane.bulk import Checker, Result, WorkerStats, check_many
    from tolvane.service import CheckService, acheck, check

# A literal list, which type checkers read as the names the package exports.
__all__ = ["CheckService", "Checker", "Result", "WorkerStats", "acheck", "check", "check_many"]
_SERVICE_NAMES = frozenset({"CheckService", "acheck", "check"})
_LAZY_NAMES = frozenset(__all__)

if not TYPE_CHECKING:

    def __getattr__(name: str) -> object:
        if name in _LAZY_NAMES:
            import importlib

            module = importlib.import_module("tolvane.service" if name in _SERVICE_NAMES else "tolvane.bulk")
            return getattr(module, name)
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(list(globals()) + list(_LAZY_NAMES))
