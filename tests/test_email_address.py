"""The EmailAddress class: its namespace and slots, the constructor and the email and
timeout properties, with their rules and trace entries.  In process; what the class
namespace holds of the logger's decorators needs a logger that records them, at start-up
(tests/scenarios/decorated_objects.py)."""

import weakref

import pytest

from doubles import StrSubclass
from support import SUBCLASS_NOTE, outcome, raised, returned, run_scenario_report, trace_name
from tolvane.email_address import EmailAddress

ns = EmailAddress.__dict__

# Attribute writes and reads of Hooked instances, and the names whose write or read fails.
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


@pytest.fixture(autouse=True)
def fresh_hooks():
    log.clear()
    FAIL.clear()


def new():
    return EmailAddress("a@b.c", 3)


def empty():
    return EmailAddress.__new__(EmailAddress)


def hooked_failing(name):
    """A Hooked instance whose later write or read of ``name`` fails."""
    instance = Hooked("a@b.c", 3)
    FAIL.add(name)
    return instance


def failing(name):
    """The case that makes Hooked("a@b.c", 3) with the write of ``name`` failing."""

    def case():
        FAIL.add(name)
        return Hooked("a@b.c", 3)

    return case


def with_slot(name, value):
    instance = new()
    setattr(instance, "_EmailAddress__" + name, value)
    return instance


def after(error, action, report, make=new):
    """The case that runs ``action(instance)`` on ``make()``, expecting ``error``, and
    returns ``report(instance)``."""

    def case():
        instance = make()
        with pytest.raises(error):
            action(instance)
        return report(instance)

    return case


def email_and_timeout(instance):
    return instance.email, instance.timeout


def type_and_value(value):
    return type(value).__name__, value


def assigned(name, value):
    """A new instance after ``instance.<name> = value``."""
    instance = new()
    setattr(instance, name, value)
    return instance


def stored_unchanged(name, value):
    """The case that assigns ``value`` to property ``name`` and tells whether the property
    and the slot then hold that very object."""

    def case():
        instance = assigned(name, value)
        return getattr(instance, name) is value, getattr(instance, "_EmailAddress__" + name) is value

    return case


def read_email_logged():
    instance = Hooked("a@b.c", 3)
    log.clear()
    _ = instance.email
    return log


# The namespace that type() makes for a class of EmailAddress's members, in their order.
NAMESPACE_AS_TYPE_MAKES_IT = type(
    "EmailAddress",
    (),
    {
        "__module__": "m",
        "__qualname__": "EmailAddress",
        "__slots__": ("__email", "__timeout"),
        "__init__": None,
        "email": None,
        "validate": None,
        "timeout": None,
        "is_valid": None,
    },
).__dict__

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
        lambda: list(ns) == list(NAMESPACE_AS_TYPE_MAKES_IT),
        returned("True"),
    ),
    (
        "identity",
        lambda: (
            EmailAddress.__module__,
            EmailAddress.__qualname__,
            EmailAddress.__name__,
            EmailAddress.__doc__,
            EmailAddress.__bases__ == (object,),
            type(EmailAddress) is type,
        ),
        returned("('tolvane.email_address', 'EmailAddress', 'EmailAddress', None, True, True)"),
    ),
    (
        "slots",
        lambda: (
            EmailAddress.__slots__,
            type(ns["_EmailAddress__email"]).__name__,
            type(ns["_EmailAddress__timeout"]).__name__,
        ),
        returned("(('__email', '__timeout'), 'member_descriptor', 'member_descriptor')"),
    ),
    ("no-instance-dict", lambda: hasattr(new(), "__dict__"), returned("False")),
    (
        "no-other-attribute",
        lambda: setattr(new(), "other", 1),
        raised(
            "AttributeError",
            "'EmailAddress' object has no attribute 'other' and no __dict__ for setting new attributes",
        ),
    ),
    (
        "no-weak-reference",
        lambda: weakref.ref(new()),
        raised("TypeError", "cannot create weak reference to 'EmailAddress' object"),
    ),
    (
        "properties",
        lambda: [
            (name, type(ns[name]) is property, ns[name].fget is not None, ns[name].fset is not None, ns[name].fdel)
            for name in ("email", "timeout", "is_valid")
        ],
        returned(
            "[('email', True, True, True, None), ('timeout', True, True, True, None),"
            " ('is_valid', True, True, False, None)]"
        ),
    ),
]

