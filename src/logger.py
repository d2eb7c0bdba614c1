"""Stand-in for the sibling module ``logger``.

``logging(prefix=...)`` returns a decorator that records every call of the decorated
function at DEBUG level on the standard library logger named ``prefix``.  Arguments,
results and exceptions pass through unchanged.  A project with its own ``logger``
module puts it earlier on ``sys.path`` and this one is never imported.
"""

import functools
import logging as _stdlib_logging

__all__ = ["logging"]

_DEBUG = _stdlib_logging.DEBUG


def logging(*, prefix):
    """Return a decorator that logs each call to the stdlib logger named ``prefix``."""
    log = _stdlib_logging.getLogger(prefix)
    # Logger.isEnabledFor is a Python call that costs as much as the rest of the wrapper.
    # Its answers are kept in the logger's own cache, which the logging module empties
    # whenever a level changes: where that cache says False, isEnabledFor says False too,
    # and only then is the call skipped.
    cached_decision = log._cache.get

    def decorate(target):
        if isinstance(target, staticmethod):
            return staticmethod(decorate(target.__func__))
        name = getattr(target, "__qualname__", repr(target))

        @functools.wraps(target)
        def logged(*args, **kwargs):
            if cached_decision(_DEBUG, True) and log.isEnabledFor(_DEBUG):
                log.debug("call %s args=%r kwargs=%r", name, args, kwargs)
                try:
                    result = target(*args, **kwargs)
                except BaseException as exc:
                    log.debug("%s raised %r", name, exc)
                    raise
                log.debug("%s returned %r", name, result)
                return result
            # Without keywords the call skips the copy of the empty keyword dict.
            if kwargs:
                return target(*args, **kwargs)
            return target(*args)

        return logged

    return decorate
