"""Argument binding of the method objects: counts, keywords, the generic call slot, the
int rule, the exact-str and str-or-None rules and the getter result rule, with the
messages and trace entries they produce.

The calls go in process to the method objects themselves (looked up through the shipped
logger's wrappers), with ``validate_email`` bound to a recording stand-in.
"""

from decimal import Decimal
from fractions import Fraction

import pytest

from doubles import FloatOnly, IndexOnly, IntRaises, IntSub, RaisingEq, StrSubclass, vectorcall
from support import SUBCLASS_NOTE, method_object, outcome, raised, returned
from tolvane import email_address as mod
from tolvane.email_address import EmailAddress

init = method_object("__init__")
email_get, email_set = method_object("email.fget"), method_object("email.fset")
validate = method_object("validate")
timeout_get, timeout_set = method_object("timeout.fget"), method_object("timeout.fset")
is_valid = method_object("is_valid.fget")
call = type(init).__call__

# The calls of the stand-in validate_email, as (email, keyword arguments).
seen = []


@pytest.fixture(autouse=True)
def recording_dependency(monkeypatch):
    def validate_email(email, **kwargs):
        seen.append((email, kwargs))
        return mod.ValidatedEmail()

    seen.clear()
    monkeypatch.setattr(mod, "validate_email", validate_email)


def new():
    return EmailAddress("a@b.c", 3)


class Alias(str):
    """Equal to "email" alone, whatever its own text."""

    def __eq__(self, other):
        return other == "email"

    __hash__ = str.__hash__


def with_seen(make_call):
    """The case that returns the call's result beside the stand-in's recorded calls."""
    return lambda: (make_call(), seen)


def calls_after_refusal(make_call):
    """The case that makes a refused call and returns the stand-in's recorded calls."""

    def case():
        try:
            make_call()
        except TypeError:
            pass
        return seen

    return case


def with_email_slot(value):
    instance = new()
    instance._EmailAddress__email = value
    return instance


def email_after_refused_set():
    instance = new()
    try:
        email_set(instance, None)
    except TypeError:
        pass
    return instance.email


INIT, EMAIL, VALIDATE, TIMEOUT, IS_VALID = "__init__", "email", "validate", "timeout", "is_valid"


def type_error(message, *entries, notes=None):
    return raised("TypeError", message, *entries, notes=notes)


def wrong_type(parameter, expected, got, *entries, notes=None):
    return type_error(
        f"Argument '{parameter}' has incorrect type (expected {expected}, got {got})", *entries, notes=notes
    )


def count(method, word, expected, given, member, line):
    suffix = "" if expected == 1 else "s"
    return type_error(f"{method}() takes {word} {expected} positional argument{suffix} ({given} given)", (member, line))


BOUND_VALID = returned("((True, 'Valid'), [('a@b.c', {'check_deliverability': True, 'timeout': 3})])")