CONSTRUCTOR_CASES = [
    ("positional", lambda: email_and_timeout(EmailAddress("a@b.c", 3)), returned("('a@b.c', 3)")),
    ("keywords", lambda: email_and_timeout(EmailAddress(timeout=4, email="a@b.c")), returned("('a@b.c', 4)")),
    ("default-timeout", lambda: EmailAddress("a@b.c").timeout, returned("15")),
    ("float-timeout", lambda: type_and_value(EmailAddress("a@b.c", 2.7).timeout), returned("('int', 2)")),
    ("bool-timeout", lambda: type_and_value(EmailAddress("a@b.c", True).timeout), returned("('int', 1)")),
    ("returns-none", lambda: ns["__init__"](new(), "x@y.z"), returned("None")),
    ("no-arguments", lambda: EmailAddress(), wrong_type("email", "str", "NoneType", (INIT, 29))),
    ("none-email", lambda: EmailAddress(None), wrong_type("email", "str", "NoneType", (INIT, 29))),
    ("none-timeout", lambda: EmailAddress("a@b.c", None), wrong_type("timeout", "int", "NoneType", (INIT, 27))),
    ("int-email-none-timeout", lambda: EmailAddress(5, None), wrong_type("timeout", "int", "NoneType", (INIT, 27))),
    ("str-timeout", lambda: EmailAddress("a@b.c", "15"), wrong_type("timeout", "int", "str", (INIT, 27))),
    (
        "subclass-email",
        lambda: EmailAddress(StrSubclass("a@b.c")),
        wrong_type("email", "str", "StrSubclass", notes=[SUBCLASS_NOTE]),
    ),
    (
        "writes-through-properties-in-order",
        lambda: (Hooked("a@b.c", 2.7), log)[1],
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
        failing("email"),
        raised("RuntimeError", "set email", (INIT, 29)),
    ),
    (
        "email-slot-write-fails",
        failing("_EmailAddress__email"),
        raised("RuntimeError", "set _EmailAddress__email", (INIT, 29), (EMAIL, 41)),
    ),
    (
        "timeout-assignment-fails",
        failing("timeout"),
        raised("RuntimeError", "set timeout", (INIT, 30)),
    ),
    (
        "timeout-slot-write-fails",
        failing("_EmailAddress__timeout"),
        raised("RuntimeError", "set _EmailAddress__timeout", (INIT, 30), (TIMEOUT, 94)),
    ),
    (
        "rerun-failing-late-keeps-new-email",
        after(
            RuntimeError, lambda i: i.__init__("new@x.y", 9), email_and_timeout, make=lambda: hooked_failing("timeout")
        ),
        returned("('new@x.y', 3)"),
    ),
    (
        "rerun-failing-conversion-changes-nothing",
        after(TypeError, lambda i: i.__init__("new@x.y", "x"), email_and_timeout),
        returned("('a@b.c', 3)"),
    ),
]

