"""EmailAddress.validate and is_valid: outcomes of the dependency call, the raise rule,
the reason text, the handled exception, the unpacking rule of is_valid and the trace
entries, in process with ``validate_email`` and the module's other names rebound in the
module namespace (and restored after each test), and with the real ``email_validator``
in its test mode (tests/scenarios/real_dependency.py: its network guard is an audit
hook, which a process cannot remove again)."""

import builtins
import sys
import traceback

import pytest

from support import MODULE_SOURCE_PATH, outcome, raised, returned, run_scenario_report, trace_name
from tolvane import email_address as mod
from tolvane.email_address import EmailAddress

VALIDATE, IS_VALID = "validate", "is_valid"
INVALID = (False, "Email is not valid")
validate = EmailAddress.validate


class Dependency:
    """A stand-in for ``validate_email``: records each call, then raises ``error`` when set
    or returns ``result``; ``events`` receives "validate_email" at each call."""

    def __init__(self):
        self.calls = []
        self.events = []
        self.result = None
        self.error = None

    def accept(self):
        self.result = mod.ValidatedEmail()

    def __call__(self, email, *args, **kwargs):
        self.calls.append((email, args, kwargs))
        self.events.append("validate_email")
        if self.error is not None:
            raise self.error
        return self.result


@pytest.fixture
def dependency(monkeypatch):
    """The stand-in bound as the module's ``validate_email``.  Tests rebind the module's
    other names through ``monkeypatch`` too, so every name is restored afterwards."""
    stand_in = Dependency()
    monkeypatch.setattr(mod, "validate_email", stand_in)
    return stand_in


def reason(text):
    return returned(repr((False, text)))


def interpreter_message(action):
    try:
        action()
    except Exception as exc:
        return str(exc)
    raise AssertionError("no error")


def empty_slot_message(slot):
    reference = type("EmailAddress", (), {"__module__": "tolvane.email_address", "__slots__": (slot,)})
    return interpreter_message(lambda: getattr(reference(), "_EmailAddress" + slot))


class Fmt(Exception):
    """Formats differently from its str conversion."""

    def __format__(self, spec):
        return "formatted."

    def __str__(self):
        return "plain"


class NoStr(Exception):
    def __str__(self):
        raise LookupError("no str")


class IntStr(Exception):
    def __str__(self):
        return 5


class IntFormat(Exception):
    def __format__(self, spec):
        return 5


class Custom(BaseException):
    pass


class NoArg(Exception):
    def __str__(self):
        return "made without arguments."


class Weird(Exception):
    def __new__(cls, *args):
        return 42


class Always(type):
    def __instancecheck__(cls, obj):
        return True


class Never(type):
    def __instancecheck__(cls, obj):
        raise ValueError("instance check failed.")


class Interrupting(type):
    def __instancecheck__(cls, obj):
        raise KeyboardInterrupt


def subclass_returning(make_status):
    """A subclass of EmailAddress whose validate returns ``make_status()`` and records the
    arguments of each call in the class's ``calls``."""

    class Sub(EmailAddress):
        __slots__ = ()
        calls = []

        @staticmethod
        def validate(*args, **kwargs):
            Sub.calls.append((args, list(kwargs.items())))
            return make_status()

    return Sub


def new(email="a@b.c", timeout=3):
    return EmailAddress(email, timeout)


def empty():
    return EmailAddress.__new__(EmailAddress)


# --- validate: the call of the dependency and what it returns


@pytest.mark.parametrize(
    "make_result, expected",
    [
        (lambda: mod.ValidatedEmail(), (True, "Valid")),
        (lambda: None, INVALID),
        (lambda: "a@b.c", INVALID),
    ],
    ids=["validated-email", "none", "str-is-not-validated"],
)
def test_result_of_the_dependency(dependency, make_result, expected):
    dependency.result = make_result()
    assert validate("a@b.c") == expected


def test_valid_text_is_one_object(dependency):
    dependency.accept()
    first, second = validate("a@b.c"), validate("x@y.z")
    assert first[1] is second[1]
    assert first is not second
    assert type(first) is tuple


def test_call_of_the_dependency(dependency):
    dependency.accept()
    email = "".join(["a@", "b.c"])
    validate(email, 5)
    [(passed, args, kwargs)] = dependency.calls
    assert passed is email
    assert args == ()
    assert list(kwargs.items()) == [("check_deliverability", True), ("timeout", 5)]
    assert kwargs["check_deliverability"] is True


