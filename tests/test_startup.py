"""Module start-up: namespace, re-import, import under another name, the creation hook's
copy of the module spec, the guards, the failures of execution and the version warning.

Start-up runs once per process, so every case is a fresh interpreter running a scenario
script from tests/scenarios (startup_*.py).
"""

import ast
import glob
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest
from c_build import build_embedding_program

from support import (
    IDENTITY_LOGGER,
    MODULE_SOURCE_PATH,
    SCENARIOS_DIR,
    child_seconds,
    logger_folder,
    run_scenario_report,
)

PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INIT = "init tolvane.email_address"


def failing_logger(part, number):
    """``run_scenario`` arguments for a logger whose factory or decorator (``part``) raises on
    call ``number``."""
    return dict(logger=logger_folder("failing"), env={"TOLVANE_LOGGER_FAILS_AT": f"{part}:{number}"})


@pytest.fixture(scope="module")
def installed_extension():
    """Path of the installed extension file, found without importing it here."""
    spec = importlib.util.find_spec("tolvane.email_address")
    assert spec is not None and spec.origin, "tolvane.email_address is not installed"
    return spec.origin


def test_namespace_after_import():
    report = run_scenario_report("startup_namespace.py")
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
    report = run_scenario_report("startup_reimport.py")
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
        ("key-free", "the module"),
        ("key-holds-object", "the occupant"),
        ("key-holds-None", "the occupant"),
    ],
)
def test_import_under_another_name(renamed_folder, occupant, expected_entry):
    report = run_scenario_report("startup_renamed.py", renamed_folder, occupant)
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
        ("ordinary-module", copied()),
        ("none-values-copied", copied(__name__="renamed")),
        ("no-origin-attribute", copied(__file__="absent")),
        ("name-only", copied(__loader__="None", __file__="absent", __package__="None")),
        ("package-search-locations", copied(__path__="copied from the ModuleSpec")),
        ("origin-lookup-raises", ("ValueError", "origin unreadable")),
    ],
)
def test_creation_hook_copies_spec_attributes(installed_extension, tmp_path, spec, expected):
    report = run_scenario_report("startup_create_from_spec.py", installed_extension, str(tmp_path), spec)
    assert report == expected


def test_spec_with_loader_none_through_the_loader(installed_extension):
    report = run_scenario_report("startup_loader_none.py", installed_extension)
    assert report == dict(
        before=dict(loader=None, file=installed_extension, package="tolvane", path=False),
        registered=True,
        has_class=True,
    )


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
        pytest.param("new", ALREADY_IMPORTED, True, id="new-module-object"),
    ],
)
def test_reexecution_guard(target, outcome, target_untouched):
    report = run_scenario_report("startup_reexecution.py", target, **failing_logger("factory", 1))
    assert report == dict(
        distinct=True,
        outcome=outcome,
        unchanged=True,
        target_untouched=target_untouched,
        still_recorded=True,
    )


BEFORE_CLASS = ["EmailNotValidError", "ValidatedEmail", "logging", "validate_email"]
WITHOUT_LOGGING = dict(logger=logger_folder("without_logging"))


# Each case: how the first import breaks, the scenario's arguments (logger and environment),
# the expected exception, its message, the trace line, and the names that the failed attempt
# had bound by then.
FAILURES = [
    pytest.param("logger-missing", {}, "ModuleNotFoundError", "No module named 'logger'", 14, [], id="logger-missing"),
    pytest.param(
        "logger-without-logging",
        WITHOUT_LOGGING,
        "ImportError",
        "cannot import name logging",
        14,
        [],
        id="logger-without-logging",
    ),
    pytest.param(
        "email-validator-without-ValidatedEmail",
        {},
        "ImportError",
        "cannot import name ValidatedEmail",
        16,
        ["logging", "validate_email"],
        id="email-validator-without-ValidatedEmail",
    ),
    pytest.param(
        "builtin-property-missing",
        {},
        "NameError",
        "name 'property' is not defined",
        1,
        [],
        id="builtin-property-missing",
    ),
    pytest.param(
        "builtin-staticmethod-missing",
        {},
        "NameError",
        "name 'staticmethod' is not defined",
        1,
        [],
        id="builtin-staticmethod-missing",
    ),
    pytest.param(
        "logger-refuses",
        failing_logger("factory", 1),
        "LookupError",
        "factory refused call 1",
        23,
        BEFORE_CLASS,
        id="constructor-factory-raises",
    ),
    pytest.param(
        "logger-refuses",
        failing_logger("decorator", 1),
        "LookupError",
        "decorator refused call 1",
        23,
        BEFORE_CLASS,
        id="constructor-decorator-raises",
    ),
    pytest.param(
        "logger-refuses",
        failing_logger("factory", 2),
        "LookupError",
        "factory refused call 2",
        46,
        BEFORE_CLASS,
        id="validate-factory-raises",
    ),
    pytest.param(
        "logger-refuses",
        failing_logger("decorator", 2),
        "LookupError",
        "decorator refused call 2",
        46,
        BEFORE_CLASS,
        id="validate-decorator-raises",
    ),
]


