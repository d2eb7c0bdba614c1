"""A logger whose decorator factory makes no closure: the interpreter itself breaks when the
allocation of a closure fails (a later call of the factory then runs freed code)."""


def _identity(target):
    return target


def logging(*args, **kwargs):
    return _identity
