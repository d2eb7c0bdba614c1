"""The seven method objects of EmailAddress: metadata, code objects, attribute rules,
descriptor behaviour, pickling, weak references, garbage collection and their type.

The checks run in process on the method objects themselves (looked up through the
shipped logger's wrappers); pickling by qualified name, what the class namespace hands
out and cycles that free the class need the class namespace to hold the objects
themselves, or a class that can be dropped, and run in a fresh interpreter
(tests/scenarios/method_object*.py) with a logger whose decorators return their argument.
"""

import dis
import gc
import inspect
import io
import re
import sys
import types
import warnings
import weakref

import pytest

from doubles import StrSubclass, descriptor_get_slot
from support import MODULE_SOURCE_PATH, method_object, run_scenario_report
from tolvane import email_address as mod
from tolvane.email_address import EmailAddress

# The method objects by the member they implement.
F = {
    "init": method_object("__init__"),
    "email_get": method_object("email.fget"),
    "email_set": method_object("email.fset"),
    "validate": method_object("validate"),
    "timeout_get": method_object("timeout.fget"),
    "timeout_set": method_object("timeout.fset"),
    "is_valid": method_object("is_valid.fget"),
}
SCENARIO_KEYS = {
    "init": "__init__",
    "email_get": "email.fget",
    "email_set": "email.fset",
    "validate": "validate",
    "timeout_get": "timeout.fget",
    "timeout_set": "timeout.fset",
    "is_valid": "is_valid.fget",
}

INDENT = " " * 12
VALIDATE_DOC = "\n".join(
    [
        "",
        INDENT + "Validates the email address in sync / async mode.",
        "",
        INDENT + ":param email: 'jane.doe@example.com'",
        INDENT + ":param timeout: 0..X sec",
        INDENT + ":return:",
        INDENT,
    ]
)

# key: (__name__, __qualname__, __doc__, __defaults__, annotation items, co_firstlineno,
#       co_argcount, co_varnames, signature)
TABLE = {
    "init": (
        "__init__",
        "EmailAddress.__init__",
        None,
        (None, 15),
        [("email", "str"), ("timeout", "int")],
        23,
        3,
        ("self", "email", "timeout"),
        "(self, email: 'str' = None, timeout: 'int' = 15)",
    ),
    "email_get": ("email", "EmailAddress.email", None, None, [("return", "str")], 34, 1, ("self",), "(self) -> 'str'"),
    "email_set": (
        "email",
        "EmailAddress.email",
        None,
        None,
        [("email", "str")],
        39,
        2,
        ("self", "email"),
        "(self, email: 'str')",
    ),
    "validate": (
        "validate",
        "EmailAddress.validate",
        VALIDATE_DOC,
        (2,),
        [("email", "str"), ("timeout", "int"), ("return", "tuple[bool, str]")],
        45,
        2,
        ("email", "timeout", "res", "status", "message", "exc"),
        "(email: 'str', timeout: 'int' = 2) -> 'tuple[bool, str]'",
    ),
    "timeout_get": ("timeout", "EmailAddress.timeout", None, None, [], 84, 1, ("self",), "(self)"),
    "timeout_set": (
        "timeout",
        "EmailAddress.timeout",
        None,
        None,
        [("value", "int")],
        88,
        2,
        ("self", "value"),
        "(self, value: 'int')",
    ),
    "is_valid": (
        "is_valid",
        "EmailAddress.is_valid",
        None,
        None,
        [("return", "bool")],
        98,
        1,
        ("self", "status", "message"),
        "(self) -> 'bool'",
    ),
}

ALIASES = [
    ("func_name", "__name__"),
    ("func_doc", "__doc__"),
    ("func_dict", "__dict__"),
    ("func_globals", "__globals__"),
    ("func_closure", "__closure__"),
    ("func_code", "__code__"),
    ("func_defaults", "__defaults__"),
]