BINDING_CASES = [
    # counts: exactly / at least / at most, plural only when the expected count is not 1
    ("getter-no-argument", lambda: email_get(), count("email", "exactly", 1, 0, EMAIL, 34)),
    ("getter-two-arguments", lambda: email_get(new(), 1), count("email", "exactly", 1, 2, EMAIL, 34)),
    ("setter-instance-alone", lambda: email_set(new()), count("email", "exactly", 2, 1, EMAIL, 39)),
    ("setter-self-by-keyword-only", lambda: email_set(self=new()), count("email", "exactly", 2, 1, EMAIL, 39)),
    ("setter-email-by-keyword-only", lambda: email_set(email="x@y.z"), count("email", "exactly", 2, 0, EMAIL, 39)),
    ("setter-three-arguments", lambda: email_set(new(), "x@y.z", 1), count("email", "exactly", 2, 3, EMAIL, 39)),
    ("validate-no-argument", lambda: validate(), count("validate", "at least", 1, 0, VALIDATE, 45)),
    ("validate-three-arguments", lambda: validate("a@b.c", 1, 2), count("validate", "at most", 2, 3, VALIDATE, 45)),
    (
        "validate-count-before-keywords",
        lambda: validate("a@b.c", 1, 2, foo=1),
        count("validate", "at most", 2, 3, VALIDATE, 45),
    ),
    ("validate-timeout-keyword-only", lambda: validate(timeout=3), count("validate", "at least", 1, 0, VALIDATE, 45)),
    ("constructor-no-argument", lambda: init(), count("__init__", "at least", 1, 0, INIT, 23)),
    ("constructor-email-keyword-only", lambda: init(email="a@b.c"), count("__init__", "at least", 1, 0, INIT, 23)),
    ("constructor-five-arguments", lambda: init(new(), "a@b.c", 1, 2, 3), count("__init__", "at most", 3, 5, INIT, 23)),
    ("class-call-four-arguments", lambda: EmailAddress("a@b.c", 1, 2, 3), count("__init__", "at most", 3, 5, INIT, 23)),
    ("timeout-getter-no-argument", lambda: timeout_get(), count("timeout", "exactly", 1, 0, TIMEOUT, 84)),
    ("timeout-setter-instance-alone", lambda: timeout_set(new()), count("timeout", "exactly", 2, 1, TIMEOUT, 88)),
    ("is-valid-no-argument", lambda: is_valid(), count("is_valid", "exactly", 1, 0, IS_VALID, 98)),
    ("is-valid-two-arguments", lambda: is_valid(new(), new()), count("is_valid", "exactly", 1, 2, IS_VALID, 98)),
    # keywords
    ("validate-keywords-bind", with_seen(lambda: validate(email="a@b.c", timeout=3)), BOUND_VALID),
    ("validate-keywords-reversed", with_seen(lambda: validate(timeout=3, email="a@b.c")), BOUND_VALID),
    (
        "validate-multiple-values",
        lambda: validate("a@b.c", email="x@y.z"),
        type_error("validate() got multiple values for keyword argument 'email'", (VALIDATE, 45)),
    ),
    (
        "validate-first-bad-keyword-wins",
        lambda: validate("a@b.c", foo=1, email="x@y.z"),
        type_error("validate() got an unexpected keyword argument 'foo'", (VALIDATE, 45)),
    ),
    (
        "validate-unexpected-after-good",
        lambda: validate("a@b.c", timeout=1, foo=2),
        type_error("validate() got an unexpected keyword argument 'foo'", (VALIDATE, 45)),
    ),
    (
        "validate-unexpected-non-ascii",
        lambda: validate("a@b.c", **{"émail": 1}),
        type_error("validate() got an unexpected keyword argument 'émail'", (VALIDATE, 45)),
    ),
    (
        "getter-self-twice",
        lambda: email_get(new(), self=new()),
        type_error("email() got multiple values for keyword argument 'self'", (EMAIL, 34)),
    ),
    ("getter-self-by-keyword", lambda: email_get(self=new()), returned("'a@b.c'")),
    ("timeout-setter-value-by-keyword", lambda: (timeout_set(i := new(), value=5), i.timeout), returned("(None, 5)")),
    (
        "timeout-setter-value-twice",
        lambda: timeout_set(new(), 5, value=6),
        type_error("timeout() got multiple values for keyword argument 'value'", (TIMEOUT, 88)),
    ),
    (
        "timeout-setter-foreign-keyword",
        lambda: timeout_set(new(), email=5),
        type_error("timeout() got an unexpected keyword argument 'email'", (TIMEOUT, 88)),
    ),
    (
        "setter-keyword-examined-before-missing",
        lambda: email_set(new(), foo=1),
        type_error("email() got an unexpected keyword argument 'foo'", (EMAIL, 39)),
    ),
    (
        "constructor-keywords",
        lambda: (init(i := new(), timeout=5, email="q@r.s"), i.email, i.timeout),
        returned("(None, 'q@r.s', 5)"),
    ),
    (
        "keyword-equal-but-not-identical",
        with_seen(lambda: validate(**{"".join(["ema", "il"]): "a@b.c", "timeout": 3})),
        BOUND_VALID,
    ),
    # keyword names that are str subclass instances compare with their own equality
    (
        "subclass-keyword-equal",
        with_seen(lambda: validate(**{StrSubclass("email"): "a@b.c", StrSubclass("timeout"): 3})),
        BOUND_VALID,
    ),
    (
        "subclass-keyword-own-equality",
        with_seen(lambda: validate(**{Alias("zzz"): "a@b.c", "timeout": 3})),
        BOUND_VALID,
    ),
    (
        "subclass-keyword-repeats-positional",
        lambda: validate("a@b.c", **{Alias("timeout"): 3}),
        type_error("validate() got multiple values for keyword argument 'timeout'", (VALIDATE, 45)),
    ),
    (
        "subclass-keyword-unexpected",
        lambda: validate("a@b.c", **{StrSubclass("foo"): 3}),
        type_error("validate() got an unexpected keyword argument 'foo'", (VALIDATE, 45)),
    ),
    (
        "subclass-keyword-equality-raises",
        lambda: validate("a@b.c", **{RaisingEq("timeout"): 3}),
        raised("CompareError", "cannot compare 'timeout'", (VALIDATE, 45)),
    ),
    (
        "subclass-keyword-equality-raises-in-getter",
        lambda: email_get(**{RaisingEq("self"): new()}),
        raised("CompareError", "cannot compare 'self'", (EMAIL, 34)),
    ),
    # names tuples of a raw vector call
    (
        "vectorcall-names-not-strings",
        lambda: vectorcall(validate, ("a@b.c", 3), (5,)),
        type_error("validate() keywords must be strings", (VALIDATE, 45)),
    ),
    ("vectorcall-empty-names", lambda: vectorcall(email_get, (new(),), ()), returned("'a@b.c'")),
    (
        "vectorcall-count-before-names",
        lambda: vectorcall(email_get, (new(), 1, 2), (5,)),
        count("email", "exactly", 1, 2, EMAIL, 34),
    ),
    ("vectorcall-keywords", with_seen(lambda: vectorcall(validate, ("a@b.c", 3), ("timeout",))), BOUND_VALID),
    # the generic call slot
    ("generic-positional", lambda: call(email_get, new()), returned("'a@b.c'")),
    ("generic-keyword", lambda: call(email_get, self=new()), returned("'a@b.c'")),
    ("generic-empty-dict", lambda: call(email_get, **{}), count("email", "exactly", 1, 0, EMAIL, 34)),
    ("generic-keywords-bind", with_seen(lambda: call(validate, email="a@b.c", timeout=3)), BOUND_VALID),
    ("generic-mixed", with_seen(lambda: call(validate, "a@b.c", timeout=3)), BOUND_VALID),
    (
        "generic-multiple-values",
        lambda: call(email_get, new(), self=new()),
        type_error("email() got multiple values for keyword argument 'self'", (EMAIL, 34)),
    ),
    (
        "generic-unexpected",
        lambda: call(validate, "a@b.c", foo=1),
        type_error("validate() got an unexpected keyword argument 'foo'", (VALIDATE, 45)),
    ),
    ("generic-non-str-key", lambda: call(validate, "a@b.c", **{1: 2}), type_error("keywords must be strings")),
    (
        "generic-non-str-key-after-str-key",
        lambda: call(validate, **{"email": "a@b.c", 1: 2}),
        type_error("keywords must be strings"),
    ),
    (
        "generic-non-str-key-does-not-call",
        calls_after_refusal(lambda: call(validate, "a@b.c", **{"timeout": 1, 2: 3})),
        returned("[]"),
    ),
    (
        "generic-subclass-key",
        with_seen(lambda: call(validate, **{StrSubclass("email"): "a@b.c", "timeout": 3})),
        BOUND_VALID,
    ),
    (
        "generic-subclass-key-raises",
        lambda: call(validate, "a@b.c", **{RaisingEq("timeout"): 3}),
        raised("CompareError", "cannot compare 'timeout'", (VALIDATE, 45)),
    ),
    ("method-wrapper-call", lambda: (init.__call__(i := new(), "q@r.s"), i.email), returned("(None, 'q@r.s')")),
]

