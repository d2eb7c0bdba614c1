"""Stand-in for the sibling module ``logger``.

``logging(prefix=...)`` returns a decorator that records every call of the decorated
function at DEBUG level on the standard library logger named ``prefix``.  Arguments,
results and exceptions pass through unchanged.  A project with its own ``logger``
module puts it earlier on ``sys.path`` and this one is never imported.
"""

import functools
import logging as _stdlib_logging

__all__ = ["logging"]


def logging(*, prefix):
    """Return a decorator that logs each call to the stdlib logger named ``prefix``."""
    log = _stdlib_logging.getLogger(prefix)

    def decorate(target):
        if isinstance(target, staticmethod):
            return staticmethod(decorate(target.__func__))
        name = getattr(target, "__qualname__", repr(target))

        @functools.wraps(target)
        def logged(*args, **kwargs):
            debug = log.isEnabledFor(_stdlib_logging.DEBUG)
            if debug:
                log.debug("call %s args=%r kwargs=%r", name, args, kwargs)
            try:
                result = target(*args, **kwargs)
            except BaseException as exc:
                if debug:
                    log.debug("%s raised %r", name, exc)
                raise
            if debug:
                log.debug("%s returned %r", name, result)
            return result

        return logged

    return decorate