def metadata(f):
    code = f.__code__
    return {
        "type": repr(type(f)),
        "__name__": f.__name__,
        "__qualname__": f.__qualname__,
        "__module__": f.__module__,
        "__doc__": f.__doc__,
        "__defaults__": f.__defaults__,
        "__kwdefaults__": f.__kwdefaults__,
        "__annotations__": [(k, v) for k, v in f.__annotations__.items()],
        "annotation types": {type(v).__name__ for v in f.__annotations__.values()} - {"str"},
        "__globals__ is the module namespace": f.__globals__ is vars(mod),
        "__closure__": f.__closure__,
        "__dict__": f.__dict__,
        "_is_coroutine is False": f._is_coroutine is False,
        "aliases differing": [a for a, d in ALIASES if getattr(f, a) is not getattr(f, d)],
        "co_name": code.co_name,
        "co_qualname is co_name": code.co_qualname is code.co_name,
        "co_filename": code.co_filename,
        "co_firstlineno": code.co_firstlineno,
        "co_argcount": code.co_argcount,
        "co_posonlyargcount": code.co_posonlyargcount,
        "co_kwonlyargcount": code.co_kwonlyargcount,
        "co_nlocals": code.co_nlocals,
        "co_varnames": code.co_varnames,
        "co_flags": code.co_flags,
        "co_stacksize": code.co_stacksize,
        "empty tuples": [code.co_consts, code.co_names, code.co_freevars, code.co_cellvars],
        "co_exceptiontable": code.co_exceptiontable,
        "signature": str(inspect.signature(f)),
    }


@pytest.mark.parametrize("key", list(TABLE))
def test_metadata(key):
    name, qualname, doc, defaults, annotations, firstlineno, argcount, varnames, signature = TABLE[key]
    assert metadata(F[key]) == {
        "type": "<class 'tolvane.email_address.native_function'>",
        "__name__": name,
        "__qualname__": qualname,
        "__module__": "tolvane.email_address",
        "__doc__": doc,
        "__defaults__": defaults,
        "__kwdefaults__": None,
        "__annotations__": annotations,
        "annotation types": set(),
        "__globals__ is the module namespace": True,
        "__closure__": None,
        "__dict__": {},
        "_is_coroutine is False": True,
        "aliases differing": [],
        "co_name": name,
        "co_qualname is co_name": True,
        "co_filename": MODULE_SOURCE_PATH,
        "co_firstlineno": firstlineno,
        "co_argcount": argcount,
        "co_posonlyargcount": 0,
        "co_kwonlyargcount": 0,
        "co_nlocals": len(varnames),
        "co_varnames": varnames,
        "co_flags": 3,
        "co_stacksize": 1,
        "empty tuples": [(), (), (), ()],
        "co_exceptiontable": b"",
        "signature": signature,
    }


def test_signatures_evaluate_string_annotations_in_the_module_namespace():
    assert {key: str(inspect.signature(f, eval_str=True)) for key, f in F.items()} == {
        "init": "(self, email: str = None, timeout: int = 15)",
        "email_get": "(self) -> str",
        "email_set": "(self, email: str)",
        "validate": "(email: str, timeout: int = 2) -> tuple[bool, str]",
        "timeout_get": "(self)",
        "timeout_set": "(self, value: int)",
        "is_valid": "(self) -> bool",
    }


def _varint(table, i):
    byte = table[i]
    value, shift, i = byte & 63, 0, i + 1
    while byte & 64:
        byte = table[i]
        shift += 6
        value |= (byte & 63) << shift
        i += 1
    return value, i


def _svarint(table, i):
    value, i = _varint(table, i)
    return (-(value >> 1) if value & 1 else value >> 1), i


