"""The fast paths of EmailAddress against the generic ways they stand in for.

While the class holds what the module built, constructing it skips the generic type call,
its properties read and write the slots directly, and a rejected address's reason is
str() of the exception when its type formats as object does.  Each must behave exactly
as the generic way does, and give way to it whenever the class, the instance, the call or
the exception is other than expected.  The generic way of constructing is
``type.__call__(EmailAddress, ...)``, or a subclass, which does not inherit the fast path.

Whether a fast path is taken is seen with ``support.generic_ways_taken``.  A change of the
class that leaves what the fast paths use as it was (copy and pickle store
``__slotnames__`` on it) must bring them back, though not for ever: a class changed often
enough keeps them off for good (seen in a fresh interpreter).  Cases that change
EmailAddress in other ways turn its fast paths off: they are marked ``changes_class`` and
run after every other test (conftest.py).
"""

from __future__ import annotations

import copy
import functools
import pickle
import sys

import pytest
from constructions import ADDRESS, RAW_CALLS, made

from doubles import IndexOnly, StrSubclass, call_slot, vectorcall
from support import (
    MODULE_SOURCE_PATH,
    generic_ways_taken,
    logger_folder,
    module_trace_entries,
    outcome,
    run_scenario_report,
    trace_name,
)
from tolvane import email_address as mod
from tolvane.email_address import EmailAddress


class Plain(EmailAddress):
    """A subclass that changes nothing: constructed the generic way."""

    __slots__ = ()


def generic(*args, **kwargs):
    return type.__call__(EmailAddress, *args, **kwargs)


CONSTRUCTIONS = {
    "by position": ((ADDRESS, 5), {}),
    "by keyword": ((), {"email": ADDRESS, "timeout": 5}),
    "mixed": ((ADDRESS,), {"timeout": 5}),
    "defaults": ((), {}),
    "converted timeout": ((ADDRESS, IndexOnly(7)), {}),
    "email not a str": ((5,), {}),
    "email a str subclass": ((StrSubclass(ADDRESS),), {}),
    "timeout None": ((ADDRESS, None), {}),
    "one too many": ((ADDRESS, 5, 6), {}),
    "more than the parameters": ((ADDRESS, 5, 6, 7), {}),
    "email twice": ((ADDRESS,), {"email": ADDRESS}),
    "unexpected keyword": ((), {"foo": 1}),
    "non-str keyword key": ((), {1: ADDRESS}),
}


@pytest.mark.parametrize("case", CONSTRUCTIONS)
def test_construction_as_the_generic_type_call(case):
    args, kwargs = CONSTRUCTIONS[case]
    assert made(lambda: EmailAddress(*args, **kwargs)) == made(lambda: generic(*args, **kwargs))


@pytest.mark.parametrize("case", RAW_CALLS)
def test_raw_vector_call_as_the_generic_type_call(case):
    values, names, kwargs = RAW_CALLS[case]
    assert made(lambda: vectorcall(EmailAddress, values, names)) == made(lambda: call_slot(EmailAddress, (), kwargs))


def test_raw_vector_call_as_the_generic_type_call_with_the_constructor_itself():
    # With a logger that hands the method object back, the direct construction calls the
    # module's own __init__, whose binding refuses what a keyword dict would merge.
    report = run_scenario_report("raw_vector_calls.py")
    assert report.keys() == RAW_CALLS.keys()
    assert {case: direct for case, (direct, _) in report.items()} == {
        case: generic for case, (_, generic) in report.items()
    }


def test_subclass_hooks_run():
    calls = []

    class OwnInit(EmailAddress):
        __slots__ = ()

        def __init__(self, *args):
            calls.append(args)
            super().__init__(*args)

    class OwnNew(EmailAddress):
        __slots__ = ()

        def __new__(cls, *args):
            calls.append(cls)
            return "not an instance"

    assert made(lambda: OwnInit(ADDRESS, 5)) == ("made", "OwnInit", ADDRESS, 5)
    assert OwnNew(ADDRESS) == "not an instance"
    assert calls == [(ADDRESS, 5), OwnNew]
    assert made(lambda: Plain(ADDRESS, 5)) == ("made", "Plain", ADDRESS, 5)


