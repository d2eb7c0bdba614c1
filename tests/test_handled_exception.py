"""The thread's handled exception around validate and is_valid, inside generators and
coroutines driven from the caller's except blocks.

A generator or coroutine has its own level of the thread's exception stack.  Whatever
path validate takes, the levels must hold afterwards what they held before: the caller's
exception must not turn up in the generator's level (where ``sys.exception()``, the
``__context__`` of a later raise and a bare ``raise`` would see it after the caller's
except block has ended), and the generator's own exception must not leak out to the caller.
Every path is run with the native class and with the same class written in Python
(tests/reference_email_address.py); the two must leave the same state.
"""

from __future__ import annotations

import sys
import types

import email_validator
import pytest
import reference_email_address as reference

from tolvane import email_address as native

# Module globals that the paths rebind, in both modules.
REBOUND = ("validate_email", "ValidatedEmail", "EmailNotValidError", "EmailAddress")


class CallerError(Exception):
    """The exception that the caller is handling while it drives the generator."""


class OwnError(Exception):
    """An exception that the generator raises and handles itself."""


class StandInError(Exception):
    pass


class StandInInterrupt(KeyboardInterrupt):
    pass


class UnformattableError(Exception):
    def __format__(self, spec):
        observed.append(("handled while formatting", label(sys.exception())))
        raise StandInError("cannot format")


class FailingCheck(type):
    def __instancecheck__(cls, instance):
        raise StandInError("instance check failed")


def label(exc):
    """A name for an exception that is the same for both classes: the exceptions made here
    carry their message, the module's own are named by type (their texts differ)."""
    if exc is None:
        return None
    if type(exc).__module__ == __name__:
        return f"{type(exc).__name__}: {exc!s}"
    return type(exc).__name__


observed = []


def stand_in(result=None, raises=None):
    def validate_email(email, check_deliverability, timeout):
        observed.append(("handled inside validate_email", label(sys.exception())))
        if raises is not None:
            raise raises("from validate_email")
        return result() if result else None

    return validate_email


def accepted():
    return email_validator.ValidatedEmail()


def refusing_error_class(message):
    raise StandInError("no error object")


def short_result(**kwargs):
    return (True,)


# Each path: the globals to rebind (None deletes) and the call, given the class.
PATHS = {
    "validate accepts": ({"validate_email": stand_in(accepted)}, lambda cls: cls.validate("a@b.c")),
    "validate rejects": ({"validate_email": stand_in()}, lambda cls: cls.validate("a@b.c")),
    "validate_email raises": ({"validate_email": stand_in(raises=StandInError)}, lambda cls: cls.validate("a@b.c")),
    "validate_email interrupts": (
        {"validate_email": stand_in(raises=StandInInterrupt)},
        lambda cls: cls.validate("a@b.c"),
    ),
    "validate_email missing": ({"validate_email": None}, lambda cls: cls.validate("a@b.c")),
    "instance check raises": (
        {"validate_email": stand_in(accepted), "ValidatedEmail": FailingCheck("Checked", (), {})},
        lambda cls: cls.validate("a@b.c"),
    ),
    "error class raises": (
        {"validate_email": stand_in(), "EmailNotValidError": refusing_error_class},
        lambda cls: cls.validate("a@b.c"),
    ),
    "reason cannot be formatted": (
        {"validate_email": stand_in(raises=UnformattableError)},
        lambda cls: cls.validate("a@b.c"),
    ),
    "validate without arguments": ({}, lambda cls: cls.validate()),
    "is_valid accepts": ({"validate_email": stand_in(accepted)}, lambda cls: cls("a@b.c", 3).is_valid),
    "is_valid rejects": ({"validate_email": stand_in()}, lambda cls: cls("a@b.c", 3).is_valid),
    "is_valid interrupted": (
        {"validate_email": stand_in(raises=StandInInterrupt)},
        lambda cls: cls("a@b.c", 3).is_valid,
    ),
    "is_valid on an empty slot": ({}, lambda cls: cls.__new__(cls).is_valid),
    "is_valid cannot unpack": (
        {"EmailAddress": types.SimpleNamespace(validate=short_result)},
        lambda cls: cls("a@b.c", 3).is_valid,
    ),
}


@pytest.fixture
def rebind():
    """Rebinds module globals in one module for the test and restores them after."""
    saved = {module: {name: vars(module)[name] for name in REBOUND} for module in (native, reference)}

    def apply(module, bindings):
        for key, value in bindings.items():
            if value is None:
                del vars(module)[key]
            else:
                vars(module)[key] = value

    yield apply
    for module, values in saved.items():
        vars(module).update(values)