RULE_CASES = [
    # the int parameter is converted before any str parameter is checked
    ("int-before-str-validate", lambda: validate(5, "x"), wrong_type("timeout", "int", "str", (VALIDATE, 49))),
    ("int-before-str-constructor", lambda: init(new(), 5, None), wrong_type("timeout", "int", "NoneType", (INIT, 27))),
    (
        "int-before-str-subclass",
        lambda: init(new(), StrSubclass("a@b.c"), "x"),
        wrong_type("timeout", "int", "str", (INIT, 27)),
    ),
    # exact-str rule
    ("validate-none", lambda: validate(None), wrong_type("email", "str", "NoneType")),
    ("validate-int", lambda: validate(5), wrong_type("email", "str", "int")),
    ("validate-bytes", lambda: validate(b"a@b.c"), wrong_type("email", "str", "bytes")),
    (
        "validate-type-name-of-builtin-class",
        lambda: validate(Decimal(1)),
        wrong_type("email", "str", "decimal.Decimal"),
    ),
    (
        "validate-subclass",
        lambda: validate(StrSubclass("a@b.c")),
        wrong_type("email", "str", "StrSubclass", notes=[SUBCLASS_NOTE]),
    ),
    ("validate-rejected-body-not-run", calls_after_refusal(lambda: validate(None)), returned("[]")),
    ("setter-none", lambda: email_set(new(), None), wrong_type("email", "str", "NoneType")),
    (
        "setter-subclass",
        lambda: email_set(new(), StrSubclass("x@y.z")),
        wrong_type("email", "str", "StrSubclass", notes=[SUBCLASS_NOTE]),
    ),
    (
        "property-subclass",
        lambda: setattr(new(), "email", StrSubclass("x@y.z")),
        wrong_type("email", "str", "StrSubclass", notes=[SUBCLASS_NOTE]),
    ),
    (
        "setter-rejected-keeps-value",
        email_after_refused_set,
        returned("'a@b.c'"),
    ),
    # str-or-None rule of the constructor: None passes on to the email setter
    (
        "constructor-subclass",
        lambda: init(new(), StrSubclass("x@y.z")),
        wrong_type("email", "str", "StrSubclass", notes=[SUBCLASS_NOTE]),
    ),
    ("constructor-int", lambda: init(new(), 5), wrong_type("email", "str", "int")),
    ("constructor-none-reaches-setter", lambda: init(new(), None), wrong_type("email", "str", "NoneType", (INIT, 29))),
    # getter result rule
    (
        "getter-result-int",
        lambda: email_get(with_email_slot(5)),
        type_error("Expected str, got int", (EMAIL, 36)),
    ),
    (
        "getter-result-subclass",
        lambda: email_get(with_email_slot(StrSubclass("x"))),
        type_error("Expected str, got StrSubclass", (EMAIL, 36)),
    ),
    ("getter-result-none", lambda: email_get(with_email_slot(None)), returned("None")),
]


