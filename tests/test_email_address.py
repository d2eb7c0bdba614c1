"""The EmailAddress class: its namespace and slots, the constructor and the email and
timeout properties, with their rules and trace entries."""

import pytest

from support import SUBCLASS_NOTE, raised, returned, run_cases, run_python_report

SETUP = '''
import sys, weakref
import logger
from tolvane.email_address import EmailAddress
mod = sys.modules["tolvane.email_address"]
ns = EmailAddress.__dict__

from doubles import StrSubclass

def new():
    return EmailAddress("a@b.c", 3)

def empty():
    return EmailAddress.__new__(EmailAddress)

log = []
FAIL = set()

class Hooked(EmailAddress):
    """Records attribute writes and reads and fails those named in FAIL."""
    __slots__ = ()
    def __setattr__(self, name, value):
        log.append(("set", name, value))
        if name in FAIL:
            raise RuntimeError(f"set {name}")
        super().__setattr__(name, value)
    def __getattribute__(self, name):
        if name.startswith("_EmailAddress__"):
            log.append(("get", name))
            if name in FAIL:
                raise RuntimeError(f"get {name}")
        return super().__getattribute__(name)

def reset():
    log.clear()
    FAIL.clear()
'''

INIT, EMAIL, TIMEOUT = "__init__", "email", "timeout"


def wrong_type(parameter, expected, got, *entries, notes=None):
    return raised(
        "TypeError",
        f"Argument '{parameter}' has incorrect type (expected {expected}, got {got})",
        *entries,
        notes=notes,
    )


def empty_slot_message(slot):
    """The interpreter's message for reading an empty slot of a class like EmailAddress."""
    reference = type("EmailAddress", (), {"__module__": "tolvane.email_address", "__slots__": (slot,)})
    try:
        getattr(reference(), "_EmailAddress" + slot)
    except AttributeError as exc:
        return str(exc)
    raise AssertionError("slot not empty")


CLASS_CASES = [
    (
        "namespace-order-as-type-makes-it",
        "ref = type('EmailAddress', (), {'__module__': 'm', '__qualname__': 'EmailAddress',"
        " '__slots__': ('__email', '__timeout'),"
        " '__init__': None, 'email': None, 'validate': None, 'timeout': None, 'is_valid': None})\n"
        "list(ns) == list(ref.__dict__)",
        returned("True"),
    ),
    (
        "identity",
        "(EmailAddress.__module__, EmailAddress.__qualname__, EmailAddress.__name__, EmailAddress.__doc__,"
        " EmailAddress.__bases__ == (object,), type(EmailAddress) is type)",
        returned("('tolvane.email_address', 'EmailAddress', 'EmailAddress', None, True, True)"),
    ),
    (
        "slots",
        "(EmailAddress.__slots__, type(ns['_EmailAddress__email']).__name__,"
        " type(ns['_EmailAddress__timeout']).__name__)",
        returned("(('__email', '__timeout'), 'member_descriptor', 'member_descriptor')"),
    ),
    ("no-instance-dict", "hasattr(new(), '__dict__')", returned("False")),
    (
        "no-other-attribute",
        "new().other = 1",
        raised(
            "AttributeError",
            "'EmailAddress' object has no attribute 'other' and no __dict__ for setting new attributes",
        ),
    ),
    (
        "no-weak-reference",
        "weakref.ref(new())",
        raised("TypeError", "cannot create weak reference to 'EmailAddress' object"),
    ),
    (
        "decorated-objects-stored-unchanged",
        "(logger.decorated[0] is ns['__init__'], logger.decorated[1] is ns['validate'],"
        " type(ns['validate']).__name__, len(logger.decorated))",
        returned("(True, True, 'staticmethod', 2)"),
    ),
    (
        "properties",
        "[(name, type(ns[name]) is property, ns[name].fget is not None, ns[name].fset is not None, ns[name].fdel)"
        " for name in ('email', 'timeout', 'is_valid')]",
        returned(
            "[('email', True, True, True, None), ('timeout', True, True, True, None),"
            " ('is_valid', True, True, False, None)]"
        ),
    ),
]

