"""Module start-up: namespace, re-import, import under another name, the creation hook's
copy of the module spec, the guards, the failures of execution and the version warning.

Start-up runs once per process, so every case runs in a fresh interpreter.
"""

import glob
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

from support import IDENTITY_LOGGER, MODULE_SOURCE_PATH, NO_LOGGER, run_python_report

PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INIT = "init tolvane.email_address"

# A logger whose factory or decorator raises on one chosen call.  Each factory call
# records the module object that is executing at that moment.
FAILING_LOGGER = """
import sys
factory_calls = []
executing = []
FAIL_AT = {fail_at!r}

def logging(**kwargs):
    factory_calls.append(kwargs)
    executing.append(sys.modules.get("tolvane.email_address"))
    number = len(factory_calls)
    if FAIL_AT == ("factory", number):
        raise LookupError("factory refused call %d" % number)
    def decorate(target):
        if FAIL_AT == ("decorator", number):
            raise LookupError("decorator refused call %d" % number)
        return target
    return decorate
"""


def failing_logger(kind, number):
    return FAILING_LOGGER.format(fail_at=(kind, number))


@pytest.fixture(scope="module")
def installed_extension():
    """Path of the installed extension file, found without importing it here."""
    spec = importlib.util.find_spec("tolvane.email_address")
    assert spec is not None and spec.origin, "tolvane.email_address is not installed"
    return spec.origin


def test_namespace_after_import():
    report = run_python_report("""
        import builtins, importlib, logger, email_validator
        module = importlib.import_module("tolvane.email_address")
        ns = vars(module)
        print(repr(dict(
            keys=sorted(ns),
            name=ns["__name__"],
            doc=ns["__doc__"],
            package=ns["__package__"],
            loader=ns["__loader__"] is module.__spec__.loader,
            loader_type=type(ns["__loader__"]).__name__,
            file=ns["__file__"] == module.__spec__.origin,
            builtins=ns["__builtins__"] is builtins,
            logging=ns["logging"] is logger.logging,
            validate_email=ns["validate_email"] is email_validator.validate_email,
            validated_email=ns["ValidatedEmail"] is email_validator.ValidatedEmail,
            not_valid_error=ns["EmailNotValidError"] is email_validator.EmailNotValidError,
            email_address=(type(ns["EmailAddress"]) is type, ns["EmailAddress"].__name__),
            test=(type(ns["__test__"]) is dict, ns["__test__"]),
            factory_calls=logger.factory_calls,
        )))
    """)
    assert report == dict(
        keys=sorted(
            [
                "EmailAddress",
                "EmailNotValidError",
                "ValidatedEmail",
                "__builtins__",
                "__doc__",
                "__file__",
                "__loader__",
                "__name__",
                "__package__",
                "__spec__",
                "__test__",
                "logging",
                "validate_email",
            ]
        ),
        name="tolvane.email_address",
        doc=None,
        package="tolvane",
        loader=True,
        loader_type="ExtensionFileLoader",
        file=True,
        builtins=True,
        logging=True,
        validate_email=True,
        validated_email=True,
        not_valid_error=True,
        email_address=(True, "EmailAddress"),
        test=(True, {}),
        factory_calls=[((), {"prefix": "tolvane.email_address"})] * 2,
    )


def test_reimport_after_removal_from_sys_modules_gives_same_module():
    report = run_python_report("""
        import importlib, sys, logger
        first = importlib.import_module("tolvane.email_address")
        cls = first.EmailAddress
        calls = len(logger.factory_calls)
        del sys.modules["tolvane.email_address"]
        second = importlib.import_module("tolvane.email_address")
        print(repr(dict(
            same_module=second is first,
            same_class=second.EmailAddress is cls,
            registered=sys.modules["tolvane.email_address"] is first,
            factory_calls=(calls, len(logger.factory_calls)),
        )))
    """)
    assert report == dict(same_module=True, same_class=True, registered=True, factory_calls=(2, 2))


