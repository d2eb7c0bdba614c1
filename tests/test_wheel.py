"""Installation: the suite tests the installed package, instances pickle, and a wheel built
from the project installs into a fresh virtual environment and works there."""

import os
import pathlib
import pickle
import subprocess
import sys
import venv
import zipfile

import dns
import email_validator
import idna
import pytest

import tolvane
import tolvane.email_address
from support import SHIPPED_LOGGER, run_python
from tolvane.email_address import EmailAddress

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_suite_imports_the_installed_package_not_the_source_tree():
    package = pathlib.Path(tolvane.__file__).resolve().parent
    module = pathlib.Path(tolvane.email_address.__file__).resolve()

    assert not package.is_relative_to(ROOT / "src")
    assert module.parent == package
    assert module.name.startswith("email_address.") and module.suffix == ".so"
    assert str(ROOT / "src") not in [str(pathlib.Path(entry).resolve()) for entry in sys.path if entry]


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_instances_survive_a_pickle_round_trip(protocol):
    original = EmailAddress("jane.doe@example.com", 7)

    copy = pickle.loads(pickle.dumps(original, protocol=protocol))

    assert type(copy) is EmailAddress
    assert copy is not original
    assert (copy.email, copy.timeout) == ("jane.doe@example.com", 7)
    assert type(copy.email) is str and type(copy.timeout) is int


@pytest.mark.parametrize("protocol", [0, 1])
def test_protocols_before_2_refuse_slotted_instances(protocol):
    with pytest.raises(TypeError, match="__slots__"):
        pickle.dumps(EmailAddress("jane.doe@example.com", 7), protocol=protocol)


WORKER = '''
import tolvane.email_address

def describe(record):
    # Runs in a spawned worker: no DNS, the dependency's call is replaced.
    tolvane.email_address.validate_email = lambda email, **options: None
    record.timeout += 1
    return type(record).__module__, type(record).__qualname__, record.email, record.timeout, record.is_valid, record
'''

POOL_SNIPPET = '''
import multiprocessing
import worker
from tolvane.email_address import EmailAddress

records = [EmailAddress("jane.doe@example.com", 3), EmailAddress("john@example.org", 40)]
with multiprocessing.get_context("spawn").Pool(2) as pool:
    results = pool.map(worker.describe, records)
for module, qualname, email, timeout, valid, back in results:
    print(module, qualname, email, timeout, valid, type(back) is EmailAddress, back.email, back.timeout)
'''


def test_instances_travel_to_a_worker_process_and_back():
    run = run_python(POOL_SNIPPET, logger=SHIPPED_LOGGER, modules={"worker": WORKER}).check()

    assert run.stdout.splitlines() == [
        "tolvane.email_address EmailAddress jane.doe@example.com 4 False True jane.doe@example.com 4",
        "tolvane.email_address EmailAddress john@example.org 41 False True john@example.org 41",
    ]


IN_FRESH_VENV = '''
import multiprocessing, os, pickle, sys
import email_validator
import tolvane, tolvane.email_address
from tolvane.email_address import EmailAddress

def accept(email, **options):
    return email_validator.ValidatedEmail()

def round_trip(record):
    return record

if __name__ == "__main__":
    print("installed", os.path.dirname(tolvane.__file__).startswith(sys.prefix))
    print("files", sorted(f for f in os.listdir(os.path.dirname(tolvane.__file__)) if not f.startswith("__pycache__")))
    tolvane.email_address.validate_email = accept
    record = EmailAddress("jane.doe@example.com", 5)
    print("validate", EmailAddress.validate(record.email), record.is_valid)
    copy = pickle.loads(pickle.dumps(record))
    print("pickle", copy.email, copy.timeout)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        back = pool.apply(round_trip, (record,))
    print("worker", type(back).__name__, back.email, back.timeout)
'''


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wheel")
    subprocess.run(
        # No build isolation: the build backend comes from this environment, not from the network.
        [sys.executable, "-m", "pip", "wheel", "--quiet", "--disable-pip-version-check", "--no-deps",
         "--no-build-isolation", "-C", f"build-dir={folder / 'build'}", "-w", str(folder / "dist"), str(ROOT)],
        check=True, capture_output=True, text=True, timeout=600,
    )
    (path,) = (folder / "dist").glob("tolvane_email_address-*.whl")
    return path


def test_wheel_holds_the_module_stubs_and_logger_but_no_sources(wheel):
    names = zipfile.ZipFile(wheel).namelist()

    assert any(name.startswith("tolvane/email_address.cpython-313") and name.endswith(".so") for name in names)
    for expected in ["tolvane/__init__.py", "tolvane/__main__.py", "tolvane/email_address.pyi",
                     "tolvane/py.typed", "logger.py"]:
        assert expected in names
    assert not [name for name in names if name.startswith("tolvane/native") or name.endswith((".cpp", ".h"))]


def test_wheel_installs_and_works_in_a_fresh_environment(wheel, tmp_path):
    environment = tmp_path / "venv"
    venv.create(environment, with_pip=True)
    python = environment / "bin" / "python"
    subprocess.run(
        [python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--no-index", "--no-deps",
         str(wheel)],
        check=True, capture_output=True, text=True, timeout=600,
    )
    # The dependencies are taken from this environment, after the fresh one's own packages,
    # so that nothing is fetched and the wheel's files come first.
    fresh_site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        check=True, capture_output=True, text=True,
    ).stdout.strip()
    dependency_dirs = sorted({os.path.dirname(os.path.dirname(module.__file__))
                              for module in (email_validator, dns, idna)})
    with open(os.path.join(fresh_site, "dependencies.pth"), "w", encoding="utf-8") as handle:
        handle.write("".join(f"{folder}\n" for folder in dependency_dirs))
    script = tmp_path / "use_it.py"
    script.write_text(IN_FRESH_VENV, encoding="utf-8")

    used = subprocess.run([python, "-P", str(script)], capture_output=True, text=True, cwd=tmp_path, timeout=120)
    checked = subprocess.run([python, "-P", "-m", "tolvane", "jane@localdomain"],
                             capture_output=True, text=True, cwd=tmp_path, timeout=120)

    assert used.returncode == 0, used.stderr
    so_name = next(name for name in zipfile.ZipFile(wheel).namelist() if name.endswith(".so"))
    assert used.stdout.splitlines() == [
        "installed True",
        f"files {sorted(['__init__.py', '__main__.py', 'bulk.py', 'cli.py', 'dask.py', 'dns_cache.py',
                         'email_address.pyi', 'py.typed', so_name.split('/')[-1]])}",
        "validate (True, 'Valid') True",
        "pickle jane.doe@example.com 5",
        "worker EmailAddress jane.doe@example.com 5",
    ]
    assert (checked.returncode, checked.stdout) == (
        1, "jane@localdomain: invalid: The part after the @-sign is not valid. It should have a period\n")
