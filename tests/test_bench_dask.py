"""The Dask benchmark (bench/bulk/cluster.py, ``./dev bench dask``) keeps working: on a small
list its two ways agree, keep the input's order, and the shuffle by domain asks once per pair."""

import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("distributed")

BENCH_RUN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "run.py")
# A list with the benchmark's kinds of domain, checked on a small cluster in seconds.
SMALL_RUN = ["--size", "600", "--domains", "60", "--partitions", "6", "--workers", "2", "--timeout", "1"]
TIME_LIMIT = 300


def test_small_run_agrees_and_asks_once_per_pair_by_domain(tmp_path):
    figures_path = tmp_path / "figures.json"

    completed = subprocess.run(
        [sys.executable, "-P", BENCH_RUN, "dask", *SMALL_RUN, "--json", str(figures_path)],
        capture_output=True,
        text=True,
        timeout=TIME_LIMIT,
        cwd=tmp_path,
    )

    assert completed.returncode == 0, completed.stdout + completed.stderr[-3000:]
    assert "verdicts: the same both ways, in input order" in completed.stdout
    figures = json.loads(figures_path.read_text(encoding="utf-8"))
    modes = {mode["mode"]: mode for mode in figures["modes"]}
    assert figures["agree"]
    assert all(mode["in_input_order"] and mode["false_unknowns"] == 0 for mode in modes.values())
    assert modes["in place"]["questions_per_answered_pair"] > 1
    assert modes["by domain"]["questions_per_answered_pair"] <= 1.05
