"""EmailAddress.validate and is_valid: outcomes of the dependency call, the raise rule,
the reason text, the handled exception, the unpacking rule of is_valid and the trace
entries, with ``validate_email`` rebound in the module namespace, and with the real
``email_validator`` in its test mode."""

import re

import pytest

from support import (
    IDENTITY_LOGGER,
    MODULE_SOURCE_PATH,
    OVERRIDE_LOGGER,
    raised,
    returned,
    run_cases,
    run_python,
    run_python_report,
    trace_name,
)

SETUP = '''
import builtins, sys
from tolvane.email_address import EmailAddress
mod = sys.modules["tolvane.email_address"]
NAMES = ("validate_email", "ValidatedEmail", "EmailNotValidError", "EmailAddress")
ORIGINAL = {name: getattr(mod, name) for name in NAMES}
seen = []
events = []
behaviour = {}

def fake(email, *args, **kwargs):
    seen.append((email, args, kwargs))
    events.append("validate_email")
    if "raise" in behaviour:
        raise behaviour["raise"]
    return behaviour.get("result")

def accept():
    behaviour["result"] = mod.ValidatedEmail()

def fail(exc):
    behaviour["raise"] = exc

def reset():
    for name, value in ORIGINAL.items():
        setattr(mod, name, value)
    mod.validate_email = fake
    builtins.__dict__.pop("validate_email", None)
    behaviour.clear()
    seen.clear()
    events.clear()

def new(email="a@b.c", timeout=3):
    return EmailAddress(email, timeout)

def empty():
    return EmailAddress.__new__(EmailAddress)

validate = EmailAddress.validate

class Fmt(Exception):
    """Formats differently from its str conversion."""
    def __format__(self, spec):
        return "formatted."
    def __str__(self):
        return "plain"

stripped_with = []

class Text(str):
    def rstrip(self, *args):
        stripped_with.append(args)
        return "stripped"

class TextFmt(Exception):
    def __format__(self, spec):
        return Text("text..")

class NoStr(Exception):
    def __str__(self):
        raise LookupError("no str")

class IntStr(Exception):
    def __str__(self):
        return 5

class IntFormat(Exception):
    def __format__(self, spec):
        return 5

handled_during_format = []

class Probe(Exception):
    def __str__(self):
        handled_during_format.append(sys.exception() is self)
        return "probe."

class Custom(BaseException):
    pass

class NoArg(Exception):
    init_args = []
    def __init__(self, *args):
        NoArg.init_args.append(args)
        super().__init__(*args)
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

class Hooked(EmailAddress):
    __slots__ = ()
    def __getattribute__(self, name):
        if name.startswith("_EmailAddress__"):
            events.append(name)
        return super().__getattribute__(name)
'''

VALIDATE, IS_VALID = "validate", "is_valid"
INVALID = returned("(False, 'Email is not valid')")


def interpreter_message(action):
    try:
        action()
    except Exception as exc:
        return str(exc)
    raise AssertionError("no error")


def empty_slot_message(slot):
    reference = type("EmailAddress", (), {"__module__": "tolvane.email_address", "__slots__": (slot,)})
    return interpreter_message(lambda: getattr(reference(), "_EmailAddress" + slot))


def reason(text):
    return returned(repr((False, text)))


