"""A logger whose factory raises on its first call only, so that a later import succeeds."""

factory_calls = []


def logging(**kwargs):
    factory_calls.append(kwargs)
    if len(factory_calls) == 1:
        raise LookupError("factory refused")
    return lambda target: target
