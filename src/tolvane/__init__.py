"""tolvane: e-mail address checking backed by a native extension module."""

__version__ = "0.1.0"

# The bulk checking API loads on first use.  Importing the package imports nothing of
# tolvane.email_address, whose start-up imports the top-level ``logger`` module: the
# command-line checker sets up the module search path before that happens.
_BULK_NAMES = ("Checker", "Result", "WorkerStats", "check_many")

__all__ = list(_BULK_NAMES)


def __getattr__(name: str) -> object:
    if name in _BULK_NAMES:
        from tolvane import bulk

        return getattr(bulk, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(list(globals()) + list(_BULK_NAMES))