VALIDATE_CASES = [
    ("accepted", "accept(); validate('a@b.c')", returned("(True, 'Valid')")),
    (
        "valid-text-is-one-object",
        "accept(); a = validate('a@b.c'); b = validate('x@y.z'); (a[1] is b[1], a is not b, type(a) is tuple)",
        returned("(True, True, True)"),
    ),
    (
        "call-of-the-dependency",
        "accept(); e = ''.join(['a@', 'b.c']); validate(e, 5)\n"
        "email, args, kwargs = seen[0]\n"
        "(email is e, args, list(kwargs.items()), kwargs['check_deliverability'] is True)",
        returned("(True, (), [('check_deliverability', True), ('timeout', 5)], True)"),
    ),
    ("default-timeout", "validate('a@b.c'); seen[0][2]['timeout']", returned("2")),
    ("not-a-validated-email", "validate('a@b.c')", INVALID),
    ("str-result-is-not-validated", "behaviour['result'] = 'a@b.c'; validate('a@b.c')", INVALID),
    (
        "dependency-error-class",
        "fail(mod.EmailNotValidError('The address is bad.')); validate('a@b.c')",
        reason("The address is bad"),
    ),
    ("any-exception", "fail(ValueError('bad')); validate('a@b.c')", reason("bad")),
    ("ellipsis-stripped", "fail(ValueError('bad...')); validate('a@b.c')", reason("bad")),
    ("inner-stops-kept", "fail(ValueError('a.b.c')); validate('a@b.c')", reason("a.b.c")),
    ("stop-then-space-kept", "fail(ValueError('end. ')); validate('a@b.c')", reason("end. ")),
    ("empty-text", "fail(ValueError()); validate('a@b.c')", reason("")),
    ("only-stops", "fail(ValueError('...')); validate('a@b.c')", reason("")),
    ("formatted-not-str-converted", "fail(Fmt()); validate('a@b.c')", reason("formatted")),
    (
        "rstrip-method-of-the-text",
        "fail(TextFmt()); (validate('a@b.c'), stripped_with)",
        returned("((False, 'stripped'), [('.',)])"),
    ),
    (
        "exception-handled-while-formatting",
        "fail(Probe()); (validate('a@b.c'), handled_during_format)",
        returned("((False, 'probe'), [True])"),
    ),
    # failures of the reason text propagate, traced at its line, with the caught exception as context
    ("str-raises", "fail(NoStr()); validate('a@b.c')", raised("LookupError", "no str", (VALIDATE, 79))),
    (
        "str-raises-context",
        "caught = NoStr(); fail(caught)\ntry:\n    validate('a@b.c')\nexcept LookupError as e:\n"
        "    ctx = e.__context__ is caught\n(ctx, sys.exception())",
        returned("(True, None)"),
    ),
    (
        "str-not-a-str",
        "fail(IntStr()); validate('a@b.c')",
        raised("TypeError", "__str__ returned non-string (type int)", (VALIDATE, 79)),
    ),
    (
        "format-not-a-str",
        "fail(IntFormat()); validate('a@b.c')",
        raised("TypeError", "__format__ must return a str, not int", (VALIDATE, 79)),
    ),
    # exceptions outside Exception pass through, traced at the failing step
    (
        "keyboard-interrupt",
        "fail(KeyboardInterrupt()); validate('a@b.c')",
        raised("KeyboardInterrupt", "", (VALIDATE, 65)),
    ),
    ("system-exit", "fail(SystemExit(3)); validate('a@b.c')", raised("SystemExit", "3", (VALIDATE, 65))),
    ("generator-exit", "fail(GeneratorExit()); validate('a@b.c')", raised("GeneratorExit", "", (VALIDATE, 65))),
    ("base-exception-subclass", "fail(Custom('c')); validate('a@b.c')", raised("Custom", "c", (VALIDATE, 65))),
    (
        "instance-check-interrupted",
        "mod.ValidatedEmail = Interrupting('V', (), {}); validate('a@b.c')",
        raised("KeyboardInterrupt", "", (VALIDATE, 71)),
    ),
    (
        "exception-class-interrupts",
        "mod.EmailNotValidError = KeyboardInterrupt; validate('a@b.c')",
        raised("KeyboardInterrupt", "Email is not valid", (VALIDATE, 72)),
    ),
    (
        "exception-class-returns-interrupt-class",
        "mod.EmailNotValidError = lambda text: KeyboardInterrupt; validate('a@b.c')",
        raised("KeyboardInterrupt", "", (VALIDATE, 72)),
    ),
    # late-bound names
    (
        "validate-email-deleted",
        "del mod.validate_email; validate('a@b.c')",
        reason("name 'validate_email' is not defined"),
    ),
    (
        "validate-email-from-builtins",
        "accept(); del mod.validate_email; builtins.validate_email = fake; validate('a@b.c')",
        returned("(True, 'Valid')"),
    ),
    (
        "validate-email-rebound-per-call",
        "mod.validate_email = lambda e, **k: mod.ValidatedEmail(); first = validate('a@b.c')\n"
        "mod.validate_email = fake\n(first, validate('a@b.c'))",
        returned("((True, 'Valid'), (False, 'Email is not valid'))"),
    ),
    (
        "validated-email-deleted",
        "del mod.ValidatedEmail; validate('a@b.c')",
        reason("name 'ValidatedEmail' is not defined"),
    ),
    (
        "validated-email-tuple",
        "behaviour['result'] = 5; mod.ValidatedEmail = (str, int); validate('a@b.c')",
        returned("(True, 'Valid')"),
    ),
    (
        "validated-email-metaclass-check",
        "mod.ValidatedEmail = Always('V', (), {}); validate('a@b.c')",
        returned("(True, 'Valid')"),
    ),
    (
        "validated-email-check-raises",
        "mod.ValidatedEmail = Never('V', (), {}); validate('a@b.c')",
        reason("instance check failed"),
    ),
    (
        "validated-email-not-a-class",
        "mod.ValidatedEmail = 5; validate('a@b.c')",
        reason(interpreter_message(lambda: isinstance(None, 5)).rstrip(".")),
    ),
    (
        "exception-class-deleted",
        "del mod.EmailNotValidError; validate('a@b.c')",
        reason("name 'EmailNotValidError' is not defined"),
    ),
    (
        "exception-class-called-with-the-text",
        "args = []\nmod.EmailNotValidError = lambda *a: args.append(a) or ValueError('made.')\n"
        "(validate('a@b.c'), args)",
        returned("((False, 'made'), [('Email is not valid',)])"),
    ),
    (
        "exception-class-call-fails",
        "mod.EmailNotValidError = lambda text: 1 / 0; validate('a@b.c')",
        reason("division by zero"),
    ),
    (
        "raise-of-a-string",
        "mod.EmailNotValidError = lambda text: 'text'; validate('a@b.c')",
        reason("raise: exception class must be a subclass of BaseException"),
    ),
    (
        "raise-of-a-class",
        "mod.EmailNotValidError = lambda text: NoArg; (validate('a@b.c'), NoArg.init_args)",
        returned("((False, 'made without arguments'), [()])"),
    ),
    (
        "raise-of-a-class-making-no-instance",
        "mod.EmailNotValidError = lambda text: Weird; validate('a@b.c')",
        reason("calling <class '__main__.Weird'> should have returned an instance of BaseException, not <class 'int'>"),
    ),
    # the caller's handled exception is untouched, whatever the outcome
    (
        "handled-kept-on-success",
        "accept()\ntry:\n    raise KeyError('outer')\nexcept KeyError as outer:\n    r = validate('a@b.c')\n"
        "    kept = sys.exception() is outer\n(r, kept)",
        returned("((True, 'Valid'), True)"),
    ),
    (
        "handled-kept-on-failure",
        "fail(ValueError('no.'))\ntry:\n    raise KeyError('outer')\nexcept KeyError as outer:\n"
        "    r = validate('a@b.c')\n    kept = sys.exception() is outer\n(r, kept)",
        returned("((False, 'no'), True)"),
    ),
    (
        "handled-kept-on-invalid",
        "try:\n    raise KeyError('outer')\nexcept KeyError as outer:\n    r = validate('a@b.c')\n"
        "    kept = sys.exception() is outer\n(r, kept)",
        returned("((False, 'Email is not valid'), True)"),
    ),
    (
        "handled-kept-on-interrupt",
        "fail(KeyboardInterrupt())\ntry:\n    raise KeyError('outer')\nexcept KeyError as outer:\n"
        "    try:\n        validate('a@b.c')\n    except KeyboardInterrupt:\n        pass\n"
        "    kept = sys.exception() is outer\nkept",
        returned("True"),
    ),
    (
        "handled-kept-on-format-failure",
        "fail(NoStr())\ntry:\n    raise KeyError('outer')\nexcept KeyError as outer:\n"
        "    try:\n        validate('a@b.c')\n    except LookupError:\n        pass\n"
        "    kept = sys.exception() is outer\nkept",
        returned("True"),
    ),
    ("nothing-handled-afterwards", "fail(ValueError('x')); validate('a@b.c'); sys.exception()", returned("None")),
    (
        "no-range-check",
        "validate('a@b.c', 0); validate('a@b.c', -5); [kw['timeout'] for _, _, kw in seen]",
        returned("[0, -5]"),
    ),
]

