"""Argument binding of the method objects: counts, keywords, the generic call slot, the
int rule, the exact-str and str-or-None rules and the getter result rule, with the
messages and trace entries they produce.

The calls go to the method objects themselves, reached through the class namespace and
the properties, in a fresh interpreter where ``validate_email`` is a recording stand-in.
"""

import pytest

from doubles import FloatOnly
from support import SUBCLASS_NOTE, raised, returned, run_cases

SETUP = '''
import sys
from decimal import Decimal
from fractions import Fraction
from tolvane.email_address import EmailAddress
mod = sys.modules["tolvane.email_address"]
ns = EmailAddress.__dict__
init = ns["__init__"]
email_get, email_set = ns["email"].fget, ns["email"].fset
validate = ns["validate"].__func__
timeout_get, timeout_set = ns["timeout"].fget, ns["timeout"].fset
is_valid = ns["is_valid"].fget
call = type(init).__call__

seen = []

def fake_validate_email(email, **kwargs):
    seen.append((email, kwargs))
    return mod.ValidatedEmail()

def reset():
    seen.clear()
    mod.validate_email = fake_validate_email

def new():
    return EmailAddress("a@b.c", 3)

class Alias(str):
    """Equal to "email" alone, whatever its own text."""
    def __eq__(self, other):
        return other == "email"
    __hash__ = str.__hash__

from doubles import FloatOnly, IndexOnly, IntRaises, IntSub, RaisingEq, StrSubclass, vectorcall
'''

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
    ("getter-no-argument", "email_get()", count("email", "exactly", 1, 0, EMAIL, 34)),
    ("getter-two-arguments", "email_get(new(), 1)", count("email", "exactly", 1, 2, EMAIL, 34)),
    ("setter-instance-alone", "email_set(new())", count("email", "exactly", 2, 1, EMAIL, 39)),
    ("setter-self-by-keyword-only", "email_set(self=new())", count("email", "exactly", 2, 1, EMAIL, 39)),
    ("setter-email-by-keyword-only", "email_set(email='x@y.z')", count("email", "exactly", 2, 0, EMAIL, 39)),
    ("setter-three-arguments", "email_set(new(), 'x@y.z', 1)", count("email", "exactly", 2, 3, EMAIL, 39)),
    ("validate-no-argument", "validate()", count("validate", "at least", 1, 0, VALIDATE, 45)),
    ("validate-three-arguments", "validate('a@b.c', 1, 2)", count("validate", "at most", 2, 3, VALIDATE, 45)),
    (
        "validate-count-before-keywords",
        "validate('a@b.c', 1, 2, foo=1)",
        count("validate", "at most", 2, 3, VALIDATE, 45),
    ),
    ("validate-timeout-keyword-only", "validate(timeout=3)", count("validate", "at least", 1, 0, VALIDATE, 45)),
    ("constructor-no-argument", "init()", count("__init__", "at least", 1, 0, INIT, 23)),
    ("constructor-email-keyword-only", "init(email='a@b.c')", count("__init__", "at least", 1, 0, INIT, 23)),
    ("constructor-five-arguments", "init(new(), 'a@b.c', 1, 2, 3)", count("__init__", "at most", 3, 5, INIT, 23)),
    ("class-call-four-arguments", "EmailAddress('a@b.c', 1, 2, 3)", count("__init__", "at most", 3, 5, INIT, 23)),
    ("timeout-getter-no-argument", "timeout_get()", count("timeout", "exactly", 1, 0, TIMEOUT, 84)),
    ("timeout-setter-instance-alone", "timeout_set(new())", count("timeout", "exactly", 2, 1, TIMEOUT, 88)),
    ("is-valid-no-argument", "is_valid()", count("is_valid", "exactly", 1, 0, IS_VALID, 98)),
    ("is-valid-two-arguments", "is_valid(new(), new())", count("is_valid", "exactly", 1, 2, IS_VALID, 98)),
    # keywords
    ("validate-keywords-bind", "(validate(email='a@b.c', timeout=3), seen)", BOUND_VALID),
    ("validate-keywords-reversed", "(validate(timeout=3, email='a@b.c'), seen)", BOUND_VALID),
    (
        "validate-multiple-values",
        "validate('a@b.c', email='x@y.z')",
        type_error("validate() got multiple values for keyword argument 'email'", (VALIDATE, 45)),
    ),
    (
        "validate-first-bad-keyword-wins",
        "validate('a@b.c', foo=1, email='x@y.z')",
        type_error("validate() got an unexpected keyword argument 'foo'", (VALIDATE, 45)),
    ),
    (
        "validate-unexpected-after-good",
        "validate('a@b.c', timeout=1, foo=2)",
        type_error("validate() got an unexpected keyword argument 'foo'", (VALIDATE, 45)),
    ),
    (
        "validate-unexpected-non-ascii",
        "validate('a@b.c', **{'émail': 1})",
        type_error("validate() got an unexpected keyword argument 'émail'", (VALIDATE, 45)),
    ),
    (
        "getter-self-twice",
        "email_get(new(), self=new())",
        type_error("email() got multiple values for keyword argument 'self'", (EMAIL, 34)),
    ),
    ("getter-self-by-keyword", "email_get(self=new())", returned("'a@b.c'")),
    ("timeout-setter-value-by-keyword", "i = new(); (timeout_set(i, value=5), i.timeout)", returned("(None, 5)")),
    (
        "timeout-setter-value-twice",
        "timeout_set(new(), 5, value=6)",
        type_error("timeout() got multiple values for keyword argument 'value'", (TIMEOUT, 88)),
    ),
    (
        "timeout-setter-foreign-keyword",
        "timeout_set(new(), email=5)",
        type_error("timeout() got an unexpected keyword argument 'email'", (TIMEOUT, 88)),
    ),
    (
        "setter-keyword-examined-before-missing",
        "email_set(new(), foo=1)",
        type_error("email() got an unexpected keyword argument 'foo'", (EMAIL, 39)),
    ),
    (
        "constructor-keywords",
        "i = new(); (init(i, timeout=5, email='q@r.s'), i.email, i.timeout)",
        returned("(None, 'q@r.s', 5)"),
    ),
    (
        "keyword-equal-but-not-identical",
        "(validate(**{''.join(['ema', 'il']): 'a@b.c', 'timeout': 3}), seen)",
        BOUND_VALID,
    ),
    # keyword names that are str subclass instances compare with their own equality
    (
        "subclass-keyword-equal",
        "(validate(**{StrSubclass('email'): 'a@b.c', StrSubclass('timeout'): 3}), seen)",
        BOUND_VALID,
    ),
    ("subclass-keyword-own-equality", "(validate(**{Alias('zzz'): 'a@b.c', 'timeout': 3}), seen)", BOUND_VALID),
    (
        "subclass-keyword-repeats-positional",
        "validate('a@b.c', **{Alias('timeout'): 3})",
        type_error("validate() got multiple values for keyword argument 'timeout'", (VALIDATE, 45)),
    ),
    (
        "subclass-keyword-unexpected",
        "validate('a@b.c', **{StrSubclass('foo'): 3})",
        type_error("validate() got an unexpected keyword argument 'foo'", (VALIDATE, 45)),
    ),
    (
        "subclass-keyword-equality-raises",
        "validate('a@b.c', **{RaisingEq('timeout'): 3})",
        raised("CompareError", "cannot compare 'timeout'", (VALIDATE, 45)),
    ),
    (
        "subclass-keyword-equality-raises-in-getter",
        "email_get(**{RaisingEq('self'): new()})",
        raised("CompareError", "cannot compare 'self'", (EMAIL, 34)),
    ),
    # names tuples of a raw vector call
    (
        "vectorcall-names-not-strings",
        "vectorcall(validate, ('a@b.c', 3), (5,))",
        type_error("validate() keywords must be strings", (VALIDATE, 45)),
    ),
    ("vectorcall-empty-names", "vectorcall(email_get, (new(),), ())", returned("'a@b.c'")),
    (
        "vectorcall-count-before-names",
        "vectorcall(email_get, (new(), 1, 2), (5,))",
        count("email", "exactly", 1, 2, EMAIL, 34),
    ),
    ("vectorcall-keywords", "(vectorcall(validate, ('a@b.c', 3), ('timeout',)), seen)", BOUND_VALID),
    # the generic call slot
    ("generic-positional", "call(email_get, new())", returned("'a@b.c'")),
    ("generic-keyword", "call(email_get, self=new())", returned("'a@b.c'")),
    ("generic-empty-dict", "call(email_get, **{})", count("email", "exactly", 1, 0, EMAIL, 34)),
    ("generic-keywords-bind", "(call(validate, email='a@b.c', timeout=3), seen)", BOUND_VALID),
    ("generic-mixed", "(call(validate, 'a@b.c', timeout=3), seen)", BOUND_VALID),
    (
        "generic-multiple-values",
        "call(email_get, new(), self=new())",
        type_error("email() got multiple values for keyword argument 'self'", (EMAIL, 34)),
    ),
    (
        "generic-unexpected",
        "call(validate, 'a@b.c', foo=1)",
        type_error("validate() got an unexpected keyword argument 'foo'", (VALIDATE, 45)),
    ),
    ("generic-non-str-key", "call(validate, 'a@b.c', **{1: 2})", type_error("keywords must be strings")),
    (
        "generic-non-str-key-after-str-key",
        "call(validate, **{'email': 'a@b.c', 1: 2})",
        type_error("keywords must be strings"),
    ),
    (
        "generic-non-str-key-does-not-call",
        "try:\n    call(validate, 'a@b.c', **{'timeout': 1, 2: 3})\nexcept TypeError:\n    pass\nseen",
        returned("[]"),
    ),
    ("generic-subclass-key", "(call(validate, **{StrSubclass('email'): 'a@b.c', 'timeout': 3}), seen)", BOUND_VALID),
    (
        "generic-subclass-key-raises",
        "call(validate, 'a@b.c', **{RaisingEq('timeout'): 3})",
        raised("CompareError", "cannot compare 'timeout'", (VALIDATE, 45)),
    ),
    ("method-wrapper-call", "i = new(); (init.__call__(i, 'q@r.s'), i.email)", returned("(None, 'q@r.s')")),
]

