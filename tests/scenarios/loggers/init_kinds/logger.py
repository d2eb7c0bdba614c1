"""A logger whose decorator hands back, for the constructor, the kind of object that the
environment variable INIT_KIND names, and leaves validate as it is:

- "plain callable": an object with ``__call__`` and no ``__get__``, which the class calls
  with the caller's arguments alone;
- "binding descriptor": an object whose ``__get__`` binds it to the instance, without the
  method-descriptor flag;
- "function": a Python function, a method descriptor, called with the instance first.

Each records its calls in ``calls`` as (what it was called on, arguments, keywords)."""

import os

calls = []


class PlainCallable:
    def __call__(self, *args, **kwargs):
        calls.append(("nothing", args, kwargs))


class BindingDescriptor:
    def __init__(self, target):
        self.target = target

    def __get__(self, instance, owner=None):
        def bound(*args, **kwargs):
            calls.append((type(instance).__name__, args, kwargs))
            return self.target(instance, *args, **kwargs)

        return bound


def logging(prefix):
    def decorate(target):
        if isinstance(target, staticmethod):
            return target
        kind = os.environ["INIT_KIND"]
        if kind == "plain callable":
            return PlainCallable()
        if kind == "binding descriptor":
            return BindingDescriptor(target)
        assert kind == "function", kind

        def function(self, *args, **kwargs):
            calls.append((type(self).__name__, args, kwargs))
            return target(self, *args, **kwargs)

        return function

    return decorate
