"""Re-entrancy through C only: loops that reach a method object again without any
interpreted frame in between.

Each loop must end in the interpreter's RecursionError, as it ends for the interpreter's
own built-in functions, with the trace entry of the step that failed, at every recursion
limit (the guard that stops a C-only loop counts C levels, which the recursion limit does
not change), and it must leave the guard's count as it found it.
"""

from __future__ import annotations

import functools
import sys

import pytest

from support import MODULE_SOURCE_PATH, method_object, module_trace_entries, outcome, trace_name
from tolvane import email_address as mod
from tolvane.email_address import EmailAddress

# CPython's own test helper, which reads the thread's count of C levels left.
get_c_recursion_remaining = pytest.importorskip("_testinternalcapi").get_c_recursion_remaining

C_LEVELS_EXCEEDED = "maximum recursion depth exceeded while calling a Python object"

raw_init = method_object("__init__")
raw_validate = method_object("validate")
raw_email_setter = method_object("email.fset")
raw_is_valid = method_object("is_valid.fget")


def same_accessors(prop):
    """A property with the accessors of ``prop``: a class body that binds ``prop`` itself
    under another name would rename it (``__set_name__``) for EmailAddress too."""
    return property(prop.fget, prop.fset)


class SlotNamesFindProperties(EmailAddress):
    """The slot names find the properties, whose accessors read and write the slot names."""

    __slots__ = ()
    _EmailAddress__email = same_accessors(EmailAddress.email)
    _EmailAddress__timeout = same_accessors(EmailAddress.timeout)


class SlotNameFindsIsValid(EmailAddress):
    __slots__ = ()
    _EmailAddress__email = same_accessors(EmailAddress.is_valid)


class ConstructorAsEmailSetter(EmailAddress):
    """The constructor assigns `email`, whose setter is the constructor."""

    __slots__ = ()
    email = property(None, raw_init)


class SetterThroughCallSlot(EmailAddress):
    """The slot name's setter reaches the email setter through its generic call slot."""

    __slots__ = ()
    _EmailAddress__email = property(None, functools.partial(type(raw_email_setter).__call__, raw_email_setter))


class ValidateReadsIsValid:
    """Bound to the module global EmailAddress: reading `validate` runs is_valid again."""

    validate = property(raw_is_valid)


class ConstructorThroughDecorator(EmailAddress):
    """As ConstructorAsEmailSetter, with the logger's interpreted wrapper in the loop."""

    __slots__ = ()
    email = property(None, EmailAddress.__init__)


def blank(cls):
    return cls.__new__(cls)


def assign(target, attribute, value):
    setattr(target, attribute, value)


@pytest.fixture
def rebound_globals():
    saved = dict(vars(mod))
    yield vars(mod)
    vars(mod).clear()
    vars(mod).update(saved)


# Each loop: the call, the trace entries (member, line) that its failing steps add, and
# the innermost of them.
LOOPS = {
    "email setter through the slot name": (
        lambda: assign(blank(SlotNamesFindProperties), "email", "a@b.example"),
        {("email", 41)},
        ("email", 41),
    ),
    "constructor through the email setter": (
        lambda: SlotNamesFindProperties("a@b.example"),
        {("__init__", 29), ("email", 41)},
        ("email", 41),
    ),
    "email getter through the slot name": (
        lambda: blank(SlotNamesFindProperties).email,
        {("email", 36)},
        ("email", 36),
    ),
    "timeout setter through the slot name": (
        lambda: assign(blank(SlotNamesFindProperties), "timeout", 3),
        {("timeout", 94)},
        ("timeout", 94),
    ),
    "timeout getter through the slot name": (
        lambda: blank(SlotNamesFindProperties).timeout,
        {("timeout", 86)},
        ("timeout", 86),
    ),
    "is_valid reading itself": (lambda: blank(SlotNameFindsIsValid).is_valid, {("is_valid", 100)}, ("is_valid", 100)),
    "constructor as the email setter": (
        lambda: assign(blank(ConstructorAsEmailSetter), "email", "a@b.example"),
        {("__init__", 29)},
        ("__init__", 29),
    ),
    "email setter through the generic call slot": (
        lambda: assign(blank(SetterThroughCallSlot), "email", "a@b.example"),
        {("email", 41)},
        ("email", 41),
    ),
}


def current_depth():
    depth, frame = 0, sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    return depth


@pytest.fixture(params=["just above the current depth", "default", "high", "very high"])
def recursion_limit(request):
    limits = {"just above the current depth": current_depth() + 50, "default": 1000, "high": 10**5, "very high": 10**6}
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(limits[request.param])
    yield
    sys.setrecursionlimit(saved)


