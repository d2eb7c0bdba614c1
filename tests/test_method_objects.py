"""The seven method objects of EmailAddress: metadata, code objects, attribute rules,
descriptor behaviour, pickling, weak references, garbage collection and their type.

Every check runs in a fresh interpreter with a logger whose decorators return their
argument unchanged, so the class namespace holds the method objects themselves.
"""

import re

import pytest

from support import MODULE_SOURCE_PATH, run_cases, run_python_report

# Names the method objects by the member they implement, reached through the class
# namespace and the properties.
SETUP = '''
import sys, warnings
from tolvane.email_address import EmailAddress
mod = sys.modules["tolvane.email_address"]
ns = EmailAddress.__dict__
F = {
    "init": ns["__init__"],
    "email_get": ns["email"].fget,
    "email_set": ns["email"].fset,
    "validate": ns["validate"].__func__,
    "timeout_get": ns["timeout"].fget,
    "timeout_set": ns["timeout"].fset,
    "is_valid": ns["is_valid"].fget,
}
'''

INDENT = " " * 12
VALIDATE_DOC = "\n".join([
    "",
    INDENT + "Validates the email address in sync / async mode.",
    "",
    INDENT + ":param email: 'jane.doe@example.com'",
    INDENT + ":param timeout: 0..X sec",
    INDENT + ":return:",
    INDENT,
])

# key: (__name__, __qualname__, __doc__, __defaults__, annotation items, co_firstlineno,
#       co_argcount, co_varnames, signature)
TABLE = {
    "init": ("__init__", "EmailAddress.__init__", None, (None, 15), [("email", "str"), ("timeout", "int")],
             23, 3, ("self", "email", "timeout"), "(self, email: 'str' = None, timeout: 'int' = 15)"),
    "email_get": ("email", "EmailAddress.email", None, None, [("return", "str")],
                  34, 1, ("self",), "(self) -> 'str'"),
    "email_set": ("email", "EmailAddress.email", None, None, [("email", "str")],
                  39, 2, ("self", "email"), "(self, email: 'str')"),
    "validate": ("validate", "EmailAddress.validate", VALIDATE_DOC, (2,),
                 [("email", "str"), ("timeout", "int"), ("return", "tuple[bool, str]")],
                 45, 2, ("email", "timeout", "res", "status", "message", "exc"),
                 "(email: 'str', timeout: 'int' = 2) -> 'tuple[bool, str]'"),
    "timeout_get": ("timeout", "EmailAddress.timeout", None, None, [],
                    84, 1, ("self",), "(self)"),
    "timeout_set": ("timeout", "EmailAddress.timeout", None, None, [("value", "int")],
                    88, 2, ("self", "value"), "(self, value: 'int')"),
    "is_valid": ("is_valid", "EmailAddress.is_valid", None, None, [("return", "bool")],
                 98, 1, ("self", "status", "message"), "(self) -> 'bool'"),
}

METADATA = SETUP + '''
import inspect

# The interpreter raises a requested stack size of 0 to its own minimum.
ZERO_STACK = (lambda: None).__code__.replace(co_stacksize=0).co_stacksize
ALIASES = [("func_name", "__name__"), ("func_doc", "__doc__"), ("func_dict", "__dict__"),
           ("func_globals", "__globals__"), ("func_closure", "__closure__"),
           ("func_code", "__code__"), ("func_defaults", "__defaults__")]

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
        "co_stacksize as for a requested 0": code.co_stacksize == ZERO_STACK,
        "empty tuples": [code.co_consts, code.co_names, code.co_freevars, code.co_cellvars],
        "co_exceptiontable": code.co_exceptiontable,
        "signature": str(inspect.signature(f)),
    }

print(repr({key: metadata(f) for key, f in F.items()}))
'''


@pytest.fixture(scope="module")
def metadata():
    return run_python_report(METADATA)