def profile_events(make):
    events = []

    def record(frame, event, arg):
        events.append((event, frame.f_code.co_name, getattr(arg, "__name__", None) if event.startswith("c_") else None))

    sys.setprofile(record)
    try:
        made(make)
    finally:
        sys.setprofile(None)
    return events


MONITORED = ("CALL", "C_RETURN", "C_RAISE", "PY_START", "PY_RETURN", "RAISE")


def monitoring_events(make):
    monitoring = sys.monitoring
    tool = monitoring.PROFILER_ID
    events = []

    def recorder(name):
        def record(code, offset, *rest):
            callable_name = getattr(rest[0], "__name__", None) if name in ("CALL", "C_RETURN", "C_RAISE") else None
            events.append((name, code.co_name, "EmailAddress" if callable_name == "Plain" else callable_name))

        return record

    monitoring.use_tool_id(tool, "fast path test")
    try:
        for name in MONITORED:
            monitoring.register_callback(tool, getattr(monitoring.events, name), recorder(name))
        monitoring.set_events(tool, sum(getattr(monitoring.events, name) for name in MONITORED))
        made(make)
        monitoring.set_events(tool, 0)
    finally:
        for name in MONITORED:
            monitoring.register_callback(tool, getattr(monitoring.events, name), None)
        monitoring.free_tool_id(tool)
    return events


@pytest.mark.parametrize("events", [profile_events, monitoring_events])
@pytest.mark.parametrize("args", [(ADDRESS, 5), (5,)], ids=["made", "raises"])
def test_profiler_events_as_the_generic_path(events, args):
    # A construction each way first: the shipped logger's wrapper asks its logger whether to
    # log only when the logger's cache of that answer is empty, which any change of a level
    # (by an earlier test in this process) empties.
    made(lambda: EmailAddress(*args)), made(lambda: Plain(*args))
    assert events(lambda: EmailAddress(*args)) == events(lambda: Plain(*args))


# Enough that a level lost or gained at each shows as a change of the depth.
GENERIC_CONSTRUCTIONS = 100


def recursion_depth(cls):
    """Levels of construction, each from the timeout's __index__, until RecursionError."""
    depth = 0

    class Deeper:
        def __index__(self):
            nonlocal depth
            depth += 1
            cls(ADDRESS, Deeper())
            return 1

    with pytest.raises(RecursionError):
        cls(ADDRESS, Deeper())
    return depth


def test_generic_constructions_leave_the_recursion_depth_as_it_was():
    # A keyword name that is a str subclass sends the vector call the generic way.
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(10**5)
    try:
        recursion_depth(Plain)
        before = recursion_depth(Plain)
        for _ in range(GENERIC_CONSTRUCTIONS):
            EmailAddress(**{StrSubclass("email"): ADDRESS})
        assert recursion_depth(Plain) == before
    finally:
        sys.setrecursionlimit(saved)


@pytest.mark.parametrize("limit", [1000, 10**5])
def test_recursion_depth_as_the_generic_path(limit):
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        # The first runs may differ by a level while the interpreter specialises the code.
        recursion_depth(EmailAddress), recursion_depth(Plain)
        assert recursion_depth(EmailAddress) == recursion_depth(Plain)
    finally:
        sys.setrecursionlimit(saved)


@pytest.fixture
def init_returning_42():
    """EmailAddress.__init__ (the logger's wrapper) given code that returns 42: the class,
    and so its fast path, is unchanged."""
    init = vars(EmailAddress)["__init__"]
    free = init.__code__.co_freevars

    def with_free_variables():
        cached_decision = log = name = target = None

        def logged(*args, **kwargs):
            return 42 if (cached_decision, log, name, target) else 42

        return logged

    replacement = with_free_variables().__code__
    assert len(replacement.co_freevars) == len(free)
    saved = init.__code__
    init.__code__ = replacement
    yield
    init.__code__ = saved