@pytest.fixture(scope="module")
def renamed_folder(installed_extension, tmp_path_factory):
    """A folder holding a copy of the extension as the top-level module ``email_address``."""
    folder = tmp_path_factory.mktemp("renamed")
    suffix = next(s for s in importlib.machinery.EXTENSION_SUFFIXES if installed_extension.endswith(s))
    shutil.copy(installed_extension, folder / ("email_address" + suffix))
    return str(folder)


@pytest.mark.parametrize(
    "occupant, expected_entry",
    [
        ('"absent"', "the module"),
        ("object()", "the occupant"),
        ("None", "the occupant"),
    ],
    ids=["key-free", "key-holds-object", "key-holds-None"],
)
def test_import_under_another_name(renamed_folder, occupant, expected_entry):
    report = run_python_report(f"""
        import importlib, sys, logger
        sys.path.insert(0, {renamed_folder!r})
        occupant = {occupant}
        if occupant != "absent":
            sys.modules["tolvane.email_address"] = occupant
        module = importlib.import_module("email_address")
        entry = sys.modules.get("tolvane.email_address", "missing")
        print(repr(dict(
            name=module.__name__,
            file=module.__file__.startswith({renamed_folder!r}),
            package=module.__package__,
            registered_as_name=sys.modules["email_address"] is module,
            dotted_entry="the module" if entry is module else "the occupant" if entry is occupant else repr(entry),
            prefixes=[kwargs for args, kwargs in logger.factory_calls],
            class_module=module.EmailAddress.__module__,
            works=module.EmailAddress("jane.doe@example.com", 3).email,
        )))
    """)
    assert report == dict(
        name="email_address",
        file=True,
        package="",
        registered_as_name=True,
        dotted_entry=expected_entry,
        prefixes=[{"prefix": "email_address"}] * 2,
        class_module="tolvane.email_address",
        works="jane.doe@example.com",
    )


# ModuleSpec objects handed straight to the creation hook through the C API, so that the
# import system's own filling-in of module attributes does not hide what the hook copied.
CREATE_FROM_SPEC = """
import ctypes, types, importlib.machinery
PATH = {path!r}
FOLDER = {folder!r}
LOADER = importlib.machinery.ExtensionFileLoader("tolvane.email_address", PATH)
library = ctypes.PyDLL(PATH)
library.PyInit_email_address.restype = ctypes.c_void_p
definition = library.PyInit_email_address()
create = ctypes.pythonapi.PyModule_FromDefAndSpec2
create.restype = ctypes.py_object
create.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]

class RaisingSpec:
    name = "tolvane.email_address"
    loader = None
    parent = "tolvane"
    submodule_search_locations = None
    @property
    def origin(self):
        raise ValueError("origin unreadable")

def describe(module, spec):
    ns = vars(module)
    out = dict()
    for key, attribute in [("__loader__", "loader"), ("__file__", "origin"),
                           ("__package__", "parent"), ("__path__", "submodule_search_locations")]:
        if key not in ns:
            out[key] = "absent"
        elif hasattr(spec, attribute) and ns[key] is getattr(spec, attribute):
            out[key] = "copied from the ModuleSpec"
        else:
            out[key] = repr(ns[key])
    out["__name__"] = ns["__name__"]
    return out

spec = {spec}
try:
    result = describe(create(definition, spec, 1013), spec)
except Exception as exc:
    result = (type(exc).__name__, str(exc))
print(repr(result))
"""


def spec_source(**attributes):
    return "types.SimpleNamespace({})".format(", ".join(f"{k}={v}" for k, v in attributes.items()))


ORDINARY = dict(
    name="'tolvane.email_address'",
    loader="LOADER",
    origin="PATH",
    parent="'tolvane'",
    submodule_search_locations="None",
)


def copied(**changes):
    """What the hook leaves in the namespace: "copied from the ModuleSpec" for a value that is the module spec's
    own object, "absent" for a missing key, else the value's repr."""
    expected = {
        "__loader__": "copied from the ModuleSpec",
        "__file__": "copied from the ModuleSpec",
        "__package__": "copied from the ModuleSpec",
        "__path__": "absent",
        "__name__": "tolvane.email_address",
    }
    expected.update(changes)
    return expected


