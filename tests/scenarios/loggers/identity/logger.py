"""A logger whose decorator returns its argument unchanged and which records the factory
calls and the objects handed to the decorators."""

factory_calls = []
decorated = []


def logging(*args, **kwargs):
    factory_calls.append((args, kwargs))

    def decorate(target):
        decorated.append(target)
        return target

    return decorate
