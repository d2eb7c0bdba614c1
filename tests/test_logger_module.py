"""The `logger` module that start-up takes the decorator factory from.

A program's own, unrelated logger.py (or logger/ package) found first on sys.path, as
``python -c`` and ``python script.py`` find one in the directory they run from, makes
start-up fail.  The failure keeps its type, message and trace entry and carries a note
that names the file of that `logger` and says what the module expects of it.  Also: a
`logger` package already imported without `logging`, whose submodule is found only through
the import machinery, and a decorator that makes validate a classmethod.

Start-up runs once per process, so every case is a child interpreter running a scenario
from tests/scenarios.
"""

import json
import os
import shutil
import subprocess
import sys

import pytest

from support import SCENARIOS_DIR, SHIPPED_LOGGER, child_seconds, logger_folder, run_scenario_json

INIT = "init tolvane.email_address"
EXPECTATION = (
    "tolvane.email_address takes the decorator factory `logging` from the module `logger`, here {origin}. It "
    "expects logging(*, prefix) to return a decorator, which it applies to EmailAddress.__init__ and to the "
    "staticmethod EmailAddress.validate. A program's own logger.py earlier on sys.path hides the logger module "
    "installed with tolvane."
)


# The runs from a working directory need the interpreter's own path rules for it (no -P,
# no PYTHONPATH), so they do not go through run_scenario.
def child_environment():
    env = dict(os.environ)
    for variable in ("PYTHONPATH", "PYTHONSAFEPATH", "PYTHONSTARTUP"):
        env.pop(variable, None)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run_json(command, cwd):
    done = subprocess.run(
        command, cwd=cwd, capture_output=True, text=True, timeout=child_seconds(), env=child_environment()
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def from_directory(directory, how):
    """Runs the import-failure report from `directory` as `python -c` or `python script.py` would."""
    scenario = os.path.join(SCENARIOS_DIR, "report_import_failure.py")
    if how == "python -c":
        return run_json([sys.executable, "-c", f"exec(open({scenario!r}).read())"], directory)
    shutil.copy(scenario, os.path.join(directory, "script.py"))
    return run_json([sys.executable, "script.py"], directory)


# Unrelated loggers: the files written into the directory, the file the note names, and
# the failure with its trace line.
UNRELATED = {
    "logger.py importing logging": (
        {"logger.py": "import logging\n\nlog = logging.getLogger(__name__)\n"},
        "logger.py",
        "TypeError",
        "'module' object is not callable",
        23,
    ),
    "logger.py that prints": (
        {"logger.py": "print('setting up the logs')\n"},
        "logger.py",
        "ImportError",
        "cannot import name logging",
        14,
    ),
    "logger/ package": (
        {os.path.join("logger", "__init__.py"): '"""The program\'s logging helpers."""\n'},
        os.path.join("logger", "__init__.py"),
        "ImportError",
        "cannot import name logging",
        14,
    ),
    "factory without decorator": (
        {"logger.py": "def logging(*, prefix):\n    return None\n"},
        "logger.py",
        "TypeError",
        "'NoneType' object is not callable",
        23,
    ),
    "decorator refusing a staticmethod": (
        {
            "logger.py": "def logging(*, prefix):\n"
            "    def decorate(target):\n"
            "        if isinstance(target, staticmethod):\n"
            "            raise TypeError('functions only')\n"
            "        return target\n"
            "    return decorate\n"
        },
        "logger.py",
        "TypeError",
        "functions only",
        46,
    ),
    "factory refusing prefix": (
        {"logger.py": "def logging(name):\n    return lambda target: target\n"},
        "logger.py",
        "TypeError",
        "logging() got an unexpected keyword argument 'prefix'",
        23,
    ),
}


@pytest.mark.parametrize("how", ["python -c", "python script.py"])
@pytest.mark.parametrize("case", UNRELATED)
def test_unrelated_logger_in_the_working_directory(tmp_path, case, how):
    files, named, exc_type, message, line = UNRELATED[case]
    for relative, source in files.items():
        (tmp_path / relative).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / relative).write_text(source)
    origin = "the one loaded from " + str(tmp_path / named)
    assert from_directory(str(tmp_path), how) == {
        "type": exc_type,
        "message": message,
        "notes": [EXPECTATION.format(origin=origin)],
        "entries": [[INIT, line]],
    }


@pytest.mark.parametrize("kind", ["bare-logger", "file-none-logger"])
def test_logger_without_a_file(kind):
    assert run_scenario_json("report_import_failure.py", kind, logger=SHIPPED_LOGGER) == {
        "type": "ImportError",
        "message": "cannot import name logging",
        "notes": [EXPECTATION.format(origin="one that has no __file__")],
        "entries": [[INIT, 14]],
    }


def test_missing_logger_gets_no_note():
    # Without a `logger` at all the import system's own message says what is missing.
    assert run_scenario_json("report_import_failure.py", "missing-logger", logger=SHIPPED_LOGGER) == {
        "type": "ModuleNotFoundError",
        "message": "import of logger halted; None in sys.modules",
        "notes": None,
        "entries": [[INIT, 14]],
    }


def test_installed_logger_from_an_unrelated_directory(tmp_path):
    assert from_directory(str(tmp_path), "python script.py") == "imported"


def test_logger_package_whose_submodule_is_found_only_by_the_import_machinery():
    report = run_scenario_json("logger_submodule.py", logger=logger_folder("package"))
    assert report == {
        "before": {"attribute": False, "submodule loaded": False},
        "bound submodule": True,
        "factory calls": [{"prefix": "tolvane.email_address"}] * 2,
        "works": "jane.doe@example.com",
    }


def test_decorator_making_validate_a_classmethod():
    report = run_scenario_json("classmethod_validate.py", logger=logger_folder("classmethod"))
    assert report == {
        "class": True,
        "rejected": False,
        "direct": [True, "Valid"],
        "inheriting": True,
        "calls": [
            ["EmailAddress", [], {"email": "a@b.example", "timeout": 3}],
            ["EmailAddress", [], {"email": "a@c.example", "timeout": 3}],
            ["EmailAddress", ["a@b.example"], {}],
            ["Inheriting", [], {"email": "a@b.example", "timeout": 4}],
        ],
    }
