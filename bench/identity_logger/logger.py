"""A ``logger`` whose decorators hand back what they are given, so that the benchmark
measures the decorated members themselves."""


def logging(*, prefix):
    def decorate(target):
        return target

    return decorate