CONSTRUCTOR_CASES = [
    ("positional", "i = EmailAddress('a@b.c', 3); (i.email, i.timeout)", returned("('a@b.c', 3)")),
    ("keywords", "i = EmailAddress(timeout=4, email='a@b.c'); (i.email, i.timeout)", returned("('a@b.c', 4)")),
    ("default-timeout", "EmailAddress('a@b.c').timeout", returned("15")),
    ("float-timeout", "t = EmailAddress('a@b.c', 2.7).timeout; (type(t).__name__, t)", returned("('int', 2)")),
    ("bool-timeout", "t = EmailAddress('a@b.c', True).timeout; (type(t).__name__, t)", returned("('int', 1)")),
    ("returns-none", "init = ns['__init__']; init(new(), 'x@y.z')", returned("None")),
    ("no-arguments", "EmailAddress()", wrong_type("email", "str", "NoneType", (INIT, 29))),
    ("none-email", "EmailAddress(None)", wrong_type("email", "str", "NoneType", (INIT, 29))),
    ("none-timeout", "EmailAddress('a@b.c', None)", wrong_type("timeout", "int", "NoneType", (INIT, 27))),
    ("int-email-none-timeout", "EmailAddress(5, None)", wrong_type("timeout", "int", "NoneType", (INIT, 27))),
    ("str-timeout", "EmailAddress('a@b.c', '15')", wrong_type("timeout", "int", "str", (INIT, 27))),
    (
        "subclass-email",
        "EmailAddress(StrSubclass('a@b.c'))",
        wrong_type("email", "str", "StrSubclass", notes=[SUBCLASS_NOTE]),
    ),
    (
        "writes-through-properties-in-order",
        "Hooked('a@b.c', 2.7); log",
        returned(
            repr(
                [
                    ("set", "email", "a@b.c"),
                    ("set", "_EmailAddress__email", "a@b.c"),
                    ("set", "timeout", 2),
                    ("set", "_EmailAddress__timeout", 2),
                ]
            )
        ),
    ),
    (
        "email-assignment-fails",
        "FAIL.add('email'); Hooked('a@b.c', 3)",
        raised("RuntimeError", "set email", (INIT, 29)),
    ),
    (
        "email-slot-write-fails",
        "FAIL.add('_EmailAddress__email'); Hooked('a@b.c', 3)",
        raised("RuntimeError", "set _EmailAddress__email", (INIT, 29), (EMAIL, 41)),
    ),
    (
        "timeout-assignment-fails",
        "FAIL.add('timeout'); Hooked('a@b.c', 3)",
        raised("RuntimeError", "set timeout", (INIT, 30)),
    ),
    (
        "timeout-slot-write-fails",
        "FAIL.add('_EmailAddress__timeout'); Hooked('a@b.c', 3)",
        raised("RuntimeError", "set _EmailAddress__timeout", (INIT, 30), (TIMEOUT, 94)),
    ),
    (
        "rerun-failing-late-keeps-new-email",
        "i = Hooked('a@b.c', 3); FAIL.add('timeout')\n"
        "try:\n    i.__init__('new@x.y', 9)\nexcept RuntimeError:\n    pass\n(i.email, i.timeout)",
        returned("('new@x.y', 3)"),
    ),
    (
        "rerun-failing-conversion-changes-nothing",
        "i = new()\ntry:\n    i.__init__('new@x.y', 'x')\nexcept TypeError:\n    pass\n(i.email, i.timeout)",
        returned("('a@b.c', 3)"),
    ),
]