IS_VALID_CASES = [
    ("accepted", "accept(); new().is_valid", returned("True")),
    ("rejected", "new().is_valid", returned("False")),
    ("rejected-by-exception", "fail(ValueError('x')); new().is_valid", returned("False")),
    (
        "slot-values-handed-on",
        "e = ''.join(['a@', 'b.c']); t = 10 ** 30; new(e, t).is_valid\n(seen[0][0] is e, seen[0][2]['timeout'] is t)",
        returned("(True, True)"),
    ),
    (
        "reads-both-slots-first",
        "i = Hooked('a@b.c', 3); events.clear(); i.is_valid; events",
        returned("['_EmailAddress__email', '_EmailAddress__timeout', 'validate_email']"),
    ),
    (
        "email-slot-none",
        "i = new(); i._EmailAddress__email = None; i.is_valid",
        raised("TypeError", "Argument 'email' has incorrect type (expected str, got NoneType)", (IS_VALID, 100)),
    ),
    (
        "timeout-slot-str",
        "i = new(); i._EmailAddress__timeout = 'x'; i.is_valid",
        raised(
            "TypeError",
            "Argument 'timeout' has incorrect type (expected int, got str)",
            (IS_VALID, 100),
            (VALIDATE, 49),
        ),
    ),
    ("email-slot-empty", "empty().is_valid", raised("AttributeError", empty_slot_message("__email"), (IS_VALID, 100))),
    ("email-slot-empty-no-call", "try:\n    empty().is_valid\nexcept AttributeError:\n    pass\nseen", returned("[]")),
    (
        "timeout-slot-empty",
        "i = empty(); i._EmailAddress__email = 'a@b.c'; i.is_valid",
        raised("AttributeError", empty_slot_message("__timeout"), (IS_VALID, 100)),
    ),
    (
        "interrupt-passes",
        "fail(KeyboardInterrupt()); new().is_valid",
        raised("KeyboardInterrupt", "", (IS_VALID, 100), (VALIDATE, 65)),
    ),
    (
        "format-failure-passes",
        "fail(NoStr()); new().is_valid",
        raised("LookupError", "no str", (IS_VALID, 100), (VALIDATE, 79)),
    ),
    (
        "subclass-override-ignored",
        "class Sub(EmailAddress):\n    __slots__ = ()\n"
        "    validate = staticmethod(lambda email, timeout: ('sub', 'x'))\naccept()\nSub('a@b.c').is_valid",
        returned("True"),
    ),
    (
        "module-name-rebound",
        "class Sub(EmailAddress):\n    __slots__ = ()\n"
        "    validate = staticmethod(lambda email, timeout: ('sub', 'x'))\nmod.EmailAddress = Sub\nnew().is_valid",
        returned("'sub'"),
    ),
    (
        "status-returned-unchanged",
        "marker = object()\nclass Sub(EmailAddress):\n    __slots__ = ()\n"
        "    validate = staticmethod(lambda email, timeout: (marker, 'x'))\n"
        "mod.EmailAddress = Sub\nnew().is_valid is marker",
        returned("True"),
    ),
    (
        "keywords-only",
        "class Sub(EmailAddress):\n    __slots__ = ()\n    @staticmethod\n    def validate(*args, **kwargs):\n"
        "        return (args, list(kwargs))\n"
        "mod.EmailAddress = Sub\nnew().is_valid",
        returned("()"),
    ),
    (
        "module-name-deleted",
        "del mod.EmailAddress; new().is_valid",
        raised("NameError", "name 'EmailAddress' is not defined", (IS_VALID, 100)),
    ),
]