def run_loop(call):
    with pytest.raises(RecursionError) as caught:
        call()
    return caught.value


@pytest.mark.parametrize("loop", LOOPS)
def test_c_only_loop_ends_in_recursion_error(recursion_limit, loop):
    call, entries, innermost = LOOPS[loop]
    first = run_loop(call)
    assert str(first) == C_LEVELS_EXCEEDED
    found = module_trace_entries(first.__traceback__)
    assert {(name, line) for name, _, line in found} == {(trace_name(member), line) for member, line in entries}
    assert found[-1] == (trace_name(innermost[0]), MODULE_SOURCE_PATH, innermost[1])
    # The guard's count is back where it was: later runs get exactly as deep (the first
    # run may differ by a level while the interpreter specialises the calling code).
    depths = [len(module_trace_entries(run_loop(call).__traceback__)) for _ in range(2)]
    assert depths[0] == depths[1]


def test_validate_reaching_itself_through_its_error_class(recursion_limit, rebound_globals):
    # validate_email is a built-in that answers with a str, so each level calls the error
    # class, which is validate again.  The innermost level catches the RecursionError and
    # answers with it; every level above gets that pair back as its "exception", which the
    # raise rule rejects.
    rebound_globals["validate_email"] = "{}".format
    rebound_globals["EmailNotValidError"] = raw_validate
    assert raw_validate("a@b.example") == (False, "raise: exception class must be a subclass of BaseException")


def test_is_valid_reaching_itself_through_the_class_global(recursion_limit, rebound_globals):
    instance = EmailAddress("a@b.example", 3)
    rebound_globals["EmailAddress"] = ValidateReadsIsValid()
    error = run_loop(lambda: instance.is_valid)
    assert str(error) == C_LEVELS_EXCEEDED
    assert {entry[0] for entry in module_trace_entries(error.__traceback__)} == {trace_name("is_valid")}


def test_loop_through_interpreted_wrapper_ends_in_recursion_error(recursion_limit):
    error = run_loop(lambda: assign(blank(ConstructorThroughDecorator), "email", "a@b.example"))
    assert str(error).startswith("maximum recursion depth exceeded")
    assert module_trace_entries(error.__traceback__)[-1][0] == trace_name("__init__")


def c_levels_to_index(run):
    """How many C recursion levels lie between here and ``__index__`` of the object that
    ``run(value)`` converts to an int."""
    remaining = []

    class Probe:
        def __index__(self):
            remaining.append(get_c_recursion_remaining())
            return 3

    before = get_c_recursion_remaining()
    run(Probe())
    (inside,) = remaining
    return before - inside


def through_a_list_subscript(value):
    # The interpreter's own conversion from C: only the levels that entering __index__ takes.
    return [None, None, None, None][value]


def timeout_setter(value):
    EmailAddress("a@b.example", 3).timeout = value


def failing_validate(value):
    try:
        raw_validate(None, value)
    except TypeError:
        pass


def constructor(value):
    raw_init(EmailAddress.__new__(EmailAddress), "a@b.example", value)


class IndexWritingEmail:
    """A time-out whose conversion writes the address: the email setter re-entered."""

    def __init__(self, instance):
        self.instance = instance

    def __index__(self):
        self.instance.email = "ann@b.example"
        return 3


# Calls that return, that fail and that re-enter a method object, each of which must leave
# the count of calls in progress where it found it.
EARLIER_CALLS = {
    "returning": lambda instance: instance.email,
    "failing": lambda instance: outcome(lambda: raw_email_setter(instance)),
    "re-entered": lambda instance: raw_init(instance, "joe@b.example", IndexWritingEmail(instance)),
}

OUTERMOST_CALLS = {"timeout setter": timeout_setter, "validate, failing": failing_validate, "constructor": constructor}


# The outermost call of a method object takes no C level of its own (only a re-entered
# call runs under the recursion guard): a count of calls in progress left above zero by an
# earlier call would make every later call pay a level, which shows only near the C limit.
@pytest.mark.parametrize("earlier", EARLIER_CALLS)
@pytest.mark.parametrize("call", OUTERMOST_CALLS)
def test_outermost_call_takes_no_c_level(earlier, call):
    EARLIER_CALLS[earlier](EmailAddress("a@b.example", 3))
    assert c_levels_to_index(OUTERMOST_CALLS[call]) == c_levels_to_index(through_a_list_subscript)