def attempt(call, cls):
    """What the call gave: its result, or the raised exception with its context."""
    try:
        return ("returned", call(cls))
    except BaseException as exc:
        return ("raised", label(exc), label(exc.__context__))


def reraise():
    """What a bare raise does at this point."""
    try:
        raise
    except RuntimeError as exc:
        return ("nothing to re-raise", str(exc))
    except BaseException as exc:
        return ("re-raised", label(exc))


def drive_generator(call, cls):
    """The generator is first resumed inside the caller's except block, then outside it."""

    def generator():
        observed.append(("call", attempt(call, cls)))
        observed.append(("handled after the call", label(sys.exception())))
        yield
        observed.append(("handled on the next resumption", label(sys.exception())))
        observed.append(("bare raise", reraise()))
        try:
            raise OwnError("raised later")
        except OwnError as exc:
            observed.append(("context of a later raise", label(exc.__context__)))
        yield

    steps = generator()
    try:
        raise CallerError("handled by the caller")
    except CallerError:
        next(steps)
        observed.append(("caller's handled exception", label(sys.exception())))
    next(steps)
    observed.append(("caller's after its except block", label(sys.exception())))


@types.coroutine
def suspend():
    yield


def drive_coroutine(call, cls):
    """As drive_generator, with a coroutine that suspends on an awaitable."""

    async def coroutine():
        observed.append(("call", attempt(call, cls)))
        observed.append(("handled after the call", label(sys.exception())))
        await suspend()
        observed.append(("handled on the next resumption", label(sys.exception())))
        observed.append(("bare raise", reraise()))

    steps = coroutine()
    try:
        raise CallerError("handled by the caller")
    except CallerError:
        steps.send(None)
        observed.append(("caller's handled exception", label(sys.exception())))
    with pytest.raises(StopIteration):
        steps.send(None)
    observed.append(("caller's after its except block", label(sys.exception())))


def drive_generator_handling_its_own(call, cls):
    """The generator calls inside an except block of its own and suspends there."""

    def generator():
        try:
            raise OwnError("handled by the generator")
        except OwnError:
            observed.append(("call", attempt(call, cls)))
            observed.append(("handled after the call", label(sys.exception())))
            yield
            observed.append(("handled on the next resumption", label(sys.exception())))
        observed.append(("handled after its except block", label(sys.exception())))
        yield

    steps = generator()
    next(steps)
    observed.append(("caller's while suspended", label(sys.exception())))
    try:
        raise CallerError("handled by the caller")
    except CallerError:
        next(steps)
        observed.append(("caller's handled exception", label(sys.exception())))


def call_in_except_block(call, cls):
    try:
        raise CallerError("handled by the caller")
    except CallerError:
        observed.append(("call", attempt(call, cls)))
        observed.append(("handled after the call", label(sys.exception())))
    observed.append(("caller's after its except block", label(sys.exception())))


DRIVERS = [drive_generator, drive_coroutine, drive_generator_handling_its_own, call_in_except_block]


def observe(module, driver, path, rebind):
    bindings, call = PATHS[path]
    rebind(module, bindings)
    observed.clear()
    driver(call, module.EmailAddress)
    return list(observed)


@pytest.mark.parametrize("driver", DRIVERS, ids=lambda driver: driver.__name__)
@pytest.mark.parametrize("path", PATHS)
def test_state_matches_the_python_class(rebind, driver, path):
    expected = observe(reference, driver, path, rebind)
    assert observe(native, driver, path, rebind) == expected


@pytest.mark.parametrize("path", PATHS)
def test_generator_level_holds_nothing_after_the_callers_except_block(rebind, path):
    # An absolute check beside the comparison: the shape the interpreter itself gives.
    observations = dict(observe(native, drive_generator, path, rebind))
    assert observations["handled on the next resumption"] is None
    assert observations["bare raise"] == ("nothing to re-raise", "No active exception to reraise")
    assert observations["context of a later raise"] is None
    assert observations["caller's after its except block"] is None


def test_caught_exception_is_handled_while_formatted_and_chained_to_the_format_error(rebind):
    observations = observe(native, drive_generator, "reason cannot be formatted", rebind)
    caught = "UnformattableError: from validate_email"
    assert ("handled while formatting", caught) in observations
    assert ("call", ("raised", "StandInError: cannot format", caught)) in observations
