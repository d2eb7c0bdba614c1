"""Makes the module call a built-in function of tests/c_sources/misbehaving_callables.c
(built into the folder given as the first argument; its name is the third) where it calls
an outside object directly: as the decorator that the logger's factory returns, at
start-up ("decorator", with the misbehaving logger), or as the module global
EmailNotValidError, which validate calls on an address the validator does not accept
("error class").  Prints (as a Python literal) what the import gave, or what the
validation gave together with the change of the reference count of the error class's
argument over repeated validations (the misbehaving functions return that argument)."""

import sys

folder, route, name = sys.argv[1:]
sys.path.insert(0, folder)

import misbehaving_callables  # noqa: E402

from support import module_trace_entries  # noqa: E402

callable_under_test = getattr(misbehaving_callables, name)
# Validations after the first whose references to the argument are counted.
REPEATS = 10


def described(exc):
    cause = exc.__cause__
    return (
        type(exc).__name__,
        str(exc),
        None if cause is None else (type(cause).__name__, str(cause)),
        [line for _, _, line in module_trace_entries(exc.__traceback__)],
    )


if route == "decorator":
    import logger

    logger.decorator = callable_under_test
    try:
        import tolvane.email_address  # noqa: F401
    except BaseException as exc:
        print(repr(described(exc)))
    else:
        print(repr("imported"))
else:
    from tolvane import email_address as mod

    arguments = []

    def capture_argument(text):
        arguments.append(text)
        return ValueError(text)

    mod.validate_email = lambda email, **options: None
    mod.EmailNotValidError = capture_argument
    mod.EmailAddress.validate("jane.doe@example.com")
    (argument,) = arguments
    mod.EmailNotValidError = callable_under_test
    result = mod.EmailAddress.validate("jane.doe@example.com")
    references = sys.getrefcount(argument)
    for _ in range(REPEATS):
        mod.EmailAddress.validate("jane.doe@example.com")
    print(repr((result, sys.getrefcount(argument) - references)))
