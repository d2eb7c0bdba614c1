"""Hostile namespace and keys: every lookup the module makes can run outside code.

A key planted in the module namespace with the hash of a name is compared (its ``__eq__``
runs) whenever that name is looked up: the late-bound globals, and ``__builtins__`` and
``__name__``, which making the frame of a failure trace entry looks up while the traced
exception is being carried.  One planted in the class's own dictionary is compared when the
fast paths look the class over after a change.  Keyword names that are str subclasses are compared by their
own ``__eq__`` during binding.  Each comparison raises, or raises and catches an exception
of its own, or calls the module again; the outcome must be what the module's rules say,
never a crash, a lost exception or a SystemError.
"""

from __future__ import annotations

import contextlib
import functools
import gc

import pytest
import reference_email_address as reference

from support import method_object, outcome, raised, returned
from tolvane import email_address as mod
from tolvane.email_address import EmailAddress

raw_init = method_object("__init__")
raw_validate = method_object("validate")
raw_email_setter = method_object("email.fset")
call_slot = type(raw_validate).__call__


class StandInInterrupt(KeyboardInterrupt):
    pass


def interrupt():
    raise StandInInterrupt("from a comparison")


def fail():
    raise LookupError("from a comparison")


def catch_own():
    try:
        raise LookupError("raised and caught in a comparison")
    except LookupError:
        pass


nested = []


def call_module_again():
    # A failing call of the module: a binding failure with its own trace entry.
    nested.append(outcome(lambda: raw_validate()))


BEHAVIOURS = {
    "interrupts": interrupt,
    "raises": fail,
    "catches its own": catch_own,
    "calls the module": call_module_again,
}


class Colliding:
    """A namespace key with the hash of ``name``, which answers every comparison with False."""

    def __init__(self, name, behaviour):
        self.name, self.behaviour, self.active, self.compared = name, behaviour, False, 0

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.active:
            self.compared += 1
            # One comparison at a time: a nested call may look the same name up again.
            self.active = False
            try:
                self.behaviour()
            finally:
                self.active = True
        return False


@pytest.fixture
def namespace():
    """The module namespace, with validate_email answering None; restored afterwards
    (clearing it also drops the planted keys and gives it str keys only again)."""
    ns = vars(mod)
    saved = dict(ns)
    planted = []

    def plant(name, behaviour):
        # Re-inserting the name after the key makes every lookup of it compare the key first.
        key = Colliding(name, behaviour)
        value = ns.pop(name)
        ns[key] = None
        ns[name] = value
        key.active = True
        planted.append(key)
        return key

    ns["validate_email"] = lambda email, **kwargs: None
    nested.clear()
    yield plant
    for key in planted:
        key.active = False
    ns.clear()
    ns.update(saved)


def validate_rejects():
    return raw_validate("a@b.example")


def validate_without_arguments():
    return raw_validate()


def is_valid():
    return EmailAddress("a@b.example", 3).is_valid


REJECTED = returned("(False, 'Email is not valid')")
UNBOUND = raised("TypeError", "validate() takes at least 1 positional argument (0 given)", ("validate", 45))
INTERRUPTED = ("StandInInterrupt", "from a comparison")
FAILED = ("LookupError", "from a comparison")

# Globals that the bodies look up, with the call that looks each up and its trace entry.
GLOBALS = [
    ("validate_email", validate_rejects, ("validate", 65)),
    ("ValidatedEmail", validate_rejects, ("validate", 71)),
    ("EmailNotValidError", validate_rejects, ("validate", 72)),
    ("EmailAddress", is_valid, ("is_valid", 100)),
]


@pytest.mark.parametrize("name, call, entry", GLOBALS, ids=[g[0] for g in GLOBALS])
def test_lookup_error_of_a_global_propagates(namespace, name, call, entry):
    namespace(name, interrupt)
    assert outcome(call) == raised(*INTERRUPTED, entry)