def test_default_timeout(dependency):
    validate("a@b.c")
    assert dependency.calls[0][2]["timeout"] == 2


def test_timeout_not_range_checked(dependency):
    validate("a@b.c", 0)
    validate("a@b.c", -5)
    assert [kwargs["timeout"] for _, _, kwargs in dependency.calls] == [0, -5]


# --- validate: the reason text of an exception


@pytest.mark.parametrize(
    "error, text",
    [
        (mod.EmailNotValidError("The address is bad."), "The address is bad"),
        (ValueError("bad"), "bad"),
        (ValueError("bad..."), "bad"),
        (ValueError("a.b.c"), "a.b.c"),
        (ValueError("end. "), "end. "),
        (ValueError(), ""),
        (ValueError("..."), ""),
        (Fmt(), "formatted"),
    ],
    ids=[
        "dependency-error-class",
        "any-exception",
        "ellipsis-stripped",
        "inner-stops-kept",
        "stop-then-space-kept",
        "empty-text",
        "only-stops",
        "formatted-not-str-converted",
    ],
)
def test_reason_text(dependency, error, text):
    dependency.error = error
    assert outcome(lambda: validate("a@b.c")) == reason(text)


def test_reason_text_stripped_by_its_own_rstrip(dependency):
    stripped_with = []

    class Text(str):
        def rstrip(self, *args):
            stripped_with.append(args)
            return "stripped"

    class TextFmt(Exception):
        def __format__(self, spec):
            return Text("text..")

    dependency.error = TextFmt()
    assert validate("a@b.c") == (False, "stripped")
    assert stripped_with == [(".",)]


def test_exception_handled_while_formatting(dependency):
    handled_during_format = []

    class Probe(Exception):
        def __str__(self):
            handled_during_format.append(sys.exception() is self)
            return "probe."

    dependency.error = Probe()
    assert validate("a@b.c") == (False, "probe")
    assert handled_during_format == [True]


# Failures of the reason text propagate, traced at its line.
@pytest.mark.parametrize(
    "error, expected",
    [
        (NoStr(), raised("LookupError", "no str", (VALIDATE, 79))),
        (IntStr(), raised("TypeError", "__str__ returned non-string (type int)", (VALIDATE, 79))),
        (IntFormat(), raised("TypeError", "__format__ must return a str, not int", (VALIDATE, 79))),
    ],
    ids=["str-raises", "str-not-a-str", "format-not-a-str"],
)
def test_reason_text_fails(dependency, error, expected):
    dependency.error = error
    assert outcome(lambda: validate("a@b.c")) == expected


def test_reason_text_failure_has_the_caught_exception_as_context(dependency):
    caught = dependency.error = NoStr()
    with pytest.raises(LookupError) as info:
        validate("a@b.c")
    assert info.value.__context__ is caught
    assert sys.exception() is None


# Exceptions outside Exception pass through, traced at the call of the dependency.
@pytest.mark.parametrize(
    "error, expected",
    [
        (KeyboardInterrupt(), raised("KeyboardInterrupt", "", (VALIDATE, 65))),
        (SystemExit(3), raised("SystemExit", "3", (VALIDATE, 65))),
        (GeneratorExit(), raised("GeneratorExit", "", (VALIDATE, 65))),
        (Custom("c"), raised("Custom", "c", (VALIDATE, 65))),
    ],
    ids=["keyboard-interrupt", "system-exit", "generator-exit", "base-exception-subclass"],
)
def test_base_exceptions_pass_through(dependency, error, expected):
    dependency.error = error
    assert outcome(lambda: validate("a@b.c")) == expected


# --- validate: the module's names are looked up at each call