def decode_location_table(table, firstlineno):
    """Decode a 3.13 location table into ``(code units, (line, end line, column, end column))``."""
    entries, line, i = [], firstlineno, 0
    while i < len(table):
        head = table[i]
        assert head & 0x80, f"byte {i} does not start an entry"
        kind, units, i = (head >> 3) & 15, (head & 7) + 1, i + 1
        if kind == 15:
            position = (None, None, None, None)
        elif kind == 14:
            delta, i = _svarint(table, i)
            end_delta, i = _varint(table, i)
            column, i = _varint(table, i)
            end_column, i = _varint(table, i)
            line += delta
            position = (line, line + end_delta, column - 1 if column else None, end_column - 1 if end_column else None)
        elif kind == 13:
            delta, i = _svarint(table, i)
            line += delta
            position = (line, line, None, None)
        elif kind >= 10:
            line += kind - 10
            position = (line, line, table[i], table[i + 1])
            i += 2
        else:
            second = table[i]
            column = (kind << 3) | ((second >> 4) & 7)
            position = (line, line, column, column + (second & 15))
            i += 1
        entries.append((units, position))
    return entries


@pytest.mark.parametrize("key", list(TABLE))
def test_location_table_code_and_disassembly(key):
    f = F[key]
    code = f.__code__
    first = code.co_firstlineno
    decoded = decode_location_table(code.co_linetable, first)
    assert [units for units, _ in decoded] == [1] * len(decoded)
    positions = [position for _, position in decoded]
    assert positions[0] == (first, first, 8, 9)
    lines = [position[0] for position in positions]
    assert lines == sorted(lines) and lines[0] == first
    assert list(code.co_positions()) == positions
    merged = []
    for unit, line in enumerate(lines):
        if merged and merged[-1][2] == line:
            merged[-1] = (merged[-1][0], 2 * unit + 2, line)
        else:
            merged.append((2 * unit, 2 * unit + 2, line))
    assert list(code.co_lines()) == merged
    assert len(code.co_code) == (2 * len(code.co_linetable) + 4) // 4 * 4
    # Code that raises if run, as the interpreter's empty code objects have: what follows
    # the raise is never reached.
    opnames = [instruction.opname for instruction in dis.get_instructions(code, show_caches=True)]
    assert opnames[:3] == ["RESUME", "LOAD_ASSERTION_ERROR", "RAISE_VARARGS"]
    assert set(opnames[3:]) == {"NOP"}
    assert [i.line_number for i in dis.get_instructions(f) if i.starts_line] == [line for _, _, line in merged]
    listing = io.StringIO()
    dis.dis(f, file=listing)
    assert listing.getvalue().split()[0] == str(first)


# Each code unit's (line, start column, end column) in the module's source: the def line,
# then the parameters' annotations and the body's statements.  co_lines() gives the code
# units' byte ranges by line, consecutive units on one line merged.
POSITIONS = {
    "init": [(23, 8, 9), (26, 15, 18), (27, 17, 20), (29, 8, 26), (30, 8, 30)],
    "email_get": [(34, 8, 9), (34, 23, 26), (36, 8, 27)],
    "email_set": [(39, 8, 9), (39, 27, 30), (41, 8, 28)],
    "validate": [
        (45, 8, 9),
        (48, 15, 18),
        (49, 17, 20),
        (50, 9, 25),
        (65, 12, 83),
        (71, 12, 47),
        (72, 16, 62),
        (79, 12, 45),
        (81, 8, 30),
    ],
    "timeout_get": [(84, 8, 9), (86, 8, 29)],
    "timeout_set": [(88, 8, 9), (89, 19, 22), (94, 8, 30)],
    "is_valid": [(98, 8, 9), (98, 26, 30), (100, 8, 91)],
}
LINES = {
    "init": [(0, 2, 23), (2, 4, 26), (4, 6, 27), (6, 8, 29), (8, 10, 30)],
    "email_get": [(0, 4, 34), (4, 6, 36)],
    "email_set": [(0, 4, 39), (4, 6, 41)],
    "validate": [
        (0, 2, 45),
        (2, 4, 48),
        (4, 6, 49),
        (6, 8, 50),
        (8, 10, 65),
        (10, 12, 71),
        (12, 14, 72),
        (14, 16, 79),
        (16, 18, 81),
    ],
    "timeout_get": [(0, 2, 84), (2, 4, 86)],
    "timeout_set": [(0, 2, 88), (2, 4, 89), (4, 6, 94)],
    "is_valid": [(0, 4, 98), (4, 6, 100)],
}