def test_init_returning_not_none(init_returning_42):
    expected = ("raised", "TypeError", "__init__() should return None, not 'int'", None, [])
    assert made(lambda: EmailAddress(ADDRESS)) == made(lambda: generic(ADDRESS)) == expected


# --- the slots ------------------------------------------------------------------------


@pytest.mark.parametrize("member", ["email", "timeout"])
def test_slot_read_and_write(member):
    instance = EmailAddress(ADDRESS, 5)
    value = {"email": "joe@b.example", "timeout": 9}[member]
    setattr(instance, member, value)
    assert getattr(instance, member) == value
    assert getattr(instance, f"_EmailAddress__{member}") == value


@pytest.mark.parametrize("member", ["email", "timeout", "is_valid"])
def test_empty_slot_raises_attribute_error_with_name_and_object(member):
    instance = EmailAddress.__new__(EmailAddress)
    with pytest.raises(AttributeError) as caught:
        getattr(instance, member)
    assert caught.value.obj is instance
    assert caught.value.name in ("_EmailAddress__email", "_EmailAddress__timeout")


def test_subclass_attribute_hooks_run():
    seen = []

    class Watched(EmailAddress):
        __slots__ = ()

        def __getattribute__(self, name):
            seen.append(("get", name))
            return super().__getattribute__(name)

        def __setattr__(self, name, value):
            seen.append(("set", name))
            super().__setattr__(name, value)

    instance = Watched(ADDRESS, 5)
    seen.clear()
    instance.email = "joe@b.example"
    assert instance.email == "joe@b.example"
    assert seen == [
        ("set", "email"),
        ("set", "_EmailAddress__email"),
        ("get", "email"),
        ("get", "_EmailAddress__email"),
    ]


def test_changed_instance_class_takes_its_lookup():
    class Other:
        __slots__ = ("_EmailAddress__email", "_EmailAddress__timeout")

        def __getattribute__(self, name):
            return f"looked up {name}"

    instance = EmailAddress(ADDRESS, 5)
    instance.__class__ = Other
    assert EmailAddress.email.fget(instance) == "looked up _EmailAddress__email"


# --- whether the fast paths are taken -------------------------------------------------

ALL_WAYS = ["read email", "write email", "read timeout", "write timeout", "construct", "construct by keywords"]


def test_fast_paths_taken_on_the_class_as_built():
    assert generic_ways_taken(EmailAddress(ADDRESS, 5)) == []


def pickle_round_trip(instance, protocol):
    return pickle.loads(pickle.dumps(instance, protocol))


COPIES = {
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    **{
        f"pickle protocol {protocol}": functools.partial(pickle_round_trip, protocol=protocol)
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1)
    },
}


@pytest.fixture
def slot_names_unstored():
    """An instance, with the fast paths taken and EmailAddress without ``__slotnames__``,
    which the next copy or pickle then stores on the class: a change of its version tag."""
    instance = EmailAddress(ADDRESS, 5)
    assert generic_ways_taken(instance) == []
    if "__slotnames__" in vars(EmailAddress):
        del EmailAddress.__slotnames__
    return instance


@pytest.mark.parametrize("copy_with", COPIES)
def test_fast_paths_come_back_after_a_copy(slot_names_unstored, copy_with):
    copied = COPIES[copy_with](slot_names_unstored)
    assert "__slotnames__" in vars(EmailAddress)
    assert made(lambda: copied) == ("made", "EmailAddress", ADDRESS, 5)
    assert generic_ways_taken(slot_names_unstored) == []


# The use that first meets the changed class records it again, whichever it is.
FIRST_USES = {
    "construct": lambda instance: EmailAddress(ADDRESS, 5),
    "read": lambda instance: instance.timeout,
    "write": lambda instance: setattr(instance, "timeout", 5),
}


