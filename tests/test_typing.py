"""The shipped type stubs: installed with the module, in step with it, and useful to mypy."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import tolvane
import tolvane.email_address
from support import child_seconds

# mypy and stubtest without a cache of their own take a few seconds each.
pytestmark = pytest.mark.timeout(60)

TESTS = pathlib.Path(__file__).resolve().parent
SOURCE = TESTS.parent / "src"
# The README and the documents beside it, whose Python snippets are checked.
GUIDES = [TESTS.parent / "README.md", *sorted((TESTS.parent / "docs").glob("*.md"))]


def run_tool(module, *args, cwd):
    # -P and a working directory outside the project: the tools see only the installed package.
    return subprocess.run(
        [sys.executable, "-P", "-m", module, *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=child_seconds(),
        env={k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")},
    )


@pytest.fixture(scope="session")
def mypy_cache(tmp_path_factory):
    return str(tmp_path_factory.mktemp("mypy-cache"))


def test_stub_and_marker_are_installed_beside_the_module():
    package = pathlib.Path(tolvane.__file__).parent
    module = pathlib.Path(tolvane.email_address.__file__)

    assert module.parent == package
    assert (package / "email_address.pyi").is_file()
    assert (package / "py.typed").is_file()
    assert not package.is_relative_to(SOURCE)


def test_stubtest_finds_stub_and_module_in_step(tmp_path):
    result = run_tool(
        "mypy.stubtest", "tolvane.email_address", "--allowlist", str(TESTS / "stubtest_allowlist.txt"), cwd=tmp_path
    )

    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 module" in result.stdout


def test_usage_example_passes_mypy_strict(tmp_path, mypy_cache):
    example = shutil.copy(TESTS / "typing_example.py", tmp_path)

    result = run_tool("mypy", "--strict", "--cache-dir", mypy_cache, example, cwd=tmp_path)

    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 source file" in result.stdout


@pytest.mark.parametrize("package", ["tolvane.bulk", "tolvane.cli", "tolvane.flags", "tolvane.service"])
def test_package_passes_mypy_strict(tmp_path, mypy_cache, package):
    """The bulk checker, the command, the flags and the service as installed, with the project's mypy settings."""
    config = str(TESTS.parent / "pyproject.toml")
    result = run_tool(
        "mypy", "--strict", "--config-file", config, "--cache-dir", mypy_cache, "-p", package, cwd=tmp_path
    )

    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found" in result.stdout


def readme_snippets():
    """The guides' Python blocks that use the package, interactive sessions (>>>) aside."""
    blocks = [
        block
        for guide in GUIDES
        for block in re.findall(r"^```python\n(.*?)^```$", guide.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL)
    ]
    return [
        block
        for block in blocks
        if not block.startswith(">>>") and re.search(r"^(from|import) tolvane\b", block, re.MULTILINE)
    ]


SNIPPETS = readme_snippets()


@pytest.fixture(scope="session")
def snippet_errors(tmp_path_factory, mypy_cache):
    """mypy's error lines for each guide's snippet, checked together as files of their own."""
    folder = tmp_path_factory.mktemp("readme")
    paths = []
    for number, snippet in enumerate(SNIPPETS):
        path = folder / f"readme_snippet_{number}.py"
        path.write_text(snippet, encoding="utf-8")
        paths.append(path)
    result = run_tool("mypy", "--strict", "--cache-dir", mypy_cache, *map(str, paths), cwd=folder)
    # 1 is "errors found"; anything else is mypy failing to run.
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return {path.name: [line for line in result.stdout.splitlines() if line.startswith(path.name)] for path in paths}


def test_readme_snippets_include_the_bulk_dask_and_web_examples():
    # Guards the extraction: the examples of the package's face are among the checked ones.
    assert any("from tolvane import check_many" in snippet for snippet in SNIPPETS)
    assert any("from tolvane.dask import check_frame" in snippet for snippet in SNIPPETS)
    assert any("from fastapi import" in snippet for snippet in SNIPPETS)
    assert any("from tolvane.service.pydantic import" in snippet for snippet in SNIPPETS)
    assert any("from tolvane.flags import" in snippet for snippet in SNIPPETS)


@pytest.mark.parametrize("number", range(len(SNIPPETS)), ids=[snippet.splitlines()[0] for snippet in SNIPPETS])
def test_readme_snippet_passes_mypy_strict(snippet_errors, number):
    assert snippet_errors[f"readme_snippet_{number}.py"] == [], SNIPPETS[number]


# What the stub accepts as a time-out: whatever the module's integer conversion takes.
TIMEOUT = "SupportsInt | SupportsIndex"