@pytest.mark.parametrize("key", list(TABLE))
def test_code_positions_and_lines(key):
    code = F[key].__code__
    assert list(code.co_positions()) == [(line, line, start, end) for line, start, end in POSITIONS[key]]
    assert list(code.co_lines()) == LINES[key]


# The line of each method's raise: the position of its third code unit, which the
# location table of the timeout getter does not cover.
RAISE_LINES = {key: POSITIONS[key][2][0] if len(POSITIONS[key]) > 2 else None for key in POSITIONS}


def test_code_run_as_a_function_raises():
    # In a fresh interpreter: code that cannot be run would abort it.
    report = run_scenario_report("method_code_run.py")
    expected = ("AssertionError", "", MODULE_SOURCE_PATH)
    assert report == {
        SCENARIO_KEYS[key]: {way: (*expected, RAISE_LINES[key]) for way in ("plain", "traced", "monitored")}
        for key in TABLE
    }


def test_getter_and_setter_of_email_share_the_qualified_name():
    p = EmailAddress.__dict__["email"]
    assert (p.fget.__qualname__, p.fset.__qualname__, p.fget.__code__.co_qualname, p.fset.__code__.co_varnames) == (
        "EmailAddress.email",
        "EmailAddress.email",
        "email",
        ("self", "email"),
    )


def test_name_doc_and_annotations_are_made_once():
    f, getter = F["validate"], F["timeout_get"]
    name, doc = f.__name__, f.__doc__
    first = getter.__annotations__
    assert {
        "same name": f.__name__ is name and f.func_name is name,
        "name interned": sys.intern(name) is name,
        "same doc": f.__doc__ is doc and f.func_doc is doc,
        "first annotations": first,
        "same annotations": getter.__annotations__ is first,
    } == {"same name": True, "name interned": True, "same doc": True, "first annotations": {}, "same annotations": True}


DELETE = object()


def plain():
    pass


class TupleSubclass(tuple):
    pass


class DictSubclass(dict):
    pass


def attempt(f, attr, value=DELETE):
    """Change (or delete) one attribute: ("rejected", exception type, message, value
    unchanged) or ("accepted", value check, warnings).  The value check is "same" when the
    attribute then reads back as the very object stored, else the repr of what it reads."""
    before = getattr(f, attr)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            if value is DELETE:
                delattr(f, attr)
            else:
                setattr(f, attr, value)
        except Exception as exc:
            return ("rejected", type(exc).__name__, str(exc), getattr(f, attr) is before)
    after = getattr(f, attr)
    check = "same" if value is not DELETE and after is value else repr(after)
    return ("accepted", check, [(w.category.__name__, str(w.message), w.filename) for w in caught])


def read_only(f, attr, value=DELETE):
    status, kind, _, unchanged = attempt(f, attr, value)
    return (status, kind, unchanged)


RESTORED = ("__name__", "__qualname__", "__doc__", "__module__", "__defaults__", "__kwdefaults__", "__annotations__")


@pytest.fixture
def restored_method_objects(monkeypatch):
    """Puts back every attribute the case changes, the warning filters and validate_email."""
    original = {key: {attr: getattr(f, attr) for attr in RESTORED} for key, f in F.items()}
    monkeypatch.setattr(mod, "validate_email", mod.validate_email)
    with warnings.catch_warnings():
        yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for key, f in F.items():
            for attr, value in original[key].items():
                setattr(f, attr, value)
            f.__dict__.clear()


DEFAULTS_WARNING = ("RuntimeWarning", "changes to __defaults__ will not affect the values used in calls", __file__)
# Read-only attributes give the interpreter's AttributeError and keep their value.
READ_ONLY = ("rejected", "AttributeError", True)
KWDEFAULTS_WARNING = ("RuntimeWarning", "changes to __kwdefaults__ will not affect the values used in calls", __file__)