@pytest.mark.parametrize("key", list(TABLE))
def test_metadata(metadata, key):
    name, qualname, doc, defaults, annotations, firstlineno, argcount, varnames, signature = TABLE[key]
    assert metadata[key] == {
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
        "co_stacksize as for a requested 0": True,
        "empty tuples": [(), (), (), ()],
        "co_exceptiontable": b"",
        "signature": signature,
    }


def test_signatures_evaluate_string_annotations_in_the_module_namespace():
    report = run_python_report(SETUP + '''
import inspect
print(repr({key: str(inspect.signature(f, eval_str=True)) for key, f in F.items()}))
''')
    assert report == {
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


LOCATIONS = SETUP + '''
import dis, io
out = {}
for key, f in F.items():
    code = f.__code__
    listing = io.StringIO()
    dis.dis(f, file=listing)
    out[key] = {
        "table": code.co_linetable,
        "firstlineno": code.co_firstlineno,
        "positions": list(code.co_positions()),
        "lines": list(code.co_lines()),
        "code": code.co_code,
        "instruction lines": [i.line_number for i in dis.get_instructions(f) if i.starts_line],
        "listing": listing.getvalue(),
    }
print(repr(out))
'''


@pytest.fixture(scope="module")
def locations():
    return run_python_report(LOCATIONS)


@pytest.mark.parametrize("key", list(TABLE))
def test_location_table_code_and_disassembly(locations, key):
    found = locations[key]
    first = found["firstlineno"]
    decoded = decode_location_table(found["table"], first)
    assert [units for units, _ in decoded] == [1] * len(decoded)
    positions = [position for _, position in decoded]
    assert positions[0] == (first, first, 8, 9)
    lines = [position[0] for position in positions]
    assert lines == sorted(lines) and lines[0] == first
    assert found["positions"] == positions
    merged = []
    for unit, line in enumerate(lines):
        if merged and merged[-1][2] == line:
            merged[-1] = (merged[-1][0], 2 * unit + 2, line)
        else:
            merged.append((2 * unit, 2 * unit + 2, line))
    assert found["lines"] == merged
    assert len(found["code"]) == (2 * len(found["table"]) + 4) // 4 * 4
    assert set(found["code"]) <= {0}
    assert found["instruction lines"] == [line for _, _, line in merged]
    assert found["listing"].split()[0] == str(first)


def test_getter_and_setter_of_email_share_the_qualified_name():
    report = run_python_report(SETUP + '''
p = ns["email"]
print(repr((p.fget.__qualname__, p.fset.__qualname__, p.fget.__code__.co_qualname, p.fset.__code__.co_varnames)))
''')
    assert report == ("EmailAddress.email", "EmailAddress.email", "email", ("self", "email"))


def test_name_doc_and_annotations_are_made_once_on_first_read():
    report = run_python_report(SETUP + '''
f, getter = F["validate"], F["timeout_get"]
name, doc = f.__name__, f.__doc__
first = getter.__annotations__
print(repr({
    "same name": f.__name__ is name and f.func_name is name,
    "name interned": sys.intern(name) is name,
    "same doc": f.__doc__ is doc and f.func_doc is doc,
    "first annotations": first,
    "same annotations": getter.__annotations__ is first,
}))
''')
    assert report == {"same name": True, "name interned": True, "same doc": True,
                      "first annotations": {}, "same annotations": True}


# Each case changes (or deletes) one attribute of one method object and reports
# ("rejected", exception type, message, value unchanged) or ("accepted", value check,
# warnings).  For "accepted", the value check is "same" when the attribute then reads back
# as the very object stored, else the repr of what it reads back.
ATTEMPT = SETUP + '''
DELETE = object()

class S(str):
    pass

class T(tuple):
    pass

class D(dict):
    pass

def plain():
    pass

def attempt(f, attr, value=DELETE):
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

ORIGINAL_VALIDATE_EMAIL = mod.validate_email
FILTERS = list(warnings.filters)
ORIGINAL = {key: {a: getattr(f, a) for a in ("__name__", "__qualname__", "__doc__", "__module__",
                                             "__defaults__", "__kwdefaults__", "__annotations__")}
            for key, f in F.items()}

def reset():
    mod.validate_email = ORIGINAL_VALIDATE_EMAIL
    warnings.filters[:] = FILTERS
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for key, f in F.items():
            for attr, value in ORIGINAL[key].items():
                setattr(f, attr, value)
            f.__dict__.clear()
'''

DEFAULTS_WARNING = ("RuntimeWarning", "changes to __defaults__ will not affect the values used in calls", "<string>")
# Read-only attributes give the interpreter's AttributeError and keep their value.
READ_ONLY = ("rejected", "AttributeError", True)
KWDEFAULTS_WARNING = ("RuntimeWarning", "changes to __kwdefaults__ will not affect the values used in calls", "<string>")

ATTRIBUTE_CASES = [
    ("name-int", 'attempt(F["validate"], "__name__", 5)',
     ("rejected", "TypeError", "__name__ must be set to a string object", True)),
    ("name-delete", 'attempt(F["validate"], "__name__")',
     ("rejected", "TypeError", "__name__ must be set to a string object", True)),
    ("name-alias-int", 'attempt(F["validate"], "func_name", 5)',
     ("rejected", "TypeError", "__name__ must be set to a string object", True)),
    ("name-str", 'attempt(F["validate"], "__name__", "renamed")', ("accepted", "same", [])),
    ("name-str-subclass", 'attempt(F["validate"], "__name__", S("renamed"))', ("accepted", "same", [])),
    ("qualname-int", 'attempt(F["init"], "__qualname__", 5)',
     ("rejected", "TypeError", "__qualname__ must be set to a string object", True)),
    ("qualname-delete", 'attempt(F["init"], "__qualname__")',
     ("rejected", "TypeError", "__qualname__ must be set to a string object", True)),
    ("qualname-str-subclass", 'attempt(F["init"], "__qualname__", S("Other.name"))', ("accepted", "same", [])),
    ("doc-any-object", 'attempt(F["validate"], "__doc__", 5)', ("accepted", "same", [])),
    ("doc-delete", 'attempt(F["validate"], "__doc__")', ("accepted", "None", [])),
    ("doc-alias-delete", 'attempt(F["validate"], "func_doc")', ("accepted", "None", [])),
    ("module-any-object", 'attempt(F["email_get"], "__module__", 5)', ("accepted", "same", [])),
    ("module-delete", 'attempt(F["email_get"], "__module__")', ("accepted", "None", [])),
    ("dict-new-dict", 'attempt(F["email_get"], "__dict__", {"a": 1})', ("accepted", "same", [])),
    ("globals-read-only", 'read_only(F["init"], "__globals__", {})', READ_ONLY),
    ("globals-alias-read-only", 'read_only(F["init"], "func_globals", {})', READ_ONLY),
    ("closure-read-only", 'read_only(F["init"], "__closure__", ())', READ_ONLY),
    ("closure-alias-read-only", 'read_only(F["init"], "func_closure", ())', READ_ONLY),
    ("code-read-only", 'read_only(F["init"], "__code__", plain.__code__)', READ_ONLY),
    ("code-alias-read-only", 'read_only(F["init"], "func_code", plain.__code__)', READ_ONLY),
    ("code-delete", 'read_only(F["init"], "__code__")', READ_ONLY),
    ("is-coroutine-read-only", 'read_only(F["init"], "_is_coroutine", True)', READ_ONLY),
    ("defaults-list", 'attempt(F["init"], "__defaults__", [None, 30])',
     ("rejected", "TypeError", "__defaults__ must be set to a tuple object", True)),
    ("defaults-alias-list", 'attempt(F["init"], "func_defaults", [None, 30])',
     ("rejected", "TypeError", "__defaults__ must be set to a tuple object", True)),
    ("defaults-tuple", 'attempt(F["init"], "__defaults__", (None, 30))', ("accepted", "same", [DEFAULTS_WARNING])),
    ("defaults-tuple-subclass", 'attempt(F["validate"], "__defaults__", T((9,)))', ("accepted", "same", [DEFAULTS_WARNING])),
    ("defaults-none", 'attempt(F["validate"], "__defaults__", None)', ("accepted", "same", [DEFAULTS_WARNING])),
    ("defaults-on-getter", 'attempt(F["email_get"], "__defaults__", (1,))', ("accepted", "same", [DEFAULTS_WARNING])),
    ("defaults-delete", 'attempt(F["init"], "__defaults__")', ("accepted", "None", [DEFAULTS_WARNING])),
    ("kwdefaults-list", 'attempt(F["init"], "__kwdefaults__", [])',
     ("rejected", "TypeError", "__kwdefaults__ must be set to a dict object", True)),
    ("kwdefaults-dict", 'attempt(F["init"], "__kwdefaults__", {"timeout": 1})', ("accepted", "same", [KWDEFAULTS_WARNING])),
    ("kwdefaults-dict-subclass", 'attempt(F["init"], "__kwdefaults__", D())', ("accepted", "same", [KWDEFAULTS_WARNING])),
    ("kwdefaults-delete", 'attempt(F["init"], "__kwdefaults__")', ("accepted", "None", [KWDEFAULTS_WARNING])),
    ("annotations-int", 'attempt(F["validate"], "__annotations__", 5)',
     ("rejected", "TypeError", "__annotations__ must be set to a dict object", True)),
    ("annotations-list", 'attempt(F["validate"], "__annotations__", [])',
     ("rejected", "TypeError", "__annotations__ must be set to a dict object", True)),
    ("annotations-dict-subclass", 'attempt(F["validate"], "__annotations__", D(x="y"))', ("accepted", "same", [])),
    ("annotations-none-clears", 'attempt(F["validate"], "__annotations__", None)', ("accepted", "{}", [])),
    ("annotations-delete-clears", 'attempt(F["validate"], "__annotations__")', ("accepted", "{}", [])),
]

GENERIC_CASES = [
    # __dict__ follows the interpreter's generic rules: compare with a Python function.
    ("dict-int", 'attempt(F["init"], "__dict__", 5) == attempt(plain, "__dict__", 5)', "True"),
    ("dict-delete", 'attempt(F["init"], "__dict__") == attempt(plain, "__dict__")', "True"),
    ("other-attribute-goes-to-dict", 'f = F["init"]; f.marker = 1; (f.__dict__, f.func_dict is f.__dict__)',
     "({'marker': 1}, True)"),
    ("delete-other-attribute", 'f = F["init"]; f.marker = 1; del f.marker; f.__dict__', "{}"),
    ("annotations-after-clear-kept", 'f = F["validate"]; f.__annotations__ = None; a = f.__annotations__; a is f.__annotations__',
     "True"),
    ("failed-set-keeps-name", 'f = F["validate"]; attempt(f, "__name__", 5); f.__name__', "'validate'"),
    ("qualname-drives-repr-and-reduce",
     'f = F["init"]; f.__qualname__ = "Other.name"; (repr(f).startswith("<function Other.name at 0x"), f.__reduce__())',
     "(True, 'Other.name')"),
    ("defaults-warning-as-error-stores-nothing",
     'f = F["init"]\nwith warnings.catch_warnings():\n    warnings.simplefilter("error")\n'
     '    try:\n        f.__defaults__ = (None, 30)\n    except RuntimeWarning as w:\n        caught = str(w)\n(caught, f.__defaults__)',
     "('changes to __defaults__ will not affect the values used in calls', (None, 15))"),
    ("kwdefaults-warning-as-error-stores-nothing",
     'f = F["init"]\nwith warnings.catch_warnings():\n    warnings.simplefilter("error")\n'
     '    try:\n        f.__kwdefaults__ = {"timeout": 3}\n    except RuntimeWarning as w:\n        caught = str(w)\n(caught, f.__kwdefaults__)',
     "('changes to __kwdefaults__ will not affect the values used in calls', None)"),
    # Binding keeps using its own constants whatever the attributes say.
    ("constructor-ignores-changed-defaults",
     'warnings.simplefilter("ignore"); F["init"].__defaults__ = (None, 30); EmailAddress("a@b.c").timeout', "15"),
    ("constructor-ignores-kwdefaults",
     'warnings.simplefilter("ignore"); F["init"].__kwdefaults__ = {"timeout": 30}; EmailAddress("a@b.c").timeout', "15"),
    ("constructor-ignores-deleted-defaults",
     'warnings.simplefilter("ignore"); del F["init"].__defaults__\n'
     'try:\n    EmailAddress()\nexcept TypeError as e:\n    err = str(e)\n(EmailAddress("a@b.c").timeout, err)',
     "(15, \"Argument 'email' has incorrect type (expected str, got NoneType)\")"),
    ("validate-ignores-changed-defaults",
     'warnings.simplefilter("ignore"); F["validate"].__defaults__ = (99,)\nseen = []\n'
     'mod.validate_email = lambda email, **kw: seen.append(kw["timeout"])\nEmailAddress.validate("a@b.c"); seen',
     "[2]"),
]


ATTRIBUTE_TABLE = ATTRIBUTE_CASES + GENERIC_CASES


@pytest.fixture(scope="module")
def attribute_outcomes():
    return run_cases(ATTEMPT, {case_id: source for case_id, source, _ in ATTRIBUTE_TABLE})


@pytest.mark.parametrize("case_id, source, expected", ATTRIBUTE_TABLE, ids=[c[0] for c in ATTRIBUTE_TABLE])
def test_attributes(attribute_outcomes, case_id, source, expected):
    assert attribute_outcomes[case_id] == ("returned", expected if isinstance(expected, str) else repr(expected))


DESCRIPTOR = SETUP + '''
import types
inst = EmailAddress("a@b.c", 3)
bound = inst.__init__
getter = F["email_get"]
print(repr({
    "instance gives bound method": type(bound) is types.MethodType and bound.__self__ is inst and bound.__func__ is F["init"],
    "class gives itself": EmailAddress.__init__ is F["init"],
    "__get__ with instance": getter.__get__(inst, EmailAddress).__self__ is inst,
    "__get__ without instance": getter.__get__(None, EmailAddress) is getter,
    "validate through class": EmailAddress.validate is F["validate"],
    "validate through instance": inst.validate is F["validate"],
    "validate object binds like any other": F["validate"].__get__("x@y.z").__self__ == "x@y.z",
    "bound call": (bound("n@x.y", 4), inst.email, inst.timeout),
    "method descriptor flag": bool(type(getter).__flags__ & (1 << 17)),
    "vectorcall flag": bool(type(getter).__flags__ & (1 << 11)),
}))
'''


def test_descriptor_behaviour():
    assert run_python_report(DESCRIPTOR) == {
        "instance gives bound method": True,
        "class gives itself": True,
        "__get__ with instance": True,
        "__get__ without instance": True,
        "validate through class": True,
        "validate through instance": True,
        "validate object binds like any other": True,
        "bound call": (None, "n@x.y", 4),
        "method descriptor flag": True,
        "vectorcall flag": True,
    }


PICKLING = SETUP + '''
import copy, pickle
out = {}
for key, f in F.items():
    pickled = []
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        try:
            pickled.append(pickle.loads(pickle.dumps(f, protocol)) is f)
        except pickle.PicklingError:
            pickled.append("PicklingError")
    out[key] = (f.__reduce__(), pickled, copy.copy(f) is f, copy.deepcopy(f) is f)
print(repr((out, pickle.HIGHEST_PROTOCOL + 1)))
'''


@pytest.fixture(scope="module")
def pickling():
    return run_python_report(PICKLING)


# Pickling refers to the qualified name, which leads through the class to the object
# itself for __init__ and validate, but to the property for the accessors.
@pytest.mark.parametrize("key, round_trips", [
    ("init", True), ("validate", True),
    ("email_get", False), ("email_set", False), ("timeout_get", False), ("timeout_set", False), ("is_valid", False),
])
def test_reduce_and_pickle_by_qualified_name(pickling, key, round_trips):
    out, protocols = pickling
    reduced, pickled, copied, deep_copied = out[key]
    assert reduced == TABLE[key][1]
    assert pickled == [True if round_trips else "PicklingError"] * protocols
    assert (copied, deep_copied) == (True, True)


def test_repr_weak_references_and_tracking():
    report = run_python_report(SETUP + '''
import gc, weakref
out = {}
for key, f in F.items():
    ref = weakref.ref(f)
    out[key] = (repr(f), id(f), ref() is f, gc.is_tracked(f), f.__dict__ in [r for r in gc.get_referents(f)])
print(repr((out, type(F["init"]).__weakrefoffset__ > 0)))
''')
    out, has_weaklist = report
    assert has_weaklist
    for key, (text, address, weak, tracked, dict_referent) in out.items():
        match = re.fullmatch(r"<function (\S+) at (0x[0-9a-f]+)>", text)
        assert match and match.group(1) == TABLE[key][1] and int(match.group(2), 16) == address, text
        assert (weak, tracked, dict_referent) == (True, True, True), key


# Cycles through each attribute that can hold an arbitrary object, either back to the
# class or, through a tuple (which cannot break a cycle itself), back to the method
# object: once the class is dropped, the collector must free every method object.
@pytest.mark.parametrize("attribute, store", [
    ("none", ""),
    ("__dict__", 'f.owner = EmailAddress'),
    ("__dict__ to itself", 'f.me = f'),
    ("__defaults__", 'f.__defaults__ = (EmailAddress,)'),
    ("__defaults__ to itself", 'f.__defaults__ = (f,)'),
    ("__kwdefaults__", 'f.__kwdefaults__ = {"owner": EmailAddress}'),
    ("__annotations__", 'f.__annotations__ = {"owner": EmailAddress}'),
    ("__doc__", 'f.__doc__ = EmailAddress'),
    ("__doc__ to itself", 'f.__doc__ = (f,)'),
    ("__module__", 'f.__module__ = EmailAddress'),
    ("__module__ to itself", 'f.__module__ = (f,)'),
])
def test_cycle_through_method_object_is_collected(attribute, store):
    report = run_python_report(SETUP + f'''
import gc, weakref, logger
warnings.simplefilter("ignore")
f = F["email_set"]
{store}
method_type = type(f)
refs = [weakref.ref(EmailAddress), weakref.ref(f)]
del f, F, ns, EmailAddress, mod.EmailAddress
logger.decorated.clear()
gc.collect()
print(repr(([r() is None for r in refs], sum(type(o) is method_type for o in gc.get_objects()))))
''')
    assert report == ([True, True], 0)


def test_type_is_not_instantiable_and_immutable():
    report = run_python_report(SETUP + '''
T = type(F["init"])
out = {"name": (repr(T), T.__name__, T.__base__ is object)}
for label, action in [("call", lambda: T()), ("set", lambda: setattr(T, "extra", 1)),
                      ("replace", lambda: setattr(T, "__repr__", lambda self: "x")),
                      ("delete", lambda: delattr(T, "__reduce__"))]:
    try:
        action()
    except TypeError as exc:
        out[label] = str(exc)
out["immutable flag"] = bool(T.__flags__ & (1 << 8))
print(repr(out))
''')
    assert report == {
        "name": ("<class 'tolvane.email_address.native_function'>", "native_function", True),
        "call": "cannot create 'tolvane.email_address.native_function' instances",
        "set": "cannot set 'extra' attribute of immutable type 'tolvane.email_address.native_function'",
        "replace": "cannot set '__repr__' attribute of immutable type 'tolvane.email_address.native_function'",
        "delete": "cannot set '__reduce__' attribute of immutable type 'tolvane.email_address.native_function'",
        "immutable flag": True,
    }