def interpreter_error(action):
    try:
        action()
    except Exception as exc:
        return type(exc).__name__, str(exc)
    raise AssertionError("no error")


COMPLEX_ERROR = interpreter_error(lambda: int(1 + 2j))
FLOAT_ONLY_ERROR = interpreter_error(lambda: int(FloatOnly()))


def constructor_timeout(value):
    instance = new()
    init(instance, "a@b.c", value)
    return instance.timeout


def validate_timeout(value):
    validate("a@b.c", value)
    return seen[-1][1]["timeout"]


def setter_timeout(value):
    instance = new()
    timeout_set(instance, value)
    return instance.timeout


# method: (the value that reaches the method's slot or call, parameter name, trace member, trace line)
INT_METHODS = {
    "constructor": (constructor_timeout, "timeout", INIT, 27),
    "validate": (validate_timeout, "timeout", VALIDATE, 49),
    "timeout-setter": (setter_timeout, "value", TIMEOUT, 89),
}

# (id, make the value): converted value, or (exception type, message or a parameter-rule type name)
INT_VALUES = [
    ("7", lambda: 7, 7),
    ("2.9", lambda: 2.9, 2),
    ("-2.9", lambda: -2.9, -2),
    ("True", lambda: True, 1),
    ("False", lambda: False, 0),
    ("IndexOnly(7)", lambda: IndexOnly(7), 7),
    ("IntSub(5)", lambda: IntSub(5), 5),
    ("Fraction(7, 2)", lambda: Fraction(7, 2), 3),
    ("Decimal('-4.5')", lambda: Decimal("-4.5"), -4),
    ("0", lambda: 0, 0),
    ("-3", lambda: -3, -3),
    ("'15'", lambda: "15", ("rule", "str")),
    ("None", lambda: None, ("rule", "NoneType")),
    ("b'1'", lambda: b"1", ("rule", "bytes")),
    ("[]", lambda: [], ("rule", "list")),
    ("object()", lambda: object(), ("rule", "object")),
    ("1 + 2j", lambda: 1 + 2j, COMPLEX_ERROR),
    ("FloatOnly()", lambda: FloatOnly(), FLOAT_ONLY_ERROR),
    ("float('nan')", lambda: float("nan"), ("ValueError", "cannot convert float NaN to integer")),
    ("float('inf')", lambda: float("inf"), ("OverflowError", "cannot convert float infinity to integer")),
    ("IntRaises()", lambda: IntRaises(), ("ArithmeticError", "no int")),
]


def converted(observe, make_value):
    def case():
        converted_value = observe(make_value())
        return type(converted_value).__name__, converted_value

    return case


def exact_int_unchanged(observe):
    def case():
        big = 10**40
        return observe(big) is big

    return case


INT_CASES = []
for _method, (_observe, _parameter, _member, _line) in INT_METHODS.items():
    for _value_id, _make_value, _result in INT_VALUES:
        if isinstance(_result, int):
            _expected = returned(repr(("int", _result)))
        elif _result[0] == "rule":
            _expected = wrong_type(_parameter, "int", _result[1], (_member, _line))
        else:
            _expected = raised(_result[0], _result[1], (_member, _line))
        INT_CASES.append((f"{_method}:{_value_id}", converted(_observe, _make_value), _expected))
    INT_CASES.append((f"{_method}:exact-int-unchanged", exact_int_unchanged(_observe), returned("True")))


CASES = BINDING_CASES + RULE_CASES + INT_CASES


@pytest.mark.parametrize("case, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_call(case, expected):
    assert outcome(case) == expected