@pytest.mark.parametrize("first_use", FIRST_USES)
def test_each_fast_path_records_the_changed_class(slot_names_unstored, first_use):
    copy.copy(slot_names_unstored)
    FIRST_USES[first_use](slot_names_unstored)
    assert generic_ways_taken(slot_names_unstored) == []


def test_fast_paths_back_after_each_change_while_the_interpreter_tags_the_class():
    # In a fresh interpreter: the changes use up the version tags the interpreter gives a
    # class, after which it gives the class none and the fast paths stay off.
    pytest.importorskip("_testcapi")
    report = run_scenario_report("fast_paths_after_changes.py", ADDRESS)
    came_back = report["came back after each change"]
    assert came_back == report["tagged after each change"]
    # Far more than a test suite's patches and undos; nearly every version the interpreter gives.
    assert all(came_back[: report["versions per class"] - 2])
    assert not any(came_back[report["versions per class"] :])
    assert report["generic ways at the end"] == ALL_WAYS
    assert report["made at the end"] == ("made", "EmailAddress", ADDRESS, 5)


# --- the reason text ------------------------------------------------------------------


class OwnFormat(mod.EmailNotValidError):
    def __format__(self, spec):
        return "formatted."


class OwnStr(mod.EmailNotValidError):
    def __str__(self):
        return "own str..."


class RaisingStr(mod.EmailNotValidError):
    def __str__(self):
        raise LookupError("no str")


class FormattingMeta(type):
    def __format__(cls, spec):
        return "the metaclass's"


class WithMetaclass(mod.EmailNotValidError, metaclass=FormattingMeta):
    pass


class StrSubclassText(mod.EmailNotValidError):
    def __str__(self):
        return StrSubclass("subclass text.")


REASONS = {
    "plain": (mod.EmailNotValidError("The domain is bad."), "The domain is bad"),
    "own __format__": (OwnFormat("ignored"), "formatted"),
    "own __str__": (OwnStr("ignored"), "own str"),
    "metaclass __format__": (WithMetaclass("The metaclass's own."), "The metaclass's own"),
    "str subclass from __str__": (StrSubclassText(), "subclass text"),
}


@pytest.fixture
def validator_raises(monkeypatch):
    def bind(error):
        def validate_email(email, **kwargs):
            raise error

        monkeypatch.setattr(mod, "validate_email", validate_email)

    return bind


@pytest.mark.parametrize("case", REASONS)
def test_reason_text(validator_raises, case):
    error, reason = REASONS[case]
    validator_raises(error)
    assert EmailAddress.validate(ADDRESS) == (False, reason)
    assert f"{error}".rstrip(".") == reason


def test_raising_str_propagates(validator_raises):
    validator_raises(RaisingStr())
    with pytest.raises(LookupError, match="no str") as caught:
        EmailAddress.validate(ADDRESS)
    assert [line for _, _, line in module_trace_entries(caught.value.__traceback__)][-1] == 79


# --- the class changed ----------------------------------------------------------------


def both_ways(*args):
    return made(lambda: EmailAddress(*args)), made(lambda: generic(*args))


@pytest.fixture
def restore_class():
    saved = {key: vars(EmailAddress)[key] for key in ("__init__", "_EmailAddress__email")}
    yield
    for key, value in saved.items():
        setattr(EmailAddress, key, value)


@pytest.mark.changes_class
def test_init_reassigned_restored_and_deleted(restore_class):
    original = vars(EmailAddress)["__init__"]
    calls = []

    def replacement(self, *args):
        calls.append(args)
        original(self, *args)

    EmailAddress.__init__ = replacement
    fast, slow = both_ways(ADDRESS, 5)
    assert fast == slow == ("made", "EmailAddress", ADDRESS, 5)
    assert calls == [(ADDRESS, 5), (ADDRESS, 5)]

    EmailAddress.__init__ = original
    fast, slow = both_ways(ADDRESS, 5)
    assert fast == slow == ("made", "EmailAddress", ADDRESS, 5)

    del EmailAddress.__init__
    fast, slow = both_ways(ADDRESS, 5)
    assert fast == slow
    assert fast[:2] == ("raised", "TypeError")
    instance = EmailAddress()
    with pytest.raises(AttributeError):
        _ = instance.email