# The dependency returns 5 here, which is no ValidatedEmail.
MODULE_NAME_CASES = [
    (
        "instance-check-interrupted",
        "ValidatedEmail",
        Interrupting("V", (), {}),
        raised("KeyboardInterrupt", "", (VALIDATE, 71)),
    ),
    (
        "exception-class-interrupts",
        "EmailNotValidError",
        KeyboardInterrupt,
        raised("KeyboardInterrupt", "Email is not valid", (VALIDATE, 72)),
    ),
    (
        "exception-class-returns-interrupt-class",
        "EmailNotValidError",
        lambda text: KeyboardInterrupt,
        raised("KeyboardInterrupt", "", (VALIDATE, 72)),
    ),
    ("validated-email-tuple", "ValidatedEmail", (str, int), returned("(True, 'Valid')")),
    ("validated-email-metaclass-check", "ValidatedEmail", Always("V", (), {}), returned("(True, 'Valid')")),
    ("validated-email-check-raises", "ValidatedEmail", Never("V", (), {}), reason("instance check failed")),
    (
        "validated-email-not-a-class",
        "ValidatedEmail",
        5,
        reason(interpreter_message(lambda: isinstance(None, 5)).rstrip(".")),
    ),
    ("exception-class-call-fails", "EmailNotValidError", lambda text: 1 / 0, reason("division by zero")),
    (
        "raise-of-a-string",
        "EmailNotValidError",
        lambda text: "text",
        reason("raise: exception class must be a subclass of BaseException"),
    ),
    (
        "raise-of-a-class-making-no-instance",
        "EmailNotValidError",
        lambda text: Weird,
        reason(f"calling {Weird!r} should have returned an instance of BaseException, not <class 'int'>"),
    ),
]


@pytest.mark.parametrize(
    "name, value, expected", [case[1:] for case in MODULE_NAME_CASES], ids=[case[0] for case in MODULE_NAME_CASES]
)
def test_module_name_rebound(dependency, monkeypatch, name, value, expected):
    dependency.result = 5
    monkeypatch.setattr(mod, name, value)
    assert outcome(lambda: validate("a@b.c")) == expected


@pytest.mark.parametrize("name", ["validate_email", "ValidatedEmail", "EmailNotValidError"])
def test_module_name_deleted(dependency, monkeypatch, name):
    monkeypatch.delattr(mod, name)
    assert outcome(lambda: validate("a@b.c")) == reason(f"name {name!r} is not defined")


def test_validate_email_from_builtins(dependency, monkeypatch):
    dependency.accept()
    monkeypatch.delattr(mod, "validate_email")
    monkeypatch.setattr(builtins, "validate_email", dependency, raising=False)
    assert validate("a@b.c") == (True, "Valid")
    assert len(dependency.calls) == 1


def test_validate_email_rebound_per_call(dependency, monkeypatch):
    monkeypatch.setattr(mod, "validate_email", lambda email, **kwargs: mod.ValidatedEmail())
    first = validate("a@b.c")
    monkeypatch.setattr(mod, "validate_email", dependency)
    assert (first, validate("a@b.c")) == ((True, "Valid"), INVALID)


def test_exception_class_called_with_the_text(dependency, monkeypatch):
    args = []
    monkeypatch.setattr(mod, "EmailNotValidError", lambda *a: args.append(a) or ValueError("made."))
    assert validate("a@b.c") == (False, "made")
    assert args == [("Email is not valid",)]


def test_raise_of_a_class_makes_an_instance_without_arguments(dependency, monkeypatch):
    init_args = []

    class Recorded(NoArg):
        def __init__(self, *args):
            init_args.append(args)
            super().__init__(*args)

    monkeypatch.setattr(mod, "EmailNotValidError", lambda text: Recorded)
    assert validate("a@b.c") == (False, "made without arguments")
    assert init_args == [()]


# --- validate: the caller's handled exception is untouched, whatever the outcome


@pytest.mark.parametrize(
    "result, error, expected",
    [
        (True, None, returned("(True, 'Valid')")),
        (None, ValueError("no."), reason("no")),
        (None, None, returned(repr(INVALID))),
        (None, KeyboardInterrupt(), raised("KeyboardInterrupt", "", (VALIDATE, 65))),
        (None, NoStr(), raised("LookupError", "no str", (VALIDATE, 79))),
    ],
    ids=["success", "failure", "invalid", "interrupt", "format-failure"],
)
def test_handled_exception_kept(dependency, result, error, expected):
    if result:
        dependency.accept()
    dependency.error = error
    try:
        raise KeyError("outer")
    except KeyError as outer:
        assert outcome(lambda: validate("a@b.c")) == expected
        assert sys.exception() is outer


def test_nothing_handled_afterwards(dependency):
    dependency.error = ValueError("x")
    validate("a@b.c")
    assert sys.exception() is None


# --- is_valid


@pytest.mark.parametrize(
    "accept, error, expected",
    [(True, None, True), (False, None, False), (False, ValueError("x"), False)],
    ids=["accepted", "rejected", "rejected-by-exception"],
)
def test_is_valid(dependency, accept, error, expected):
    if accept:
        dependency.accept()
    dependency.error = error
    assert new().is_valid is expected