PROPERTY_CASES = [
    (
        "email-same-object",
        "s = ''.join(['x@', 'y.z']); i = new(); i.email = s; (i.email is s, i._EmailAddress__email is s)",
        returned("(True, True)"),
    ),
    (
        "timeout-same-object",
        "t = 10 ** 30; i = new(); i.timeout = t; (i.timeout is t, i._EmailAddress__timeout is t)",
        returned("(True, True)"),
    ),
    ("timeout-any-sign-and-size", "i = new(); i.timeout = -(10 ** 30); i.timeout", returned(repr(-(10**30)))),
    ("constructor-stores-same-object", "s = ''.join(['x@', 'y.z']); EmailAddress(s).email is s", returned("True")),
    ("email-setter-none", "i = new(); i.email = None", wrong_type("email", "str", "NoneType")),
    ("email-setter-int", "i = new(); i.email = 5", wrong_type("email", "str", "int")),
    (
        "email-setter-subclass",
        "i = new(); i.email = StrSubclass('x@y.z')",
        wrong_type("email", "str", "StrSubclass", notes=[SUBCLASS_NOTE]),
    ),
    ("timeout-setter-str", "i = new(); i.timeout = 'x'", wrong_type("value", "int", "str", (TIMEOUT, 89))),
    (
        "timeout-setter-str-keeps-value",
        "i = new()\ntry:\n    i.timeout = 'x'\nexcept TypeError:\n    pass\ni.timeout",
        returned("3"),
    ),
    (
        "timeout-setter-float",
        "i = new(); i.timeout = -2.5; (type(i.timeout).__name__, i.timeout)",
        returned("('int', -2)"),
    ),
    ("email-empty-slot", "empty().email", raised("AttributeError", empty_slot_message("__email"), (EMAIL, 36))),
    ("timeout-empty-slot", "empty().timeout", raised("AttributeError", empty_slot_message("__timeout"), (TIMEOUT, 86))),
    (
        "email-slot-int",
        "i = new(); i._EmailAddress__email = 5; i.email",
        raised("TypeError", "Expected str, got int", (EMAIL, 36)),
    ),
    ("email-slot-none", "i = new(); i._EmailAddress__email = None; i.email", returned("None")),
    ("timeout-slot-unchecked", "i = new(); i._EmailAddress__timeout = 'x'; i.timeout", returned("'x'")),
    (
        "email-read-fails",
        "i = Hooked('a@b.c', 3); FAIL.add('_EmailAddress__email'); i.email",
        raised("RuntimeError", "get _EmailAddress__email", (EMAIL, 36)),
    ),
    (
        "timeout-read-fails",
        "i = Hooked('a@b.c', 3); FAIL.add('_EmailAddress__timeout'); i.timeout",
        raised("RuntimeError", "get _EmailAddress__timeout", (TIMEOUT, 86)),
    ),
    (
        "email-read-goes-through-hook",
        "i = Hooked('a@b.c', 3); log.clear(); i.email; log",
        returned("[('get', '_EmailAddress__email')]"),
    ),
    (
        "email-setter-write-fails",
        "i = Hooked('a@b.c', 3); FAIL.add('_EmailAddress__email'); i.email = 'x@y.z'",
        raised("RuntimeError", "set _EmailAddress__email", (EMAIL, 41)),
    ),
    (
        "timeout-setter-write-fails",
        "i = Hooked('a@b.c', 3); FAIL.add('_EmailAddress__timeout'); i.timeout = 4",
        raised("RuntimeError", "set _EmailAddress__timeout", (TIMEOUT, 94)),
    ),
    (
        "delete-email",
        "del new().email",
        raised("AttributeError", "property 'email' of 'EmailAddress' object has no deleter"),
    ),
    (
        "delete-email-keeps-slot",
        "i = new()\ntry:\n    del i.email\nexcept AttributeError:\n    pass\ni.email",
        returned("'a@b.c'"),
    ),
    (
        "delete-timeout",
        "del new().timeout",
        raised("AttributeError", "property 'timeout' of 'EmailAddress' object has no deleter"),
    ),
    (
        "delete-is-valid",
        "del new().is_valid",
        raised("AttributeError", "property 'is_valid' of 'EmailAddress' object has no deleter"),
    ),
    (
        "assign-is-valid",
        "new().is_valid = True",
        raised("AttributeError", "property 'is_valid' of 'EmailAddress' object has no setter"),
    ),
]


CASES = CLASS_CASES + CONSTRUCTOR_CASES + PROPERTY_CASES


@pytest.fixture(scope="module")
def outcomes():
    return run_cases(SETUP, {case_id: source for case_id, source, _ in CASES})


@pytest.mark.parametrize("case_id, source, expected", CASES, ids=[c[0] for c in CASES])
def test_class_constructor_and_properties(outcomes, case_id, source, expected):
    assert outcomes[case_id] == expected


def test_rejected_email_in_constructor_is_traced_by_the_constructor_alone():
    # With a recording decorator around __init__, its wrapper frame sits outside the
    # constructor's entry and the setter adds none.
    from support import RECORDING_LOGGER

    report = run_python_report(
        """
from support import module_trace_entries
from tolvane.email_address import EmailAddress
try:
    EmailAddress(None)
except TypeError as exc:
    tb, names = exc.__traceback__, []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    print(repr((str(exc), names)))
""",
        logger=RECORDING_LOGGER,
    )
    assert report == (
        "Argument 'email' has incorrect type (expected str, got NoneType)",
        ["<module>", "wrapper", "tolvane.email_address.EmailAddress.__init__"],
    )
