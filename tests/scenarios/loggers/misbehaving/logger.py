"""A logger whose factory returns the decorator that the program put in ``decorator``."""

decorator = None


def logging(*, prefix):
    return decorator