@pytest.mark.parametrize("breakage, arguments, exc_type, message, line, bound", FAILURES)
def test_startup_failure_traces_and_reruns(breakage, arguments, exc_type, message, line, bound):
    report = run_scenario_report("startup_failure.py", breakage, **arguments)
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
    report = run_scenario_report("startup_logger_submodule_factory.py", **WITHOUT_LOGGING)
    assert report == dict(
        bound=True,
        calls=[{"prefix": "tolvane.email_address"}] * 2,
        attribute_added=False,
    )


@pytest.mark.parametrize(
    "case, main_result",
    [
        ("after-success", (True, "jane.doe@example.com")),
        ("after-failed-import", "not imported"),
    ],
)
def test_second_interpreter_is_refused(case, main_result):
    report = run_scenario_report("startup_second_interpreter.py", case)
    assert report == dict(
        sub=(
            "ImportError",
            "Interpreter change detected - this module can only be loaded into one interpreter per process.",
        ),
        entry_in_traceback=False,
        main=main_result,
    )


def test_first_interpreter_to_create_the_module_keeps_it():
    report = run_scenario_report("startup_first_interpreter.py")
    assert report == dict(
        sub=None,
        main=(
            "ImportError",
            "Interpreter change detected - this module can only be loaded into one interpreter per process.",
        ),
    )


@pytest.fixture(scope="module")
def reinitialising_program(tmp_path_factory):
    return build_embedding_program("reinitialise", str(tmp_path_factory.mktemp("embedding")))


def run_embedded_imports(program, runtimes, hide_logger_in=None):
    """Runs the import scenario in each of ``runtimes`` runtimes of one embedding process,
    with the identity logger (hidden in runtime ``hide_logger_in``).  Returns each runtime's
    report."""
    with open(os.path.join(SCENARIOS_DIR, "embedded_import.py"), encoding="utf-8") as handle:
        code = handle.read()
    env = dict(os.environ, PYTHONHOME=sys.base_prefix, PYTHONDONTWRITEBYTECODE="1")
    env["PYTHONPATH"] = os.pathsep.join([sysconfig.get_paths()["purelib"], IDENTITY_LOGGER])
    env.pop("EMBEDDED_RUNTIME", None)
    if hide_logger_in is not None:
        env["HIDE_LOGGER_IN_RUNTIME"] = str(hide_logger_in)
    completed = subprocess.run(
        [program, *[code] * runtimes], capture_output=True, text=True, env=env, timeout=child_seconds()
    )
    assert completed.returncode == 0, f"exit {completed.returncode}\n{completed.stdout}\n{completed.stderr}"
    return [ast.literal_eval(line) for line in completed.stdout.splitlines()]


def imported(runtime):
    names = ["EmailAddress", "EmailNotValidError", "ValidatedEmail", "logging", "validate_email"]
    return (runtime, "imported", names, ("jane.doe@example.com", 3), False)


def test_runtime_initialised_again_imports_a_working_module(reinitialising_program):
    # The first runtime's module and objects went with it: the next one builds its own.
    assert run_embedded_imports(reinitialising_program, 3) == [imported(1), imported(2), imported(3)]


def test_runtime_initialised_again_after_a_failed_import(reinitialising_program):
    reports = run_embedded_imports(reinitialising_program, 2, hide_logger_in=1)
    assert reports[0][:2] == (1, "ImportError")
    assert reports[1:] == [imported(2)]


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
        done = subprocess.run(step, capture_output=True, text=True, timeout=child_seconds())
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


# The first test to ask for it builds the extension: a few seconds on a quiet machine.
BUILD_TEST_SECONDS = 60


@pytest.mark.timeout(BUILD_TEST_SECONDS)
def test_version_mismatch_warns_and_startup_continues(built_for_3_12):
    report = run_scenario_report("startup_version_mismatch.py", built_for_3_12)
    assert report == dict(
        variant=True,
        warnings=[("RuntimeWarning", VERSION_WARNING)],
        complete=["EmailAddress", "__test__", "logging", "validate_email"],
    )


@pytest.mark.timeout(BUILD_TEST_SECONDS)
def test_version_mismatch_as_error_fails_without_trace_entry(built_for_3_12):
    report = run_scenario_report(
        "startup_version_mismatch_error.py", built_for_3_12, env={"PYTHONWARNINGS": "error::RuntimeWarning"}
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