@pytest.mark.parametrize("name, call, entry", GLOBALS, ids=[g[0] for g in GLOBALS])
def test_lookup_error_that_is_an_exception(namespace, name, call, entry):
    # validate turns it into its answer; is_valid lets it through.
    namespace(name, fail)
    expected = raised(*FAILED, entry) if call is is_valid else returned("(False, 'from a comparison')")
    assert outcome(call) == expected


@pytest.mark.parametrize("behaviour", ["catches its own", "calls the module"])
@pytest.mark.parametrize("name, call, entry", GLOBALS, ids=[g[0] for g in GLOBALS])
def test_harmless_comparison_on_a_global_changes_nothing(namespace, name, call, entry, behaviour):
    expected = outcome(call)
    key = namespace(name, BEHAVIOURS[behaviour])
    assert outcome(call) == expected
    assert key.compared
    assert all(result == UNBOUND for result in nested)


def test_lookup_error_of_a_global_is_not_answered_from_builtins(namespace):
    # A builtin of the same name is there to be (wrongly) found.
    import builtins

    builtins.EmailNotValidError = ValueError
    try:
        namespace("EmailNotValidError", interrupt)
        assert outcome(validate_rejects) == raised(*INTERRUPTED, ("validate", 72))
    finally:
        del builtins.EmailNotValidError


@contextlib.contextmanager
def planted_in_class(name, value, behaviour):
    """A key with the hash of ``name`` planted in EmailAddress's own dictionary, and the name
    set to ``value`` after it, so that every lookup of the name compares the key first.
    The class's entries are restored afterwards.  Meanwhile no collection runs: a finaliser
    of an earlier test's garbage could use the class too."""
    (class_dict,) = gc.get_referents(vars(EmailAddress))
    saved = {"__init__": class_dict["__init__"], name: class_dict[name]}
    key = Colliding(name, behaviour)
    delattr(EmailAddress, name)
    class_dict[key] = None
    setattr(EmailAddress, name, value)
    gc.collect()
    gc.disable()
    key.active = True
    try:
        yield key
    finally:
        key.active = False
        gc.enable()
        del class_dict[key]
        for saved_name, saved_value in saved.items():
            setattr(EmailAddress, saved_name, saved_value)


def replaced_init(self, *args, **kwargs):
    replaced_init_calls.append(args)


replaced_init_calls = []
TIMEOUT_SLOT = "_EmailAddress__timeout"


@pytest.mark.changes_class
def test_class_changed_by_a_comparison_while_looked_at_again():
    # The slot name is the last that the fast paths look up in the class; the comparison
    # replaces __init__, which they have just recorded.  The construction under way takes
    # the generic way, with the new __init__.
    replaced_init_calls.clear()
    with planted_in_class(
        TIMEOUT_SLOT, vars(EmailAddress)[TIMEOUT_SLOT], lambda: setattr(EmailAddress, "__init__", replaced_init)
    ) as key:
        instance = EmailAddress("a@b.example", 3)
    assert key.compared
    assert replaced_init_calls == [("a@b.example", 3)]
    assert not hasattr(instance, "email")


@pytest.mark.changes_class
def test_class_that_the_fast_paths_cannot_use_is_looked_at_once_per_change():
    # The slot's descriptor wrapped in a property: the class works, the fast paths cannot
    # use it.  The first read of email has them look the class over; the later reads
    # compare the key no more.
    instance = EmailAddress("a@b.example", 3)
    slot = vars(EmailAddress)[TIMEOUT_SLOT]
    with planted_in_class(TIMEOUT_SLOT, property(slot.__get__, slot.__set__), lambda: None) as key:
        first_read = instance.email
        compared_at_first_read = key.compared
        later_reads = [instance.email for _ in range(3)]
    assert [first_read, *later_reads] == ["a@b.example"] * 4
    assert compared_at_first_read > 0
    assert key.compared == compared_at_first_read


