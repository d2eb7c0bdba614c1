"""A logger whose decorator turns validate's staticmethod into a classmethod: reading
`validate` from the class then binds it to the class."""

calls = []


def logging(*, prefix):
    def decorate(target):
        if not isinstance(target, staticmethod):
            return target
        function = target.__func__

        def validate(cls, *args, **kwargs):
            calls.append((cls.__name__, args, kwargs))
            return function(*args, **kwargs)

        return classmethod(validate)

    return decorate
