"""Generated calls of the seven method objects, checked against a reference binder.

The reference binder below restates the binding rules in Python: positional arguments
first, then keywords in the caller's order, defaults, the missing-argument check, the int
rule and the str rules.  It predicts either the values a call binds (and so what the
method's body does with them) or the exact exception.  Calls reach the method objects
three ways: ordinary Python calls (vector call), the generic call slot and a raw vector
call whose keyword-names tuple is built by hand, so that names which Python syntax cannot
pass (non-str objects) reach the module too.
"""

from __future__ import annotations

import ctypes
import dataclasses
import sys

import email_validator
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from doubles import (
    CompareError,
    IndexOnly,
    IntRaises,
    IntSub,
    OwnHash,
    RaisingEq,
    StrSubclass,
    call_slot,
    vectorcall,
)
from support import MODULE_SOURCE_PATH, method_object
from support import SUBCLASS_NOTE as NOTE
from tolvane import email_address
from tolvane.email_address import EmailAddress

TRACE_PREFIX = "tolvane.email_address.EmailAddress."


@dataclasses.dataclass(frozen=True)
class Method:
    """One method as the binder sees it."""

    key: str
    message_name: str
    params: tuple[str, ...]
    required: int
    defaults: dict
    rules: dict
    first_line: int
    int_line: int | None = None

    @property
    def trace_name(self) -> str:
        return TRACE_PREFIX + self.message_name


METHODS = [
    Method(
        "__init__",
        "__init__",
        ("self", "email", "timeout"),
        1,
        {"email": None, "timeout": 15},
        {"email": "str-or-None", "timeout": "int"},
        23,
        27,
    ),
    Method("email.fget", "email", ("self",), 1, {}, {}, 34),
    Method("email.fset", "email", ("self", "email"), 2, {}, {"email": "str"}, 39),
    Method("validate", "validate", ("email", "timeout"), 1, {"timeout": 2}, {"email": "str", "timeout": "int"}, 45, 49),
    Method("timeout.fget", "timeout", ("self",), 1, {}, {}, 84),
    Method("timeout.fset", "timeout", ("self", "value"), 2, {}, {"value": "int"}, 88, 89),
    Method("is_valid.fget", "is_valid", ("self",), 1, {}, {}, 98),
]


# ---------------------------------------------------------------------------------------
# Keyword names of every kind the binder distinguishes.


BASE_NAMES = ["self", "email", "timeout", "value", "foo", "", "emai", "Email"]


def _fresh(text):
    # A str equal to `text` but not the interned parameter name itself.
    return "".join(["#", text])[1:]


NAME_POOL = (
    [sys.intern(name) for name in BASE_NAMES]
    + [_fresh(name) for name in BASE_NAMES]
    + [StrSubclass(name) for name in BASE_NAMES]
    + [OwnHash(name) for name in ("email", "timeout", "self", "bar")]
    + [RaisingEq(name) for name in ("email", "zzz")]
    + [1, b"email", None, ("email",)]
)


def base_name(name):
    return str.__str__(name) if isinstance(name, str) else None


# ---------------------------------------------------------------------------------------
# Argument values.