@pytest.mark.parametrize("name", ["__builtins__", "__name__"])
@pytest.mark.parametrize(
    "call, traced",
    [(validate_rejects, "caught"), (validate_without_arguments, "binding")],
    ids=["caught-exception", "binding-failure"],
)
class TestTraceEntryFrame:
    """Making a trace entry's frame looks up ``__builtins__`` and ``__name__`` in the namespace."""

    def test_comparison_that_catches_its_own_leaves_the_traced_exception(self, namespace, name, call, traced):
        expected = outcome(call)
        key = namespace(name, catch_own)
        assert outcome(call) == expected
        assert key.compared

    def test_comparison_calling_the_module_leaves_the_traced_exception(self, namespace, name, call, traced):
        expected = outcome(call)
        namespace(name, call_module_again)
        assert outcome(call) == expected
        assert nested and all(result == UNBOUND for result in nested)

    @pytest.mark.parametrize("behaviour", ["interrupts", "raises"])
    def test_error_of_the_frame_replaces_the_traced_exception(self, namespace, name, call, traced, behaviour):
        # No entry can be made; the error of making it propagates in its place.  validate's
        # handler then answers with it when it is an Exception.
        namespace(name, BEHAVIOURS[behaviour])
        if behaviour == "raises" and traced == "caught":
            expected = returned("(False, 'from a comparison')")
        else:
            expected = raised(*(INTERRUPTED if behaviour == "interrupts" else FAILED))
        assert outcome(call) == expected


class KeywordName(str):
    """A keyword name that equals the parameter name, with a comparison of its own."""

    def __new__(cls, text, behaviour):
        name = super().__new__(cls, text)
        name.behaviour = behaviour
        return name

    __hash__ = str.__hash__

    def __eq__(self, other):
        self.behaviour()
        return str.__eq__(self, other)


class SameText(str):
    """Equal to its text, but hashed by identity: two of them are two keys of one dict."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return str.__eq__(self, other)


# How a call with a keyword dict reaches the method: its vector call, or its call slot.
# Neither passes through an interpreted function, whose own binding would compare the names.
ROUTES = {
    "vector call": lambda method: method,
    "call slot": lambda method: functools.partial(call_slot, method),
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(
    "behaviour, expected",
    [
        ("interrupts", raised(*INTERRUPTED, ("validate", 45))),
        ("raises", raised(*FAILED, ("validate", 45))),
        ("catches its own", REJECTED),
        ("calls the module", REJECTED),
    ],
)
def test_keyword_name_comparison(namespace, route, behaviour, expected):
    keyword = KeywordName("email", BEHAVIOURS[behaviour])
    assert outcome(lambda: ROUTES[route](raw_validate)(**{keyword: "a@b.example"})) == expected
    assert nested == ([UNBOUND] if behaviour == "calls the module" else [])


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(
    "method, message_name, line, leading",
    [
        (raw_validate, "validate", 45, ()),
        (raw_init, "__init__", 23, (EmailAddress.__new__(EmailAddress),)),
        (raw_email_setter, "email", 39, (EmailAddress.__new__(EmailAddress),)),
    ],
    ids=["validate", "__init__", "email setter"],
)
def test_two_keyword_names_equal_to_one_parameter(route, method, message_name, line, leading):
    keywords = {SameText("email"): "a@b.example", SameText("email"): "c@d.example"}
    message = f"{message_name}() got multiple values for argument 'email'"
    assert outcome(lambda: ROUTES[route](method)(*leading, **keywords)) == raised(
        "TypeError", message, (message_name, line)
    )


def test_two_keyword_names_equal_to_one_parameter_as_for_a_python_function():
    keywords = {SameText("email"): "a@b.example", SameText("email"): "c@d.example"}
    with pytest.raises(TypeError) as python_function:
        reference.EmailAddress.validate(**keywords)
    assert str(python_function.value) == "EmailAddress.validate() got multiple values for argument 'email'"