RULE_CASES = [
    # the int parameter is converted before any str parameter is checked
    ("int-before-str-validate", "validate(5, 'x')", wrong_type("timeout", "int", "str", (VALIDATE, 49))),
    ("int-before-str-constructor", "init(new(), 5, None)", wrong_type("timeout", "int", "NoneType", (INIT, 27))),
    (
        "int-before-str-subclass",
        "init(new(), StrSubclass('a@b.c'), 'x')",
        wrong_type("timeout", "int", "str", (INIT, 27)),
    ),
    # exact-str rule
    ("validate-none", "validate(None)", wrong_type("email", "str", "NoneType")),
    ("validate-int", "validate(5)", wrong_type("email", "str", "int")),
    ("validate-bytes", "validate(b'a@b.c')", wrong_type("email", "str", "bytes")),
    ("validate-type-name-of-builtin-class", "validate(Decimal(1))", wrong_type("email", "str", "decimal.Decimal")),
    (
        "validate-subclass",
        "validate(StrSubclass('a@b.c'))",
        wrong_type("email", "str", "StrSubclass", notes=[SUBCLASS_NOTE]),
    ),
    ("validate-rejected-body-not-run", "try:\n    validate(None)\nexcept TypeError:\n    pass\nseen", returned("[]")),
    ("setter-none", "email_set(new(), None)", wrong_type("email", "str", "NoneType")),
    (
        "setter-subclass",
        "email_set(new(), StrSubclass('x@y.z'))",
        wrong_type("email", "str", "StrSubclass", notes=[SUBCLASS_NOTE]),
    ),
    (
        "property-subclass",
        "i = new(); i.email = StrSubclass('x@y.z')",
        wrong_type("email", "str", "StrSubclass", notes=[SUBCLASS_NOTE]),
    ),
    (
        "setter-rejected-keeps-value",
        "i = new()\ntry:\n    email_set(i, None)\nexcept TypeError:\n    pass\ni.email",
        returned("'a@b.c'"),
    ),
    # str-or-None rule of the constructor: None passes on to the email setter
    (
        "constructor-subclass",
        "init(new(), StrSubclass('x@y.z'))",
        wrong_type("email", "str", "StrSubclass", notes=[SUBCLASS_NOTE]),
    ),
    ("constructor-int", "init(new(), 5)", wrong_type("email", "str", "int")),
    ("constructor-none-reaches-setter", "init(new(), None)", wrong_type("email", "str", "NoneType", (INIT, 29))),
    # getter result rule
    (
        "getter-result-int",
        "i = new(); i._EmailAddress__email = 5; email_get(i)",
        type_error("Expected str, got int", (EMAIL, 36)),
    ),
    (
        "getter-result-subclass",
        "i = new(); i._EmailAddress__email = StrSubclass('x'); email_get(i)",
        type_error("Expected str, got StrSubclass", (EMAIL, 36)),
    ),
    ("getter-result-none", "i = new(); i._EmailAddress__email = None; email_get(i)", returned("None")),
]