@pytest.fixture(scope="module")
def outcomes():
    cases = {f"validate:{case_id}": source for case_id, source, _ in VALIDATE_CASES}
    cases.update({f"is_valid:{case_id}": source for case_id, source, _ in IS_VALID_CASES})
    return run_cases(SETUP, cases)


@pytest.mark.parametrize("case_id, source, expected", VALIDATE_CASES, ids=[c[0] for c in VALIDATE_CASES])
def test_validate(outcomes, case_id, source, expected):
    assert outcomes[f"validate:{case_id}"] == expected


@pytest.mark.parametrize("case_id, source, expected", IS_VALID_CASES, ids=[c[0] for c in IS_VALID_CASES])
def test_is_valid(outcomes, case_id, source, expected):
    assert outcomes[f"is_valid:{case_id}"] == expected


UNPACK_SETUP = """
import sys
import logger
from tolvane.email_address import EmailAddress
mod = sys.modules["tolvane.email_address"]
mod.validate_email = lambda email, **kwargs: mod.ValidatedEmail()
produced = []

def returning(make):
    logger.override[:] = [make]

def items(*values):
    for value in values:
        produced.append(value)
        yield value

def failing_second():
    yield "first"
    raise LookupError("second")

class Tuple(tuple):
    def __iter__(self):
        return iter(("it", "er"))

class List(list):
    def __iter__(self):
        return iter((1, 2, 3))

def reset():
    logger.override.clear()
    logger.calls.clear()
    produced.clear()

def new():
    return EmailAddress("a@b.c", 3)
"""