@pytest.mark.parametrize(
    "spec, expected",
    [
        pytest.param(spec_source(**ORDINARY), copied(), id="ordinary-module"),
        pytest.param(
            spec_source(
                name="'renamed'", loader="None", origin="None", parent="None", submodule_search_locations="None"
            ),
            copied(__name__="renamed"),
            id="none-values-copied",
        ),
        pytest.param(
            spec_source(**{k: v for k, v in ORDINARY.items() if k != "origin"}),
            copied(__file__="absent"),
            id="no-origin-attribute",
        ),
        pytest.param(
            spec_source(name="'tolvane.email_address'"),
            copied(__loader__="None", __file__="absent", __package__="None"),
            id="name-only",
        ),
        pytest.param(
            spec_source(**dict(ORDINARY, submodule_search_locations="[FOLDER]")),
            copied(__path__="copied from the ModuleSpec"),
            id="package-search-locations",
        ),
        pytest.param("RaisingSpec()", ("ValueError", "origin unreadable"), id="origin-lookup-raises"),
    ],
)
def test_creation_hook_copies_spec_attributes(installed_extension, tmp_path, spec, expected):
    report = run_python_report(CREATE_FROM_SPEC.format(path=installed_extension, folder=str(tmp_path), spec=spec))
    assert report == expected


def test_spec_with_loader_none_through_the_loader(installed_extension):
    report = run_python_report(f"""
        import sys, importlib.machinery
        PATH = {installed_extension!r}
        spec = importlib.machinery.ModuleSpec("tolvane.email_address", None, origin=PATH)
        loader = importlib.machinery.ExtensionFileLoader("tolvane.email_address", PATH)
        module = loader.create_module(spec)
        ns = vars(module)
        before = dict(loader=ns["__loader__"], file=ns["__file__"], package=ns["__package__"], path="__path__" in ns)
        loader.exec_module(module)
        print(repr(dict(
            before=before,
            registered=sys.modules["tolvane.email_address"] is module,
            has_class="EmailAddress" in ns,
        )))
    """)
    assert report == dict(
        before=dict(loader=None, file=installed_extension, package="tolvane", path=False),
        registered=True,
        has_class=True,
    )


# The import system marks an executed module object and never executes it twice, so the
# guard is reached by handing a module object to the execution hooks through the C API.
REEXECUTE = """
import ctypes, importlib, sys, types, logger
from support import module_trace_entries
try:
    import tolvane.email_address
except LookupError:
    pass
earlier = logger.executing[0]
module = importlib.import_module("tolvane.email_address")
library = ctypes.PyDLL(module.__file__)
library.PyInit_email_address.restype = ctypes.c_void_p
execute = ctypes.pythonapi.PyModule_ExecDef
execute.restype = ctypes.c_int
execute.argtypes = [ctypes.py_object, ctypes.c_void_p]
target = {target}
snapshot = dict(vars(module))
calls = len(logger.factory_calls)
sentinel = object()
module.validate_email = sentinel
try:
    outcome = execute(target, library.PyInit_email_address())
except BaseException as exc:
    outcome = (type(exc).__name__, str(exc), module_trace_entries(exc.__traceback__))
print(repr(dict(
    distinct=earlier is not None and earlier is not module,
    outcome=outcome,
    unchanged=(
        module.validate_email is sentinel
        and all(vars(module)[k] is v for k, v in snapshot.items() if k != "validate_email")
        and len(logger.factory_calls) == calls
    ),
    target_untouched="EmailAddress" not in vars(target) if target is not module else None,
    still_recorded=importlib.import_module("tolvane.email_address") is module,
)))
"""
ALREADY_IMPORTED = (
    "RuntimeError",
    "Module 'email_address' has already been imported. Re-initialisation is not supported.",
    [],
)


@pytest.mark.parametrize(
    "target, outcome, target_untouched",
    [
        pytest.param("module", 0, None, id="recorded-module"),
        pytest.param("earlier", ALREADY_IMPORTED, True, id="module-of-failed-import"),
        pytest.param("types.ModuleType('email_address')", ALREADY_IMPORTED, True, id="new-module-object"),
    ],
)
def test_reexecution_guard(target, outcome, target_untouched):
    report = run_python_report(REEXECUTE.format(target=target), logger=failing_logger("factory", 1))
    assert report == dict(
        distinct=True,
        outcome=outcome,
        unchanged=True,
        target_untouched=target_untouched,
        still_recorded=True,
    )