NUMBERS = st.one_of(
    st.integers(),
    st.booleans(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.decimals(allow_nan=True, allow_infinity=True),
    st.fractions(),
    st.complex_numbers(max_magnitude=1e6),
    st.builds(IntSub, st.integers()),
    st.builds(IndexOnly, st.integers()),
    st.just(IntRaises()),
)

VALUES = st.one_of(
    st.text(max_size=8),
    st.builds(StrSubclass, st.text(max_size=8)),
    st.none(),
    NUMBERS,
    st.just([]),
    st.just(b"bytes"),
    st.builds(object),
)


# ---------------------------------------------------------------------------------------
# The reference binder.

EMPTY = object()


class Raised(Exception):
    """The prediction that a call raises `exc_type` with `message`."""

    def __init__(self, kind, exc_type, message, trace=(), note=False):
        super().__init__(exc_type, message)
        self.kind = kind
        self.exc_type = exc_type
        self.message = message
        self.trace = list(trace)
        self.note = note


def tp_name(obj):
    # The type's tp_name, which follows the object header and the size field.
    return ctypes.c_char_p.from_address(id(type(obj)) + 3 * ctypes.sizeof(ctypes.c_void_p)).value.decode()


def count_error(method, given):
    required, total = method.required, len(method.params)
    if required == total:
        word, expected = "exactly", required
    elif given < required:
        word, expected = "at least", required
    else:
        word, expected = "at most", total
    suffix = "" if expected == 1 else "s"
    return Raised(
        "count",
        TypeError,
        f"{method.message_name}() takes {word} {expected} positional argument{suffix} ({given} given)",
        [(method.trace_name, method.first_line)],
    )


def is_number(value):
    cls = type(value)
    return isinstance(value, complex) or any(hasattr(cls, slot) for slot in ("__index__", "__int__", "__float__"))


def apply_int_rule(method, param, value):
    if type(value) is int:
        return value
    trace = [(method.trace_name, method.int_line)]
    if not is_number(value):
        raise Raised(
            "int rule", TypeError, f"Argument '{param}' has incorrect type (expected int, got {tp_name(value)})", trace
        )
    try:
        return int(value)
    except Exception as exc:
        raise Raised("int conversion", type(exc), str(exc), trace) from None


def check_str_rule(param, rule, value):
    if type(value) is str or (rule == "str-or-None" and value is None):
        return
    raise Raised(
        "str rule",
        TypeError,
        f"Argument '{param}' has incorrect type (expected str, got {tp_name(value)})",
        note=isinstance(value, str),
    )


def bind(method, args, keywords, generic_slot):
    """The values the parameters receive, or ``Raised``.  ``keywords`` is the list of
    (name, value) pairs in the order the method receives them."""
    params, total = method.params, len(method.params)
    if generic_slot and any(not isinstance(name, str) for name, _ in keywords):
        raise Raised("dict key not str", TypeError, "keywords must be strings")
    given = len(args)
    if given > total or (not keywords and given < method.required):
        raise count_error(method, given)
    slots = list(args) + [EMPTY] * (total - given)
    failure_trace = [(method.trace_name, method.first_line)]
    for name, value in keywords:
        if not isinstance(name, str):
            raise Raised("name not str", TypeError, f"{method.message_name}() keywords must be strings", failure_trace)
        try:
            # Python's == dispatches as the binder's comparison does: a str subclass's
            # own equality comes first.
            free = [i for i in range(given, total) if params[i] == name][:1]
            if free:
                if slots[free[0]] is not EMPTY:
                    # An earlier, distinct name equal to the same parameter filled it.
                    raise Raised(
                        "repeated keyword",
                        TypeError,
                        f"{method.message_name}() got multiple values for argument '{str(name)}'",
                        failure_trace,
                    )
                slots[free[0]] = value
                continue
            taken = any(params[i] == name for i in range(given))
        except CompareError as exc:
            raise Raised("name comparison raised", CompareError, str(exc), failure_trace) from None
        text = base_name(name)
        if taken:
            raise Raised(
                "multiple values",
                TypeError,
                f"{method.message_name}() got multiple values for keyword argument '{text}'",
                failure_trace,
            )
        raise Raised(
            "unexpected keyword",
            TypeError,
            f"{method.message_name}() got an unexpected keyword argument '{text}'",
            failure_trace,
        )
    for index, param in enumerate(params):
        if slots[index] is EMPTY and param in method.defaults:
            slots[index] = method.defaults[param]
    for index in range(given, method.required):
        if slots[index] is EMPTY:
            raise count_error(method, index)
    bound = dict(zip(params, slots, strict=True))
    for param, rule in method.rules.items():
        if rule == "int":
            bound[param] = apply_int_rule(method, param, bound[param])
    for param, rule in method.rules.items():
        if rule != "int":
            check_str_rule(param, rule, bound[param])
    return bound


# ---------------------------------------------------------------------------------------
# What the bodies do with bound values, checked on a fresh instance.

STORED_EMAIL = "".join(["stored", "@example.com"])
STORED_TIMEOUT = 10**20 + 7
validate_calls = []


def stand_in_validate_email(email, **keywords):
    validate_calls.append((email, keywords))
    return email_validator.ValidatedEmail()


@pytest.fixture(scope="module", autouse=True)
def stand_in():
    original = email_address.validate_email
    email_address.validate_email = stand_in_validate_email
    yield
    email_address.validate_email = original


def check_body(method, bound, instance, result):
    """Assert that the body did what its bound values call for."""
    if method.key == "__init__":
        if bound["email"] is None:
            raise AssertionError("constructor with None as email should have failed in the email setter")
        assert result is None
        assert instance.email is bound["email"]
        assert type(instance.timeout) is int and instance.timeout == bound["timeout"]
    elif method.key == "email.fget":
        assert result is STORED_EMAIL
    elif method.key == "email.fset":
        assert result is None and instance.email is bound["email"]
    elif method.key == "timeout.fget":
        assert result is STORED_TIMEOUT
    elif method.key == "timeout.fset":
        assert result is None
        assert type(instance.timeout) is int and instance.timeout == bound["value"]
    elif method.key == "validate":
        assert result == (True, "Valid")
        [(email, keywords)] = validate_calls
        assert email is bound["email"]
        assert keywords == {"check_deliverability": True, "timeout": bound["timeout"]}
        assert type(keywords["timeout"]) is int
    elif method.key == "is_valid.fget":
        assert result is True
        [(email, keywords)] = validate_calls
        assert email is STORED_EMAIL and keywords["timeout"] is STORED_TIMEOUT


def predict(method, args, keywords, generic_slot):
    """``("ok", bound)`` or the ``Raised`` prediction, body failures included."""
    try:
        bound = bind(method, args, keywords, generic_slot)
    except Raised as raised:
        return raised
    if method.key == "__init__" and bound["email"] is None:
        # The str-or-None rule lets None through; the email setter then rejects it.
        return Raised(
            "email setter rule",
            TypeError,
            "Argument 'email' has incorrect type (expected str, got NoneType)",
            [(method.trace_name, 29)],
        )
    return ("ok", bound)


def module_entries(tb):
    entries = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == MODULE_SOURCE_PATH:
            entries.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


# ---------------------------------------------------------------------------------------
# The three ways of calling.


def call_python(function, args, keywords):
    return function(*args, **dict(keywords))


def call_raw_vectorcall(function, args, keywords):
    names = tuple(name for name, _ in keywords)
    return vectorcall(function, [*args, *(value for _, value in keywords)], names or None)


def call_generic_slot(function, args, keywords):
    return call_slot(function, args, dict(keywords) or None)


def delivered_keywords(way, keywords):
    """The (name, value) pairs as the method receives them for a way of calling."""
    if way == "python":
        # Python syntax passes str keys only; the dict decides which pairs survive.
        return list(dict((name, value) for name, value in keywords if isinstance(name, str)).items())
    if way == "generic":
        return list(dict(keywords).items())
    # A names tuple holds distinct names: the first of equal names is kept.
    seen, result = set(), []
    for name, value in keywords:
        key = ("str", base_name(name)) if isinstance(name, str) else ("other", id(name))
        if key not in seen:
            seen.add(key)
            result.append((name, value))
    return result


CALLERS = {"python": call_python, "vectorcall": call_raw_vectorcall, "generic": call_generic_slot}
SELF = object()  # replaced by the fresh instance of each example


def value_for(draw, method, name):
    """A value for the parameter `name`: mostly one its rule accepts."""
    if name == "self":
        return SELF
    rule = method.rules.get(name)
    if rule is None or draw(st.integers(0, 5)) == 0:
        return draw(VALUES)
    return draw(NUMBERS if rule == "int" else st.text(max_size=8))


def chance(draw, in_eight):
    return draw(st.integers(0, 7)) < in_eight


def keyword_for(draw, param):
    """The parameter's name as an interned str, an equal str or an equal str subclass."""
    return draw(st.sampled_from([sys.intern(param), _fresh(param), StrSubclass(param), OwnHash(param)]))


@st.composite
def generated_calls(draw, method):
    """Positional arguments for a prefix of the parameters, keywords for some of the rest,
    and now and then a fault: one positional too many, a keyword from the pool of
    unknown, repeated, raising and non-str names."""
    params = method.params
    count = draw(st.integers(0, len(params)))
    args = [value_for(draw, method, param) for param in params[:count]]
    if count == len(params) and chance(draw, 1):
        args.append(draw(VALUES))
    names = [
        keyword_for(draw, param)
        for index, param in enumerate(params[count:], count)
        if chance(draw, 7 if index < method.required else 4)
    ]
    if chance(draw, 2):
        names += draw(st.lists(st.sampled_from(NAME_POOL), min_size=1, max_size=3))
    names = draw(st.permutations(names))
    keywords = [(name, value_for(draw, method, base_name(name))) for name in names]
    way = draw(st.sampled_from(sorted(CALLERS)))
    return args, keywords, way


def run_generated_call(method, args, keywords, way):
    instance = EmailAddress(STORED_EMAIL, 1)
    instance.timeout = STORED_TIMEOUT
    args = [instance if value is SELF else value for value in args]
    keywords = delivered_keywords(way, [(name, instance if value is SELF else value) for name, value in keywords])
    expected = predict(method, args, keywords, way == "generic")
    event(f"{way}: {expected.kind if isinstance(expected, Raised) else 'bound'}")
    validate_calls.clear()
    function = method_object(method.key)
    try:
        result = CALLERS[way](function, args, keywords)
    except Exception as exc:
        assert isinstance(expected, Raised), f"raised {exc!r}, expected success with {expected[1]!r}"
        assert type(exc) is expected.exc_type and str(exc) == expected.message, (
            f"raised {type(exc).__name__}: {exc}, expected {expected.exc_type.__name__}: {expected.message}"
        )
        assert module_entries(exc.__traceback__) == [(name, line) for name, line in expected.trace]
        assert getattr(exc, "__notes__", None) == ([NOTE] if expected.note else None)
        # A failed call stores nothing.
        assert instance.email is STORED_EMAIL and instance.timeout is STORED_TIMEOUT
        return
    assert not isinstance(expected, Raised), (
        f"returned {result!r}, expected {expected.exc_type.__name__}: {expected.message}"
    )
    check_body(method, expected[1], instance, result)


@pytest.mark.parametrize("method", METHODS, ids=[m.key for m in METHODS])
@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_generated_call_matches_reference_binder(method, data):
    args, keywords, way = data.draw(generated_calls(method))
    run_generated_call(method, args, keywords, way)


# Hand-picked calls that pin down the binder's ordering rules, so that a wrong reference
# binder cannot agree with a wrong module by accident.
PINNED = [
    ("validate", [], [], "python", TypeError, "validate() takes at least 1 positional argument (0 given)"),
    (
        "validate",
        ["a@b.c", 2, 3],
        [("foo", 1)],
        "python",
        TypeError,
        "validate() takes at most 2 positional arguments (3 given)",
    ),
    (
        "validate",
        ["a@b.c"],
        [("foo", 1), ("email", "x")],
        "python",
        TypeError,
        "validate() got an unexpected keyword argument 'foo'",
    ),
    (
        "validate",
        ["a@b.c"],
        [("email", "x")],
        "python",
        TypeError,
        "validate() got multiple values for keyword argument 'email'",
    ),
    (
        "validate",
        [],
        [("timeout", 1)],
        "python",
        TypeError,
        "validate() takes at least 1 positional argument (0 given)",
    ),
    ("email.fset", [SELF], [], "python", TypeError, "email() takes exactly 2 positional arguments (1 given)"),
    ("email.fset", [], [("self", SELF)], "python", TypeError, "email() takes exactly 2 positional arguments (1 given)"),
    (
        "email.fset",
        [],
        [("email", "a@b.c")],
        "python",
        TypeError,
        "email() takes exactly 2 positional arguments (0 given)",
    ),
    (
        "email.fget",
        [SELF],
        [("self", SELF)],
        "python",
        TypeError,
        "email() got multiple values for keyword argument 'self'",
    ),
    (
        "__init__",
        [SELF, 1, 2, 3, 4],
        [],
        "python",
        TypeError,
        "__init__() takes at most 3 positional arguments (5 given)",
    ),
    ("validate", ["a@b.c"], [(1, 2)], "generic", TypeError, "keywords must be strings"),
    ("validate", [], [(1, 2)], "generic", TypeError, "keywords must be strings"),
    ("validate", ["a@b.c"], [(b"timeout", 2)], "vectorcall", TypeError, "validate() keywords must be strings"),
    ("validate", ["a@b.c"], [(RaisingEq("zzz"), 2)], "python", CompareError, "cannot compare 'zzz'"),
    (
        "timeout.fset",
        [SELF, "15"],
        [],
        "python",
        TypeError,
        "Argument 'value' has incorrect type (expected int, got str)",
    ),
    (
        "validate",
        [5, None],
        [],
        "python",
        TypeError,
        "Argument 'timeout' has incorrect type (expected int, got NoneType)",
    ),
]


@pytest.mark.parametrize("key, args, keywords, way, exc_type, message", PINNED)
def test_pinned_binding_failures(key, args, keywords, way, exc_type, message):
    [method] = [m for m in METHODS if m.key == key]
    instance = EmailAddress(STORED_EMAIL, 1)
    fill = lambda value: instance if value is SELF else value  # noqa: E731
    args = [fill(value) for value in args]
    keywords = [(name, fill(value)) for name, value in keywords]
    predicted = predict(method, args, delivered_keywords(way, keywords), way == "generic")
    assert (predicted.exc_type, predicted.message) == (exc_type, message)
    with pytest.raises(exc_type) as caught:
        CALLERS[way](method_object(key), args, keywords)
    assert str(caught.value) == message


PINNED_SUCCESS = [
    ("validate", [], [("email", "a@b.c"), ("timeout", 7)], "python", {"email": "a@b.c", "timeout": 7}),
    ("validate", [], [(StrSubclass("email"), "a@b.c")], "python", {"email": "a@b.c", "timeout": 2}),
    ("validate", ["a@b.c"], [(_fresh("timeout"), 2.9)], "generic", {"email": "a@b.c", "timeout": 2}),
    ("email.fget", [], [("self", SELF)], "vectorcall", {"self": SELF}),
    ("timeout.fset", [SELF], [(OwnHash("value"), True)], "python", {"self": SELF, "value": 1}),
]


@pytest.mark.parametrize("key, args, keywords, way, bound", PINNED_SUCCESS)
def test_pinned_bindings(key, args, keywords, way, bound):
    [method] = [m for m in METHODS if m.key == key]
    instance = EmailAddress(STORED_EMAIL, 1)
    instance.timeout = STORED_TIMEOUT
    fill = lambda value: instance if value is SELF else value  # noqa: E731
    args = [fill(value) for value in args]
    keywords = [(name, fill(value)) for name, value in keywords]
    bound = {name: fill(value) for name, value in bound.items()}
    assert predict(method, args, delivered_keywords(way, keywords), way == "generic") == ("ok", bound)
    validate_calls.clear()
    result = CALLERS[way](method_object(key), args, keywords)
    check_body(method, bound, instance, result)


# ---------------------------------------------------------------------------------------
# The int rule against int(), and validate's reason against rstrip(".").

INT_TARGETS = {
    "timeout setter": lambda value: _store_timeout(value),
    "constructor": lambda value: EmailAddress("a@b.c", value).timeout,
    "validate": lambda value: _validated_timeout(value),
}
INT_LINES = {"timeout setter": ("timeout", 89), "constructor": ("__init__", 27), "validate": ("validate", 49)}


def _store_timeout(value):
    instance = EmailAddress("a@b.c")
    instance.timeout = value
    return instance.timeout


def _validated_timeout(value):
    validate_calls.clear()
    assert EmailAddress.validate("a@b.c", value) == (True, "Valid")
    [(_, keywords)] = validate_calls
    return keywords["timeout"]


@pytest.mark.parametrize("target", sorted(INT_TARGETS))
@settings(max_examples=300, deadline=None)
@given(number=NUMBERS)
def test_int_rule_agrees_with_int(target, number):
    try:
        expected = int(number)
    except Exception as exc:
        with pytest.raises(type(exc)) as caught:
            INT_TARGETS[target](number)
        assert str(caught.value) == str(exc)
        name, line = INT_LINES[target]
        assert (TRACE_PREFIX + name, line) in module_entries(caught.value.__traceback__)
        return
    stored = INT_TARGETS[target](number)
    assert type(stored) is int and stored == expected


REASON_TEXTS = st.tuples(st.text(max_size=20), st.sampled_from(["", ".", "...", ". ", " .", ".\n", "..x."])).map(
    "".join
)
EXCEPTION_CLASSES = [email_validator.EmailNotValidError, ValueError, Exception, LookupError]


@settings(max_examples=300, deadline=None)
@given(text=REASON_TEXTS, exc_class=st.sampled_from(EXCEPTION_CLASSES))
def test_validate_reason_is_exception_text_without_trailing_stops(text, exc_class):
    def failing(email, **keywords):
        raise exc_class(text)

    email_address.validate_email = failing
    try:
        status, message = EmailAddress.validate("a@b.c")
    finally:
        email_address.validate_email = stand_in_validate_email
    assert status is False
    assert type(message) is str and message == text.rstrip(".")