def too_many():
    return raised("ValueError", "too many values to unpack (expected 2)", (IS_VALID, 100))


def too_few(count):
    return raised("ValueError", f"need more than {count} value{'' if count == 1 else 's'} to unpack", (IS_VALID, 100))


UNPACK_CASES = [
    (
        "wrapper-gets-keywords-only",
        "new().is_valid; logger.calls",
        returned("[((), [('email', 'a@b.c'), ('timeout', 3)])]"),
    ),
    ("pair", "returning(lambda: ('first', 'x')); new().is_valid", returned("'first'")),
    ("two-item-list", "returning(lambda: ['first', 'x']); new().is_valid", returned("'first'")),
    (
        "generator-of-two",
        "returning(lambda: items('first', 'x')); (new().is_valid, sys.exception())",
        returned("('first', None)"),
    ),
    ("three-tuple", "returning(lambda: (1, 2, 3)); new().is_valid", too_many()),
    ("three-item-list", "returning(lambda: [1, 2, 3]); new().is_valid", too_many()),
    ("empty-tuple", "returning(lambda: ()); new().is_valid", too_few(0)),
    ("one-tuple", "returning(lambda: (1,)); new().is_valid", too_few(1)),
    ("empty-list", "returning(lambda: []); new().is_valid", too_few(0)),
    ("generator-of-three", "returning(lambda: items(1, 2, 3)); new().is_valid", too_many()),
    (
        "generator-asked-three-times",
        "returning(lambda: items(1, 2, 3, 4))\ntry:\n    new().is_valid\nexcept ValueError:\n    pass\nproduced",
        returned("[1, 2, 3]"),
    ),
    ("generator-of-one", "returning(lambda: items(1)); new().is_valid", too_few(1)),
    ("generator-of-none", "returning(lambda: items()); new().is_valid", too_few(0)),
    ("iterator-fails", "returning(failing_second); new().is_valid", raised("LookupError", "second", (IS_VALID, 100))),
    ("tuple-subclass-iterated", "returning(lambda: Tuple((1, 2, 3))); new().is_valid", returned("'it'")),
    ("list-subclass-iterated", "returning(lambda: List([1, 2])); new().is_valid", too_many()),
    (
        "not-iterable",
        "returning(lambda: 5); new().is_valid",
        raised("TypeError", "'int' object is not iterable", (IS_VALID, 100)),
    ),
    ("non-bool-first-item", "m = object(); returning(lambda: (m, 'x')); new().is_valid is m", returned("True")),
    ("through-wrapper-unchanged", "new().is_valid", returned("True")),
]