UNHIDE_LOGGER = 'sys.meta_path[:] = [f for f in sys.meta_path if getattr(f, "__name__", "") != "_HideLogger"]'
PROVIDE_LOGGING = """
import logger
logger.logging = lambda **kwargs: (lambda target: target)
"""
PROVIDE_VALIDATED_EMAIL = """
import email_validator
email_validator.ValidatedEmail = type("ValidatedEmail", (), {})
"""
STAND_IN_EMAIL_VALIDATOR = """
def validate_email(email, **kwargs):
    raise EmailNotValidError("stand-in")

class EmailNotValidError(ValueError):
    pass
"""
IMPORTED_NAMES = ["EmailAddress", "EmailNotValidError", "ValidatedEmail", "__test__", "logging", "validate_email"]
BEFORE_CLASS = ["EmailNotValidError", "ValidatedEmail", "logging", "validate_email"]


def _indent(source, prefix=" " * 8):
    return "\n".join(prefix + line for line in source.splitlines())


def hide_builtin(name):
    return f"import builtins, tolvane\nsaved = builtins.{name}\ndel builtins.{name}"


def restore_builtin(name):
    return f"builtins.{name} = saved"


# Each case: logger, stand-in modules, set-up before the import, the fix applied after
# the failure, the expected exception, its message, the trace line, and the names that
# the failed attempt had bound by then.
FAILURES = [
    pytest.param(
        NO_LOGGER,
        {},
        "",
        UNHIDE_LOGGER,
        "ModuleNotFoundError",
        "No module named 'logger'",
        14,
        [],
        id="logger-missing",
    ),
    pytest.param(
        "placeholder = 1\n",
        {},
        "",
        PROVIDE_LOGGING,
        "ImportError",
        "cannot import name logging",
        14,
        [],
        id="logger-without-logging",
    ),
    pytest.param(
        IDENTITY_LOGGER,
        {"email_validator": STAND_IN_EMAIL_VALIDATOR},
        "",
        PROVIDE_VALIDATED_EMAIL,
        "ImportError",
        "cannot import name ValidatedEmail",
        16,
        ["logging", "validate_email"],
        id="email-validator-without-ValidatedEmail",
    ),
    pytest.param(
        IDENTITY_LOGGER,
        {},
        hide_builtin("property"),
        restore_builtin("property"),
        "NameError",
        "name 'property' is not defined",
        1,
        [],
        id="builtin-property-missing",
    ),
    pytest.param(
        IDENTITY_LOGGER,
        {},
        hide_builtin("staticmethod"),
        restore_builtin("staticmethod"),
        "NameError",
        "name 'staticmethod' is not defined",
        1,
        [],
        id="builtin-staticmethod-missing",
    ),
    pytest.param(
        failing_logger("factory", 1),
        {},
        "",
        "",
        "LookupError",
        "factory refused call 1",
        23,
        BEFORE_CLASS,
        id="constructor-factory-raises",
    ),
    pytest.param(
        failing_logger("decorator", 1),
        {},
        "",
        "",
        "LookupError",
        "decorator refused call 1",
        23,
        BEFORE_CLASS,
        id="constructor-decorator-raises",
    ),
    pytest.param(
        failing_logger("factory", 2),
        {},
        "",
        "",
        "LookupError",
        "factory refused call 2",
        46,
        BEFORE_CLASS,
        id="validate-factory-raises",
    ),
    pytest.param(
        failing_logger("decorator", 2),
        {},
        "",
        "",
        "LookupError",
        "decorator refused call 2",
        46,
        BEFORE_CLASS,
        id="validate-decorator-raises",
    ),
]


