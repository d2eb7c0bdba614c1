"""A logger whose decorator wraps validate, appends a line "PID ADDRESS" to the file named
by TOLVANE_TEST_CALLS for each call (in every process: worker processes inherit the
environment), and catches BaseException, turning it into a verdict, as a careless hook
would."""

import os


def logging(**kwargs):
    def decorate(target):
        if not isinstance(target, staticmethod):
            return target
        inner = target.__func__

        def counted(*args, **kwargs):
            with open(os.environ["TOLVANE_TEST_CALLS"], "a", encoding="utf-8") as calls:
                calls.write(f"{os.getpid()} {args[0] if args else kwargs.get('email')}\n")
            try:
                return inner(*args, **kwargs)
            except BaseException as error:
                return False, f"internal error: {error!r}"

        return staticmethod(counted)

    return decorate