def set_refused(attribute, kind):
    """The outcome of storing a value of the wrong kind: a TypeError, the value kept."""
    return ("rejected", "TypeError", f"{attribute} must be set to a {kind} object", True)


ATTRIBUTE_CASES = [
    ("name-int", lambda: attempt(F["validate"], "__name__", 5), set_refused("__name__", "string")),
    ("name-delete", lambda: attempt(F["validate"], "__name__"), set_refused("__name__", "string")),
    ("name-alias-int", lambda: attempt(F["validate"], "func_name", 5), set_refused("__name__", "string")),
    ("name-str", lambda: attempt(F["validate"], "__name__", "renamed"), ("accepted", "same", [])),
    ("name-str-subclass", lambda: attempt(F["validate"], "__name__", StrSubclass("renamed")), ("accepted", "same", [])),
    ("qualname-int", lambda: attempt(F["init"], "__qualname__", 5), set_refused("__qualname__", "string")),
    ("qualname-delete", lambda: attempt(F["init"], "__qualname__"), set_refused("__qualname__", "string")),
    (
        "qualname-str-subclass",
        lambda: attempt(F["init"], "__qualname__", StrSubclass("Other.name")),
        ("accepted", "same", []),
    ),
    ("doc-any-object", lambda: attempt(F["validate"], "__doc__", 5), ("accepted", "same", [])),
    ("doc-delete", lambda: attempt(F["validate"], "__doc__"), ("accepted", "None", [])),
    ("doc-alias-delete", lambda: attempt(F["validate"], "func_doc"), ("accepted", "None", [])),
    ("module-any-object", lambda: attempt(F["email_get"], "__module__", 5), ("accepted", "same", [])),
    ("module-delete", lambda: attempt(F["email_get"], "__module__"), ("accepted", "None", [])),
    ("dict-new-dict", lambda: attempt(F["email_get"], "__dict__", {"a": 1}), ("accepted", "same", [])),
    ("globals-read-only", lambda: read_only(F["init"], "__globals__", {}), READ_ONLY),
    ("globals-alias-read-only", lambda: read_only(F["init"], "func_globals", {}), READ_ONLY),
    ("closure-read-only", lambda: read_only(F["init"], "__closure__", ()), READ_ONLY),
    ("closure-alias-read-only", lambda: read_only(F["init"], "func_closure", ()), READ_ONLY),
    ("code-read-only", lambda: read_only(F["init"], "__code__", plain.__code__), READ_ONLY),
    ("code-alias-read-only", lambda: read_only(F["init"], "func_code", plain.__code__), READ_ONLY),
    ("code-delete", lambda: read_only(F["init"], "__code__"), READ_ONLY),
    ("is-coroutine-read-only", lambda: read_only(F["init"], "_is_coroutine", True), READ_ONLY),
    ("defaults-list", lambda: attempt(F["init"], "__defaults__", [None, 30]), set_refused("__defaults__", "tuple")),
    (
        "defaults-alias-list",
        lambda: attempt(F["init"], "func_defaults", [None, 30]),
        set_refused("__defaults__", "tuple"),
    ),
    (
        "defaults-tuple",
        lambda: attempt(F["init"], "__defaults__", (None, 30)),
        ("accepted", "same", [DEFAULTS_WARNING]),
    ),
    (
        "defaults-tuple-subclass",
        lambda: attempt(F["validate"], "__defaults__", TupleSubclass((9,))),
        ("accepted", "same", [DEFAULTS_WARNING]),
    ),
    ("defaults-none", lambda: attempt(F["validate"], "__defaults__", None), ("accepted", "same", [DEFAULTS_WARNING])),
    (
        "defaults-on-getter",
        lambda: attempt(F["email_get"], "__defaults__", (1,)),
        ("accepted", "same", [DEFAULTS_WARNING]),
    ),
    ("defaults-delete", lambda: attempt(F["init"], "__defaults__"), ("accepted", "None", [DEFAULTS_WARNING])),
    ("kwdefaults-list", lambda: attempt(F["init"], "__kwdefaults__", []), set_refused("__kwdefaults__", "dict")),
    (
        "kwdefaults-dict",
        lambda: attempt(F["init"], "__kwdefaults__", {"timeout": 1}),
        ("accepted", "same", [KWDEFAULTS_WARNING]),
    ),
    (
        "kwdefaults-dict-subclass",
        lambda: attempt(F["init"], "__kwdefaults__", DictSubclass()),
        ("accepted", "same", [KWDEFAULTS_WARNING]),
    ),
    ("kwdefaults-delete", lambda: attempt(F["init"], "__kwdefaults__"), ("accepted", "None", [KWDEFAULTS_WARNING])),
    ("annotations-int", lambda: attempt(F["validate"], "__annotations__", 5), set_refused("__annotations__", "dict")),
    ("annotations-list", lambda: attempt(F["validate"], "__annotations__", []), set_refused("__annotations__", "dict")),
    (
        "annotations-dict-subclass",
        lambda: attempt(F["validate"], "__annotations__", DictSubclass(x="y")),
        ("accepted", "same", []),
    ),
    ("annotations-none-clears", lambda: attempt(F["validate"], "__annotations__", None), ("accepted", "{}", [])),
    ("annotations-delete-clears", lambda: attempt(F["validate"], "__annotations__"), ("accepted", "{}", [])),
]