@pytest.mark.parametrize("logger, modules, setup, fix, exc_type, message, line, bound", FAILURES)
def test_startup_failure_traces_and_reruns(logger, modules, setup, fix, exc_type, message, line, bound):
    report = run_python_report(
        f"""
        import importlib, sys
        from support import module_trace_entries
{_indent(setup)}
        try:
            import tolvane.email_address
        except BaseException as exc:
            failure = exc
        else:
            raise SystemExit("the first import succeeded")
        frames = []
        tb = failure.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_name == {INIT!r}:
                frames.append(tb.tb_frame)
            tb = tb.tb_next
        failed = frames[0].f_globals if frames else dict()
{_indent(fix)}
        module = importlib.import_module("tolvane.email_address")
        instance = module.EmailAddress("jane.doe@example.com", 3)
        print(repr(dict(
            type=type(failure).__name__,
            message=str(failure),
            entries=module_trace_entries(failure.__traceback__),
            failed_name=failed.get("__name__"),
            bound=sorted(k for k in {IMPORTED_NAMES!r} if k in failed),
            new_module=vars(module) is not failed,
            works=(instance.email, instance.timeout),
        )))
    """,
        logger=logger,
        modules=modules,
    )
    assert report == dict(
        type=exc_type,
        message=message,
        entries=[(INIT, MODULE_SOURCE_PATH, line)],
        failed_name="tolvane.email_address",
        bound=bound,
        new_module=True,
        works=("jane.doe@example.com", 3),
    )


def test_submodule_of_logger_is_bound_when_attribute_is_missing():
    report = run_python_report(
        """
        import importlib, sys, types, logger
        class FactoryModule(types.ModuleType):
            def __call__(self, **kwargs):
                self.calls.append(kwargs)
                return lambda target: target
        submodule = FactoryModule("logger.logging")
        submodule.calls = []
        sys.modules["logger.logging"] = submodule
        module = importlib.import_module("tolvane.email_address")
        print(repr(dict(
            bound=module.logging is submodule,
            calls=submodule.calls,
            attribute_added=hasattr(logger, "logging"),
        )))
    """,
        logger="placeholder = 1\n",
    )
    assert report == dict(
        bound=True,
        calls=[{"prefix": "tolvane.email_address"}] * 2,
        attribute_added=False,
    )


SECOND_INTERPRETER = """
import importlib, _interpreters
{main}
interpreter = _interpreters.create(_interpreters.new_config("legacy"))
try:
    info = _interpreters.exec(interpreter, "import tolvane.email_address")
finally:
    _interpreters.destroy(interpreter)
{after}
print(repr(dict(
    sub=None if info is None else (info.type.__name__, info.msg),
    entry_in_traceback=None if info is None else {source_path!r} in info.errdisplay,
    main=main,
)))
"""

MAIN_SUCCEEDS = """
module = importlib.import_module("tolvane.email_address")
"""
MAIN_FAILS = """
try:
    importlib.import_module("tolvane.email_address")
except ModuleNotFoundError:
    pass
else:
    raise SystemExit("the import in the main interpreter succeeded")
"""
AFTER_SUCCESS = """
main = (importlib.import_module("tolvane.email_address") is module, module.EmailAddress("jane.doe@example.com").email)
"""
AFTER_FAILURE = """
main = "not imported"
"""


@pytest.mark.parametrize(
    "logger, main, after, main_result",
    [
        pytest.param(IDENTITY_LOGGER, MAIN_SUCCEEDS, AFTER_SUCCESS, (True, "jane.doe@example.com"), id="after-success"),
        pytest.param(NO_LOGGER, MAIN_FAILS, AFTER_FAILURE, "not imported", id="after-failed-import"),
    ],
)
def test_second_interpreter_is_refused(logger, main, after, main_result):
    report = run_python_report(
        SECOND_INTERPRETER.format(main=main, after=after, source_path=MODULE_SOURCE_PATH), logger=logger
    )
    assert report == dict(
        sub=(
            "ImportError",
            "Interpreter change detected - this module can only be loaded into one interpreter per process.",
        ),
        entry_in_traceback=False,
        main=main_result,
    )