def interpreter_error(action):
    try:
        action()
    except Exception as exc:
        return type(exc).__name__, str(exc)
    raise AssertionError("no error")


COMPLEX_ERROR = interpreter_error(lambda: int(1 + 2j))
FLOAT_ONLY_ERROR = interpreter_error(lambda: int(FloatOnly()))

# method: (how the converted value is observed, parameter name, trace member, trace line)
INT_METHODS = {
    "constructor": ("i = new(); init(i, 'a@b.c', {value}); t = i.timeout", "timeout", INIT, 27),
    "validate": ("validate('a@b.c', {value}); t = seen[-1][1]['timeout']", "timeout", VALIDATE, 49),
    "timeout-setter": ("i = new(); timeout_set(i, {value}); t = i.timeout", "value", TIMEOUT, 89),
}

# value source: converted value, or (exception type, message or a parameter-rule type name)
INT_VALUES = [
    ("7", 7),
    ("2.9", 2),
    ("-2.9", -2),
    ("True", 1),
    ("False", 0),
    ("IndexOnly(7)", 7),
    ("IntSub(5)", 5),
    ("Fraction(7, 2)", 3),
    ("Decimal('-4.5')", -4),
    ("0", 0),
    ("-3", -3),
    ("'15'", ("rule", "str")),
    ("None", ("rule", "NoneType")),
    ("b'1'", ("rule", "bytes")),
    ("[]", ("rule", "list")),
    ("object()", ("rule", "object")),
    ("1 + 2j", COMPLEX_ERROR),
    ("FloatOnly()", FLOAT_ONLY_ERROR),
    ("float('nan')", ("ValueError", "cannot convert float NaN to integer")),
    ("float('inf')", ("OverflowError", "cannot convert float infinity to integer")),
    ("IntRaises()", ("ArithmeticError", "no int")),
]

INT_CASES = []
for _method, (_observe, _parameter, _member, _line) in INT_METHODS.items():
    for _value, _result in INT_VALUES:
        _source = _observe.format(value=_value) + "\n(type(t).__name__, t)"
        if isinstance(_result, int):
            _expected = returned(repr(("int", _result)))
        elif _result[0] == "rule":
            _expected = wrong_type(_parameter, "int", _result[1], (_member, _line))
        else:
            _expected = raised(_result[0], _result[1], (_member, _line))
        INT_CASES.append((f"{_method}:{_value}", _source, _expected))
    INT_CASES.append(
        (
            f"{_method}:exact-int-unchanged",
            "big = 10 ** 40\n" + _observe.format(value="big") + "\nt is big",
            returned("True"),
        )
    )


CASES = BINDING_CASES + RULE_CASES + INT_CASES


@pytest.fixture(scope="module")
def outcomes():
    return run_cases(SETUP, {case_id: source for case_id, source, _ in CASES})


@pytest.mark.parametrize("case_id, source, expected", CASES, ids=[c[0] for c in CASES])
def test_call(outcomes, case_id, source, expected):
    assert outcomes[case_id] == expected