def test_is_valid_hands_on_the_slot_values(dependency):
    email, timeout = "".join(["a@", "b.c"]), 10**30
    assert new(email, timeout).is_valid is False
    [(passed, _, kwargs)] = dependency.calls
    assert passed is email
    assert kwargs["timeout"] is timeout


def test_is_valid_reads_both_slots_first(dependency):
    events = dependency.events

    class Hooked(EmailAddress):
        __slots__ = ()

        def __getattribute__(self, name):
            if name.startswith("_EmailAddress__"):
                events.append(name)
            return super().__getattribute__(name)

    instance = Hooked("a@b.c", 3)
    events.clear()
    assert instance.is_valid is False
    assert events == ["_EmailAddress__email", "_EmailAddress__timeout", "validate_email"]


def set_slots(**values):
    def make():
        instance = empty()
        for name, value in values.items():
            setattr(instance, "_EmailAddress__" + name, value)
        return instance

    return make


@pytest.mark.parametrize(
    "make, expected",
    [
        (
            set_slots(email=None, timeout=3),
            raised("TypeError", "Argument 'email' has incorrect type (expected str, got NoneType)", (IS_VALID, 100)),
        ),
        (
            set_slots(email="a@b.c", timeout="x"),
            raised(
                "TypeError",
                "Argument 'timeout' has incorrect type (expected int, got str)",
                (IS_VALID, 100),
                (VALIDATE, 49),
            ),
        ),
        (set_slots(), raised("AttributeError", empty_slot_message("__email"), (IS_VALID, 100))),
        (set_slots(email="a@b.c"), raised("AttributeError", empty_slot_message("__timeout"), (IS_VALID, 100))),
    ],
    ids=["email-slot-none", "timeout-slot-str", "email-slot-empty", "timeout-slot-empty"],
)
def test_is_valid_slot_values(dependency, make, expected):
    instance = make()
    assert outcome(lambda: instance.is_valid) == expected


def test_is_valid_empty_slot_calls_nothing(dependency):
    with pytest.raises(AttributeError):
        _ = empty().is_valid
    assert dependency.calls == []


@pytest.mark.parametrize(
    "error, expected",
    [
        (KeyboardInterrupt(), raised("KeyboardInterrupt", "", (IS_VALID, 100), (VALIDATE, 65))),
        (NoStr(), raised("LookupError", "no str", (IS_VALID, 100), (VALIDATE, 79))),
    ],
    ids=["interrupt", "format-failure"],
)
def test_is_valid_passes_validate_failures(dependency, error, expected):
    dependency.error = error
    assert outcome(lambda: new().is_valid) == expected


def test_is_valid_ignores_a_subclass_override(dependency):
    dependency.accept()
    assert subclass_returning(lambda: ("sub", "x"))("a@b.c").is_valid is True


def test_is_valid_asks_the_class_bound_to_the_module_name(dependency, monkeypatch):
    marker = object()
    monkeypatch.setattr(mod, "EmailAddress", subclass_returning(lambda: (marker, "x")))
    assert new().is_valid is marker


def test_is_valid_calls_validate_with_keywords_only(dependency, monkeypatch):
    sub = subclass_returning(lambda: ("first", "x"))
    monkeypatch.setattr(mod, "EmailAddress", sub)
    assert new().is_valid == "first"
    assert sub.calls == [((), [("email", "a@b.c"), ("timeout", 3)])]


def test_is_valid_module_name_deleted(dependency, monkeypatch):
    monkeypatch.delattr(mod, "EmailAddress")
    assert outcome(lambda: new().is_valid) == raised("NameError", "name 'EmailAddress' is not defined", (IS_VALID, 100))


# --- is_valid: the status unpacked from what validate returns


def items(produced, *values):
    for value in values:
        produced.append(value)
        yield value


def failing_at(position):
    """A generator whose item at ``position`` (from 1) raises instead of being produced."""
    yield from range(1, position)
    raise LookupError(f"item {position}")


class Tuple(tuple):
    def __iter__(self):
        return iter(("it", "er"))


class List(list):
    def __iter__(self):
        return iter((1, 2, 3))


def too_many():
    return raised("ValueError", "too many values to unpack (expected 2)", (IS_VALID, 100))


def too_few(count):
    return raised("ValueError", f"need more than {count} value{'' if count == 1 else 's'} to unpack", (IS_VALID, 100))


