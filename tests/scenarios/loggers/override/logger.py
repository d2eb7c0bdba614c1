"""A logger whose decorator leaves __init__ alone and wraps validate's staticmethod in a
staticmethod of its own: ``wrapped`` holds what it wrapped, ``calls`` the arguments of each
call (while ``record`` is true), and a function put in ``override`` makes the wrapper return
that function's result instead of calling through."""

calls = []
override = []
wrapped = []
record = True


def logging(**kwargs):
    def decorate(target):
        if not isinstance(target, staticmethod):
            return target
        inner = target.__func__
        wrapped.append(inner)

        def wrapper(*args, **kwargs):
            if record:
                calls.append((args, list(kwargs.items())))
            if override:
                return override[0]()
            return inner(*args, **kwargs)

        return staticmethod(wrapper)

    return decorate