def test_first_interpreter_to_create_the_module_keeps_it():
    report = run_python_report("""
        import importlib, _interpreters
        interpreter = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            info = _interpreters.exec(interpreter, "import tolvane.email_address")
        finally:
            _interpreters.destroy(interpreter)
        try:
            importlib.import_module("tolvane.email_address")
        except BaseException as exc:
            main = (type(exc).__name__, str(exc))
        else:
            main = "imported"
        print(repr(dict(sub=info, main=main)))
    """)
    assert report == dict(
        sub=None,
        main=(
            "ImportError",
            "Interpreter change detected - this module can only be loaded into one interpreter per process.",
        ),
    )


VERSION_WARNING = (
    "compile time Python version 3.12 of module 'tolvane.email_address' does not match runtime version 3.13"
)


def _find_cmake():
    beside_python = os.path.join(os.path.dirname(sys.executable), "cmake")
    return shutil.which("cmake") or (beside_python if os.access(beside_python, os.X_OK) else None)


@pytest.fixture(scope="session")
def built_for_3_12(tmp_path_factory):
    """A folder holding the ``tolvane`` package with a build of the extension that
    declares it was made for Python 3.12."""
    cmake = _find_cmake()
    if cmake is None:
        pytest.skip("cmake is not installed, so the build declaring Python 3.12 cannot be made")
    build = tmp_path_factory.mktemp("build-3.12")
    steps = [
        [
            cmake,
            "-S",
            PROJECT_ROOT,
            "-B",
            str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DEMAIL_ADDRESS_BUILT_FOR_MINOR=12",
            f"-DPython_EXECUTABLE={sys.executable}",
        ],
        [cmake, "--build", str(build), "--target", "email_address", "--parallel", str(os.cpu_count() or 2)],
    ]
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True)
        assert done.returncode == 0, f"{' '.join(step)} failed:\n{done.stdout}\n{done.stderr}"
    built = [
        p
        for p in glob.glob(str(build / "**" / "email_address*"), recursive=True)
        if any(p.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES)
    ]
    assert len(built) == 1, f"expected one built extension, found {built}"
    package_source = importlib.util.find_spec("tolvane").submodule_search_locations[0]
    root = tmp_path_factory.mktemp("built-for-3.12")
    shutil.copytree(package_source, root / "tolvane", ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    shutil.copy(built[0], root / "tolvane" / os.path.basename(built[0]))
    return str(root)


def test_version_mismatch_warns_and_startup_continues(built_for_3_12):
    report = run_python_report(f"""
        import importlib, sys, warnings
        sys.path.insert(0, {built_for_3_12!r})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            module = importlib.import_module("tolvane.email_address")
        print(repr(dict(
            variant=module.__file__.startswith({built_for_3_12!r}),
            warnings=[(w.category.__name__, str(w.message)) for w in caught if issubclass(w.category, RuntimeWarning)],
            complete=sorted(k for k in ("EmailAddress", "__test__", "logging", "validate_email") if k in vars(module)),
        )))
    """)
    assert report == dict(
        variant=True,
        warnings=[("RuntimeWarning", VERSION_WARNING)],
        complete=["EmailAddress", "__test__", "logging", "validate_email"],
    )


def test_version_mismatch_as_error_fails_without_trace_entry(built_for_3_12):
    report = run_python_report(
        f"""
        import importlib, sys, warnings
        from support import module_trace_entries
        sys.path.insert(0, {built_for_3_12!r})
        try:
            importlib.import_module("tolvane.email_address")
        except BaseException as exc:
            failure = (type(exc).__name__, str(exc), module_trace_entries(exc.__traceback__))
        else:
            failure = "imported"
        warnings.simplefilter("ignore", RuntimeWarning)
        module = importlib.import_module("tolvane.email_address")
        print(repr(dict(
            failure=failure,
            variant=module.__file__.startswith({built_for_3_12!r}),
            works=module.EmailAddress("jane.doe@example.com").email,
        )))
    """,
        env={"PYTHONWARNINGS": "error::RuntimeWarning"},
    )
    assert report == dict(
        failure=("RuntimeWarning", VERSION_WARNING, []),
        variant=True,
        works="jane.doe@example.com",
    )


def test_shared_library_exports_only_its_initialiser():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    import tolvane.email_address as module

    listing = subprocess.run(
        [nm, "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True
    ).stdout
    exported = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert exported == ["PyInit_email_address"]