UNPACK_CASES = [
    ("pair", lambda: ("first", "x"), returned("'first'")),
    ("two-item-list", lambda: ["first", "x"], returned("'first'")),
    ("generator-of-two", lambda: items([], "first", "x"), returned("'first'")),
    ("three-tuple", lambda: (1, 2, 3), too_many()),
    ("three-item-list", lambda: [1, 2, 3], too_many()),
    ("empty-tuple", lambda: (), too_few(0)),
    ("one-tuple", lambda: (1,), too_few(1)),
    ("empty-list", lambda: [], too_few(0)),
    ("generator-of-three", lambda: items([], 1, 2, 3), too_many()),
    ("generator-of-one", lambda: items([], 1), too_few(1)),
    ("generator-of-none", lambda: items([]), too_few(0)),
    *[
        (
            f"iterator-fails-at-item-{position}",
            lambda position=position: failing_at(position),
            raised("LookupError", f"item {position}", (IS_VALID, 100)),
        )
        for position in (1, 2, 3)
    ],
    ("tuple-subclass-iterated", lambda: Tuple((1, 2, 3)), returned("'it'")),
    ("list-subclass-iterated", lambda: List([1, 2]), too_many()),
    ("not-iterable", lambda: 5, raised("TypeError", "'int' object is not iterable", (IS_VALID, 100))),
]


@pytest.mark.parametrize(
    "make_status, expected", [case[1:] for case in UNPACK_CASES], ids=[case[0] for case in UNPACK_CASES]
)
def test_is_valid_unpacking(monkeypatch, make_status, expected):
    monkeypatch.setattr(mod, "EmailAddress", subclass_returning(make_status))
    assert outcome(lambda: new().is_valid) == expected
    assert sys.exception() is None


def test_is_valid_asks_a_generator_three_times(monkeypatch):
    produced = []
    monkeypatch.setattr(mod, "EmailAddress", subclass_returning(lambda: items(produced, 1, 2, 3, 4)))
    with pytest.raises(ValueError):
        _ = new().is_valid
    assert produced == [1, 2, 3]


# --- the traceback of an interrupt raised inside the dependency


def test_interrupt_traceback_reads_caller_is_valid_validate_dependency(monkeypatch):
    def validate_email(email, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(mod, "validate_email", validate_email)
    instance = new()
    with pytest.raises(KeyboardInterrupt) as info:
        _ = instance.is_valid
    # The shipped logger's wrapper sits between is_valid and validate; its frame is not ours.
    logger_file = sys.modules["logger"].__file__
    frames = [frame for frame in traceback.extract_tb(info.tb) if frame.filename != logger_file]
    assert [(frame.filename, frame.name) for frame in frames] == [
        (__file__, "test_interrupt_traceback_reads_caller_is_valid_validate_dependency"),
        (MODULE_SOURCE_PATH, trace_name("is_valid")),
        (MODULE_SOURCE_PATH, trace_name("validate")),
        (__file__, "validate_email"),
    ]
    assert [frames[0].line, frames[3].line] == ["_ = instance.is_valid", "raise KeyboardInterrupt"]
    assert [frames[1].lineno, frames[2].lineno] == [100, 65]
    printed = "".join(traceback.format_exception(info.value))
    assert f'File "{MODULE_SOURCE_PATH}", line 100, in {trace_name("is_valid")}' in printed
    assert f'File "{MODULE_SOURCE_PATH}", line 65, in {trace_name("validate")}' in printed
    assert printed.rstrip().endswith("KeyboardInterrupt")


# --- the real dependency


@pytest.fixture(scope="module")
def real_results():
    return run_scenario_report("real_dependency.py")


def test_real_dependency_uses_no_network(real_results):
    assert real_results["same function"] is True
    assert real_results["traffic"] == []
    assert real_results["is_valid"] == (True, False)


@pytest.mark.parametrize(
    "address, valid",
    [
        ("jane.doe@example.com", True),
        ("jane@test", True),
        ("x@sub.example.org", True),
        ("jane.doe@example", False),
        ("no-at-sign", False),
        ("", False),
        ("a@b@example.com", False),
        ("x@localhost", False),
        ("jane doe@example.com", False),
        (".jane@example.com", False),
        ("x@" + "a" * 64 + ".com", False),
    ],
)
def test_real_dependency_verdicts(real_results, address, valid):
    result, reference = real_results["results"][address]
    if valid:
        assert (result, reference) == ((True, "Valid"), "Valid")
    else:
        assert reference.endswith(".") and reference != "Valid"
        assert result == (False, reference.rstrip("."))
