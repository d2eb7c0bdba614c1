"""The developer script ./dev: it installs the project again only when what the project is
built from has changed, rebuilds without the network, and runs its jobs in the caller's
directory."""

import os
import pathlib
import shutil
import socket
import subprocess
import sysconfig
import venv

import pytest

from support import child_seconds

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Each test sets up a virtual environment and builds the project in it with ./dev, twice
# at most (about 15 s in all on a quiet machine).
pytestmark = pytest.mark.timeout(120)


@pytest.fixture
def project(tmp_path):
    """A copy of what ./dev builds the project from, so that a test can change it."""
    copy = tmp_path / "project"
    copy.mkdir()
    for name in ["dev", "pyproject.toml", "CMakeLists.txt", "DESCRIPTION.md", "LICENSE"]:
        shutil.copy2(ROOT / name, copy / name)
    shutil.copytree(ROOT / "src", copy / "src", ignore=shutil.ignore_patterns("__pycache__"))
    return copy


@pytest.fixture
def environment(tmp_path):
    """A virtual environment that sees this one's packages (pip, the build tools and the
    dependencies) after its own, so that ./dev can install the project into it offline."""
    folder = tmp_path / "venv"
    venv.create(folder, with_pip=False)
    python = folder / "bin" / "python"
    site_packages = pathlib.Path(
        subprocess.run(
            [python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.strip()
    )
    (site_packages / "this_environment.pth").write_text(sysconfig.get_paths()["purelib"] + "\n", encoding="utf-8")
    return folder, site_packages


@pytest.fixture
def closed_port():
    """A local port that nothing listens on: the package index that cannot be reached."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_dev(project, environment, closed_port, pip_log, *args, cwd):
    folder, _ = environment
    env = {name: value for name, value in os.environ.items() if not name.startswith("PIP_")}
    env.update(
        EMAIL_ADDRESS_VENV=str(folder),
        PIP_CONFIG_FILE=os.devnull,
        PIP_INDEX_URL=f"http://127.0.0.1:{closed_port}/simple",
        PIP_LOG=str(pip_log),  # pip writes here on every call
    )
    return subprocess.run(
        [str(project / "dev"), *args], capture_output=True, text=True, cwd=cwd, env=env, timeout=child_seconds()
    )


def test_dev_installs_once_rebuilds_offline_and_reads_paths_from_the_callers_directory(
    project, environment, closed_port, tmp_path
):
    _, site_packages = environment
    caller = tmp_path / "caller"
    caller.mkdir()
    (caller / "list.txt").write_text("not-an-address\n", encoding="utf-8")
    expected = "not-an-address: invalid: An email address must have an @-sign\n"
    logs = [tmp_path / f"pip-{run}.log" for run in range(3)]
    installed_stub = site_packages / "tolvane" / "email_address.pyi"

    first = run_dev(project, environment, closed_port, logs[0], "check", "--file", "list.txt", cwd=caller)
    assert (first.returncode, first.stdout) == (1, expected), first.stderr
    assert logs[0].exists() and installed_stub.is_file()

    again = run_dev(project, environment, closed_port, logs[1], "check", "--file", "list.txt", cwd=caller)
    assert (again.returncode, again.stdout, again.stderr) == (1, expected, "")
    assert not logs[1].exists(), "pip ran although nothing had changed"

    with open(project / "src" / "tolvane" / "email_address.pyi", "a", encoding="utf-8") as stub:
        stub.write("# changed\n")
    changed = run_dev(project, environment, closed_port, logs[2], "check", "not-an-address", cwd=caller)
    assert (changed.returncode, changed.stdout) == (1, expected), changed.stderr
    assert logs[2].exists()
    assert installed_stub.read_text(encoding="utf-8").endswith("# changed\n")
