"""A logger whose decorator wraps validate and raises for the one address named by the
environment variable TOLVANE_TEST_RAISES_FOR (in every process: worker processes inherit
the environment), as a hook with a fault of its own would."""

import os


class HookFault(RuntimeError):
    pass


def logging(**kwargs):
    def decorate(target):
        if not isinstance(target, staticmethod):
            return target
        inner = target.__func__
        refused = os.environ["TOLVANE_TEST_RAISES_FOR"]

        def raising(*args, **kwargs):
            address = args[0] if args else kwargs.get("email")
            if address == refused:
                raise HookFault(f"the hook refused {address}")
            return inner(*args, **kwargs)

        return staticmethod(raising)

    return decorate