@pytest.fixture(scope="module")
def unpack_outcomes():
    return run_cases(UNPACK_SETUP, {case_id: source for case_id, source, _ in UNPACK_CASES}, logger=OVERRIDE_LOGGER)


@pytest.mark.parametrize("case_id, source, expected", UNPACK_CASES, ids=[c[0] for c in UNPACK_CASES])
def test_is_valid_unpacking(unpack_outcomes, case_id, source, expected):
    assert unpack_outcomes[case_id] == expected


def test_interrupt_traceback_reads_caller_is_valid_validate_dependency():
    done = run_python(
        """
import sys
import dependency
from tolvane.email_address import EmailAddress
sys.modules["tolvane.email_address"].validate_email = dependency.validate_email
EmailAddress("a@b.c", 3).is_valid
""",
        modules={"dependency": "def validate_email(email, **kwargs):\n    raise KeyboardInterrupt\n"},
    )
    assert done.returncode != 0
    frames = re.findall(r'^  File "([^"]+)", line (\d+), in (\S+)$', done.stderr, re.MULTILINE)
    assert [(name, line) for _, line, name in frames] == [
        ("<module>", "6"),
        (trace_name("is_valid"), "100"),
        (trace_name("validate"), "65"),
        ("validate_email", "2"),
    ]
    assert [path for path, _, _ in frames[1:3]] == [MODULE_SOURCE_PATH, MODULE_SOURCE_PATH]
    assert frames[3][0].endswith("dependency.py")
    assert done.stderr.rstrip().endswith("KeyboardInterrupt")


# The real dependency in its test mode, where deliverability needs no DNS; an audit hook
# fails and records any socket use.
REAL = """
import sys
import email_validator
email_validator.TEST_ENVIRONMENT = True
traffic = []

def guard(event, args):
    if event.startswith("socket."):
        traffic.append(event)
        raise OSError(f"network use: {event}")

sys.addaudithook(guard)
from tolvane.email_address import EmailAddress
mod = sys.modules["tolvane.email_address"]

def reference(address):
    try:
        email_validator.validate_email(address, check_deliverability=True, timeout=2)
    except email_validator.EmailNotValidError as exc:
        return str(exc)
    return "Valid"

ADDRESSES = ["jane.doe@example.com", "jane@test", "x@sub.example.org", "jane.doe@example", "no-at-sign", "",
             "a@b@example.com", "x@localhost", "jane doe@example.com", ".jane@example.com", "x@" + "a" * 64 + ".com"]
out = {
    "same function": mod.validate_email is email_validator.validate_email,
    "results": {a: (EmailAddress.validate(a), reference(a)) for a in ADDRESSES},
    "is_valid": (EmailAddress("jane.doe@example.com").is_valid, EmailAddress("no-at-sign").is_valid),
}
out["traffic"] = traffic
print(repr(out))
"""


@pytest.fixture(scope="module")
def real_results():
    return run_python_report(REAL, logger=IDENTITY_LOGGER)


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