def set_other_attribute():
    f = F["init"]
    f.marker = 1
    return (f.__dict__, f.func_dict is f.__dict__)


def delete_other_attribute():
    f = F["init"]
    f.marker = 1
    del f.marker
    return f.__dict__


def annotations_after_clear():
    f = F["validate"]
    f.__annotations__ = None
    annotations = f.__annotations__
    return annotations is f.__annotations__


def name_after_failed_set():
    attempt(F["validate"], "__name__", 5)
    return F["validate"].__name__


def repr_and_reduce_after_qualname():
    f = F["init"]
    f.__qualname__ = "Other.name"
    return (repr(f).startswith("<function Other.name at 0x"), f.__reduce__())


def set_under_warning_as_error(attr, value):
    f = F["init"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            setattr(f, attr, value)
        except RuntimeWarning as warning:
            caught = str(warning)
    return (caught, getattr(f, attr))


def changed_quietly(key, attr, value=DELETE):
    warnings.simplefilter("ignore")
    if value is DELETE:
        delattr(F[key], attr)
    else:
        setattr(F[key], attr, value)


def constructor_without_defaults():
    changed_quietly("init", "__defaults__")
    try:
        EmailAddress()
    except TypeError as exc:
        error = str(exc)
    return (EmailAddress("a@b.c").timeout, error)


def validate_with_changed_defaults():
    changed_quietly("validate", "__defaults__", (99,))
    seen = []
    mod.validate_email = lambda email, **kw: seen.append(kw["timeout"])
    EmailAddress.validate("a@b.c")
    return seen


def constructor_timeout_after(attr, value):
    changed_quietly("init", attr, value)
    return EmailAddress("a@b.c").timeout


GENERIC_CASES = [
    # __dict__ follows the interpreter's generic rules: compare with a Python function.
    ("dict-int", lambda: attempt(F["init"], "__dict__", 5) == attempt(plain, "__dict__", 5), True),
    ("dict-delete", lambda: attempt(F["init"], "__dict__") == attempt(plain, "__dict__"), True),
    ("other-attribute-goes-to-dict", set_other_attribute, ({"marker": 1}, True)),
    ("delete-other-attribute", delete_other_attribute, {}),
    ("annotations-after-clear-kept", annotations_after_clear, True),
    ("failed-set-keeps-name", name_after_failed_set, "validate"),
    ("qualname-drives-repr-and-reduce", repr_and_reduce_after_qualname, (True, "Other.name")),
    (
        "defaults-warning-as-error-stores-nothing",
        lambda: set_under_warning_as_error("__defaults__", (None, 30)),
        ("changes to __defaults__ will not affect the values used in calls", (None, 15)),
    ),
    (
        "kwdefaults-warning-as-error-stores-nothing",
        lambda: set_under_warning_as_error("__kwdefaults__", {"timeout": 3}),
        ("changes to __kwdefaults__ will not affect the values used in calls", None),
    ),
    # Binding keeps using its own constants whatever the attributes say.
    ("constructor-ignores-changed-defaults", lambda: constructor_timeout_after("__defaults__", (None, 30)), 15),
    ("constructor-ignores-kwdefaults", lambda: constructor_timeout_after("__kwdefaults__", {"timeout": 30}), 15),
    (
        "constructor-ignores-deleted-defaults",
        constructor_without_defaults,
        (15, "Argument 'email' has incorrect type (expected str, got NoneType)"),
    ),
    ("validate-ignores-changed-defaults", validate_with_changed_defaults, [2]),
]


ATTRIBUTE_TABLE = ATTRIBUTE_CASES + GENERIC_CASES


@pytest.mark.parametrize("case_id, case, expected", ATTRIBUTE_TABLE, ids=[c[0] for c in ATTRIBUTE_TABLE])
def test_attributes(restored_method_objects, case_id, case, expected):
    assert case() == expected


class Holder:
    """Holds the constructor's method object as a class attribute, as a class namespace does."""

    init = F["init"]


def test_descriptor_behaviour():
    inst = EmailAddress("a@b.c", 3)
    holder = Holder()
    bound = holder.init
    getter = F["email_get"]
    assert {
        "instance gives bound method": type(bound) is types.MethodType
        and bound.__self__ is holder
        and bound.__func__ is F["init"],
        "class gives itself": Holder.init is F["init"],
        "__get__ with instance": getter.__get__(inst, EmailAddress).__self__ is inst,
        "__get__ without instance": getter.__get__(None, EmailAddress) is getter,
        "slot with None for the instance": descriptor_get_slot(getter, None, EmailAddress) is getter,
        "slot with an instance": descriptor_get_slot(getter, inst, EmailAddress).__self__ is inst,
        "validate object binds like any other": F["validate"].__get__("x@y.z").__self__ == "x@y.z",
        "bound call": (F["init"].__get__(inst)("n@x.y", 4), inst.email, inst.timeout),
        "method descriptor flag": bool(type(getter).__flags__ & (1 << 17)),
        "vectorcall flag": bool(type(getter).__flags__ & (1 << 11)),
    } == {
        "instance gives bound method": True,
        "class gives itself": True,
        "__get__ with instance": True,
        "__get__ without instance": True,
        "slot with None for the instance": True,
        "slot with an instance": True,
        "validate object binds like any other": True,
        "bound call": (None, "n@x.y", 4),
        "method descriptor flag": True,
        "vectorcall flag": True,
    }


@pytest.fixture(scope="module")
def in_namespace():
    return run_scenario_report("method_objects_in_namespace.py")


def test_class_namespace_hands_out_the_method_objects(in_namespace):
    assert in_namespace["namespace"] == {
        "class gives __init__ itself": True,
        "validate through class": True,
        "validate through instance": True,
    }


# Pickling refers to the qualified name, which leads through the class to the object
# itself for __init__ and validate, but to the property for the accessors.
@pytest.mark.parametrize(
    "key, round_trips",
    [
        ("init", True),
        ("validate", True),
        ("email_get", False),
        ("email_set", False),
        ("timeout_get", False),
        ("timeout_set", False),
        ("is_valid", False),
    ],
)
def test_reduce_and_pickle_by_qualified_name(in_namespace, key, round_trips):
    reduced, pickled, copied, deep_copied = in_namespace["pickling"][SCENARIO_KEYS[key]]
    assert reduced == TABLE[key][1]
    assert pickled == [True if round_trips else "PicklingError"] * in_namespace["protocols"]
    assert (copied, deep_copied) == (True, True)


@pytest.mark.parametrize("key", list(TABLE))
def test_repr_weak_references_and_tracking(key):
    f = F[key]
    match = re.fullmatch(r"<function (\S+) at (0x[0-9a-f]+)>", repr(f))
    assert match and match.group(1) == TABLE[key][1] and int(match.group(2), 16) == id(f), repr(f)
    assert weakref.ref(f)() is f
    assert gc.is_tracked(f)
    # Read first: the attribute dictionary is made on its first read, which an earlier test
    # in this process may or may not have done.
    attributes = f.__dict__
    assert any(referent is attributes for referent in gc.get_referents(f))
    assert type(f).__weakrefoffset__ > 0


# Cycles through each attribute that can hold an arbitrary object, either back to the
# class or, through a tuple (which cannot break a cycle itself), back to the method
# object: once the class is dropped, the collector must free every method object.
@pytest.mark.parametrize(
    "attribute",
    [
        "none",
        "__dict__",
        "__dict__ to itself",
        "__defaults__",
        "__defaults__ to itself",
        "__kwdefaults__",
        "__annotations__",
        "__doc__",
        "__doc__ to itself",
        "__module__",
        "__module__ to itself",
    ],
)
def test_cycle_through_method_object_is_collected(attribute):
    assert run_scenario_report("method_object_cycle.py", attribute) == ([True, True], 0)


# A finaliser that runs while the collector clears a cycle can still reach a method object
# the collector has cleared (tests/scenarios/cleared_method_object.py): every reader must
# work on it.  Its names read empty and its docstring None, as a cleared Python function's;
# its code object and globals are the module's own and stay.
@pytest.mark.parametrize(
    "key, code_name, call_message",
    [
        ("__init__", "__init__", "__init__() takes at least 1 positional argument (0 given)"),
        ("validate", "validate", "validate() takes at least 1 positional argument (0 given)"),
        ("is_valid.fget", "is_valid", "is_valid() takes exactly 1 positional argument (0 given)"),
    ],
)
def test_cleared_method_object_can_be_read(key, code_name, call_message):
    assert run_scenario_report("cleared_method_object.py", key) == {
        "repr": ("value", "<function  at ADDRESS>"),
        "__reduce__": ("value", ""),
        "__qualname__": ("value", ""),
        "__name__": ("value", ""),
        "__doc__": ("value", None),
        "__module__": ("value", None),
        "__globals__ is the module namespace": ("value", True),
        "__code__.co_name": ("value", code_name),
        "__closure__": ("value", None),
        "__defaults__": ("value", None),
        "__kwdefaults__": ("value", None),
        "__annotations__": ("value", {}),
        "__dict__": ("value", {}),
        "_is_coroutine": ("value", False),
        "call without arguments": ("raised", "TypeError", call_message),
        "__qualname__ set": ("value", "Renamed.qualname"),
        "__name__ set": ("value", "renamed"),
        "__defaults__ set": ("value", (1,)),
    }


def test_type_is_not_instantiable_and_immutable():
    T = type(F["init"])
    out = {"name": (repr(T), T.__name__, T.__base__ is object)}
    for label, action in [
        ("call", lambda: T()),
        ("set", lambda: setattr(T, "extra", 1)),
        ("replace", lambda: setattr(T, "__repr__", lambda self: "x")),
        ("delete", lambda: delattr(T, "__reduce__")),
    ]:
        with pytest.raises(TypeError) as caught:
            action()
        out[label] = str(caught.value)
    out["immutable flag"] = bool(T.__flags__ & (1 << 8))
    assert out == {
        "name": ("<class 'tolvane.email_address.native_function'>", "native_function", True),
        "call": "cannot create 'tolvane.email_address.native_function' instances",
        "set": "cannot set 'extra' attribute of immutable type 'tolvane.email_address.native_function'",
        "replace": "cannot set '__repr__' attribute of immutable type 'tolvane.email_address.native_function'",
        "delete": "cannot set '__reduce__' attribute of immutable type 'tolvane.email_address.native_function'",
        "immutable flag": True,
    }