@pytest.fixture
def abstract_class():
    EmailAddress.__abstractmethods__ = frozenset({"check"})
    yield
    del EmailAddress.__abstractmethods__


@pytest.mark.changes_class
def test_abstract_class_is_not_constructed(abstract_class):
    message = "Can't instantiate abstract class EmailAddress without an implementation for abstract method 'check'"
    assert both_ways(ADDRESS, 5) == (("raised", "TypeError", message, None, []),) * 2


def test_replaced_new_is_called():
    # In a fresh interpreter: a class whose __new__ was set goes on looking it up.
    call = ("EmailAddress", (ADDRESS,), {"timeout": 5})
    assert run_scenario_report("replaced_new.py") == ("not an instance", "not an instance", [call, call])


@pytest.mark.changes_class
def test_slot_name_rebound(restore_class):
    instance = EmailAddress(ADDRESS, 5)
    EmailAddress._EmailAddress__email = property(lambda self: "rebound", lambda self, value: None)
    assert instance.email == "rebound"
    instance.email = "joe@b.example"
    assert instance.email == "rebound"


class OtherSlots:
    __slots__ = ("_EmailAddress__email",)


# A member descriptor bound to a slot's name: the slot's reads and writes are then the
# descriptor's, which refuses an instance of another class.
SLOT_DESCRIPTORS = {
    "another class's slot": (
        lambda: vars(OtherSlots)["_EmailAddress__email"],
        (
            "raised",
            "TypeError",
            "descriptor '_EmailAddress__email' for 'OtherSlots' objects doesn't apply to a 'EmailAddress' object",
            None,
            [(trace_name("email"), MODULE_SOURCE_PATH, 36)],
        ),
        (
            "raised",
            "TypeError",
            "descriptor '_EmailAddress__email' for 'OtherSlots' objects doesn't apply to a 'EmailAddress' object",
            None,
            [(trace_name("email"), MODULE_SOURCE_PATH, 41)],
        ),
        5,
    ),
    "the timeout slot's": (
        lambda: vars(EmailAddress)["_EmailAddress__timeout"],
        ("raised", "TypeError", "Expected str, got int", None, [(trace_name("email"), MODULE_SOURCE_PATH, 36)]),
        ("returned", "None"),
        "joe@b.example",
    ),
}


@pytest.mark.changes_class
@pytest.mark.parametrize("case", SLOT_DESCRIPTORS)
def test_slot_name_bound_to_a_member_descriptor(restore_class, case):
    descriptor, read, write, timeout_after = SLOT_DESCRIPTORS[case]
    instance = EmailAddress(ADDRESS, 5)
    EmailAddress._EmailAddress__email = descriptor()
    assert outcome(lambda: instance.email) == read
    assert outcome(lambda: setattr(instance, "email", "joe@b.example")) == write
    assert instance.timeout == timeout_after


# The constructor as the decorator hands it back is called as the generic type call calls
# it: with the instance first only when it is a method descriptor, through its __get__
# when it has one, and with the caller's arguments alone otherwise.
@pytest.mark.parametrize(
    "kind, called_on, slots",
    [
        ("plain callable", "nothing", ("empty", "empty")),
        ("binding descriptor", "EmailAddress", (ADDRESS, 5)),
        ("function", "EmailAddress", (ADDRESS, 5)),
    ],
)
def test_constructor_of_each_kind_called_as_the_type_call_calls_it(kind, called_on, slots):
    report = run_scenario_report("init_kinds.py", ADDRESS, logger=logger_folder("init_kinds"), env={"INIT_KIND": kind})
    assert report == {
        ("by position", way): ([(called_on, (ADDRESS, 5), {})], slots) for way in ("class call", "type call")
    } | {
        ("by keyword", way): ([(called_on, (), {"email": ADDRESS, "timeout": 5})], slots)
        for way in ("class call", "type call")
    }