PROPERTY_CASES = [
    (
        "email-same-object",
        stored_unchanged("email", "".join(["x@", "y.z"])),
        returned("(True, True)"),
    ),
    (
        "timeout-same-object",
        stored_unchanged("timeout", 10**30),
        returned("(True, True)"),
    ),
    ("timeout-any-sign-and-size", lambda: assigned("timeout", -(10**30)).timeout, returned(repr(-(10**30)))),
    ("constructor-stores-same-object", lambda: EmailAddress(s := "".join(["x@", "y.z"])).email is s, returned("True")),
    ("email-setter-none", lambda: assigned("email", None), wrong_type("email", "str", "NoneType")),
    ("email-setter-int", lambda: assigned("email", 5), wrong_type("email", "str", "int")),
    (
        "email-setter-subclass",
        lambda: assigned("email", StrSubclass("x@y.z")),
        wrong_type("email", "str", "StrSubclass", notes=[SUBCLASS_NOTE]),
    ),
    ("timeout-setter-str", lambda: assigned("timeout", "x"), wrong_type("value", "int", "str", (TIMEOUT, 89))),
    (
        "timeout-setter-str-keeps-value",
        after(TypeError, lambda i: setattr(i, "timeout", "x"), lambda i: i.timeout),
        returned("3"),
    ),
    (
        "timeout-setter-float",
        lambda: type_and_value(assigned("timeout", -2.5).timeout),
        returned("('int', -2)"),
    ),
    ("email-empty-slot", lambda: empty().email, raised("AttributeError", empty_slot_message("__email"), (EMAIL, 36))),
    (
        "timeout-empty-slot",
        lambda: empty().timeout,
        raised("AttributeError", empty_slot_message("__timeout"), (TIMEOUT, 86)),
    ),
    (
        "email-slot-int",
        lambda: with_slot("email", 5).email,
        raised("TypeError", "Expected str, got int", (EMAIL, 36)),
    ),
    ("email-slot-none", lambda: with_slot("email", None).email, returned("None")),
    ("timeout-slot-unchecked", lambda: with_slot("timeout", "x").timeout, returned("'x'")),
    (
        "email-read-fails",
        lambda: hooked_failing("_EmailAddress__email").email,
        raised("RuntimeError", "get _EmailAddress__email", (EMAIL, 36)),
    ),
    (
        "timeout-read-fails",
        lambda: hooked_failing("_EmailAddress__timeout").timeout,
        raised("RuntimeError", "get _EmailAddress__timeout", (TIMEOUT, 86)),
    ),
    (
        "email-read-goes-through-hook",
        read_email_logged,
        returned("[('get', '_EmailAddress__email')]"),
    ),
    (
        "email-setter-write-fails",
        lambda: setattr(hooked_failing("_EmailAddress__email"), "email", "x@y.z"),
        raised("RuntimeError", "set _EmailAddress__email", (EMAIL, 41)),
    ),
    (
        "timeout-setter-write-fails",
        lambda: setattr(hooked_failing("_EmailAddress__timeout"), "timeout", 4),
        raised("RuntimeError", "set _EmailAddress__timeout", (TIMEOUT, 94)),
    ),
    (
        "delete-email",
        lambda: delattr(new(), "email"),
        raised("AttributeError", "property 'email' of 'EmailAddress' object has no deleter"),
    ),
    (
        "delete-email-keeps-slot",
        after(AttributeError, lambda i: delattr(i, "email"), lambda i: i.email),
        returned("'a@b.c'"),
    ),
    (
        "delete-timeout",
        lambda: delattr(new(), "timeout"),
        raised("AttributeError", "property 'timeout' of 'EmailAddress' object has no deleter"),
    ),
    (
        "delete-is-valid",
        lambda: delattr(new(), "is_valid"),
        raised("AttributeError", "property 'is_valid' of 'EmailAddress' object has no deleter"),
    ),
    (
        "assign-is-valid",
        lambda: setattr(new(), "is_valid", True),
        raised("AttributeError", "property 'is_valid' of 'EmailAddress' object has no setter"),
    ),
]


CASES = CLASS_CASES + CONSTRUCTOR_CASES + PROPERTY_CASES


@pytest.mark.parametrize("case, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_class_constructor_and_properties(case, expected):
    assert outcome(case) == expected


def test_decorated_objects_stored_unchanged():
    assert run_scenario_report("decorated_objects.py") == (True, True, "staticmethod", 2)


def test_rejected_email_in_constructor_is_traced_by_the_constructor_alone():
    # The shipped logger's wrapper frame sits outside the constructor's entry and the
    # setter adds none.
    with pytest.raises(TypeError) as info:
        EmailAddress(None)
    names = []
    tb = info.tb
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert str(info.value) == "Argument 'email' has incorrect type (expected str, got NoneType)"
    assert names == [
        "test_rejected_email_in_constructor_is_traced_by_the_constructor_alone",
        ns["__init__"].__code__.co_name,
        trace_name("__init__"),
    ]