# Each line is a mistake that the stub must let mypy catch: (code, error code, part of message).
MISUSES = [
    ("EmailAddress.validate(None)", "arg-type", 'has incompatible type "None"; expected "str"'),
    ('EmailAddress.validate("a@example.org", "2")', "arg-type", f'has incompatible type "str"; expected "{TIMEOUT}"'),
    ('EmailAddress.validate("a@example.org", 2, 3)', "call-arg", 'Too many arguments for "validate"'),
    ('ok, reason, extra = EmailAddress.validate("a@example.org")', "misc", "Need more than 2 values to unpack"),
    ("EmailAddress()", "call-arg", 'Missing positional argument "email"'),
    ('EmailAddress("a@example.org", timeout="15")', "arg-type", f'has incompatible type "str"; expected "{TIMEOUT}"'),
    ('EmailAddress("a@example.org", None)', "arg-type", f'has incompatible type "None"; expected "{TIMEOUT}"'),
    ("RECORD.email = None", "assignment", 'expression has type "None", variable has type "str"'),
    ('RECORD.timeout = "3"', "assignment", f'expression has type "str", variable has type "{TIMEOUT}"'),
    # A complex number passes the numeric test at run time, then fails its integer conversion.
    ("RECORD.timeout = 1j", "assignment", f'expression has type "complex", variable has type "{TIMEOUT}"'),
    ("text: str = RECORD.timeout", "assignment", 'expression has type "int", variable has type "str"'),
    ("RECORD.is_valid = True", "misc", 'Property "is_valid" defined in "EmailAddress" is read-only'),
    ("count: int = RECORD.email", "assignment", 'expression has type "str", variable has type "int"'),
    ("flag: str = RECORD.is_valid", "assignment", 'expression has type "bool", variable has type "str"'),
    ('RECORD.nickname = "Jane"', "attr-defined", '"EmailAddress" has no attribute "nickname"'),
    # The package's lazily imported names are typed, and a misspelt one is no attribute.
    ('tolvane.chek_many(["a@example.org"])', "attr-defined", 'Module has no attribute "chek_many"'),
    ('check_many(["a@example.org"], timeout="2")', "arg-type", 'Argument "timeout" to "check_many" has incompatible'),
    ('check_many(["a@example.org"], 2)', "call-arg", 'Too many positional arguments for "check_many"'),
    (
        'status: int = next(check_many(["a@example.org"])).status',
        "assignment",
        "expression has type \"Literal['valid', 'invalid', 'unknown']\", variable has type \"int\"",
    ),
    # A status compared with a misspelt one can never be equal: strict equality says so.
    (
        'next(check_many(["a@example.org"])).status == "vaild"',
        "comparison-overlap",
        "Non-overlapping equality check",
    ),
    ('tolvane.check("a@example.org").status == "invalid "', "comparison-overlap", "Non-overlapping equality check"),
    ('tolvane.check("a@example.org", 2)', "call-arg", 'Too many positional arguments for "check"'),
    ('tolvane.check("a@example.org", timeout="2")', "arg-type", 'Argument "timeout" to "check" has incompatible'),
    ('tolvane.acheck("a@example.org").status', "attr-defined", '"Coroutine[Any, Any, Result]" has no attribute'),
    ('tolvane.Checker(workers="4")', "arg-type", 'Argument "workers" to "Checker" has incompatible type "str"'),
]

MISUSE_HEADER = [
    "import tolvane",
    "from tolvane import check_many",
    "from tolvane.email_address import EmailAddress",
    'RECORD = EmailAddress("jane.doe@example.com")',
]


@pytest.fixture(scope="session")
def misuse_errors(tmp_path_factory, mypy_cache):
    """mypy's errors for a file holding every misuse, by line number."""
    folder = tmp_path_factory.mktemp("misuse")
    path = folder / "misuse.py"
    path.write_text("\n".join(MISUSE_HEADER + [code for code, _, _ in MISUSES]) + "\n", encoding="utf-8")
    result = run_tool("mypy", "--strict", "--cache-dir", mypy_cache, "--no-error-summary", str(path), cwd=folder)
    errors = {}
    for line in result.stdout.splitlines():
        match = re.match(r".*misuse\.py:(\d+): error: (.*)  \[([a-z-]+)\]$", line)
        if match:
            errors.setdefault(int(match[1]), []).append((match[3], match[2]))
    return errors


def test_correct_lines_of_misuse_file_pass(misuse_errors):
    # An error here (the import, say) would make every misuse check meaningless.
    assert {line: errors for line, errors in misuse_errors.items() if line <= len(MISUSE_HEADER)} == {}


@pytest.mark.parametrize(
    "index, code, error_code, message", [(i, *case) for i, case in enumerate(MISUSES)], ids=[c for c, _, _ in MISUSES]
)
def test_mypy_catches_misuse(misuse_errors, index, code, error_code, message):
    found = misuse_errors.get(len(MISUSE_HEADER) + 1 + index, [])

    assert any(kind == error_code and message in text for kind, text in found), found
