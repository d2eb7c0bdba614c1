"""The web benchmark (bench/web) keeps working: its smoke mode runs every handler to the end
and the checking service's rows give the verdicts they should."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest
from test_bench_bulk import closed_udp_port

from dns_responder import child_setup_source

BENCH_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
# Bounds of the smoke run: a hundred checks with budgets of 1 s, eight handlers' runs and
# three DNS conditions.
SMOKE_TIME_LIMIT = 240
HANDLERS = ["acheck (asyncio)", "acheck (uvloop)", "to_thread_validate (asyncio)", "to_thread_caching (asyncio)"]


@pytest.mark.timeout(SMOKE_TIME_LIMIT + 30)
def test_smoke_run_measures_every_handler(tmp_path):
    # Every process refuses traffic beyond 127.0.0.1, and its default resolver asks a closed
    # port: a handler that ignored the bench's server would show it in its verdicts.
    (tmp_path / "sitecustomize.py").write_text(child_setup_source(closed_udp_port()), encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=str(tmp_path), PYTHONDONTWRITEBYTECODE="1")
    figures = tmp_path / "web.json"
    completed = subprocess.run(
        [sys.executable, "-P", os.path.join(BENCH_DIR, "run.py"), "web", "--smoke", "--json", str(figures)],
        capture_output=True,
        text=True,
        timeout=SMOKE_TIME_LIMIT,
        cwd=tmp_path,
        env=env,
    )
    assert "non-loopback traffic" not in completed.stderr
    assert completed.returncode == 0, completed.stdout + completed.stderr
    report = json.loads(figures.read_text())
    rows = report["rows"]

    assert set(rows) == set(HANDLERS) | {f"{name} paced" for name in HANDLERS}
    for name, row in rows.items():
        assert row["checks_per_second"] > 0 and row["peak_rss"] > 0, name
        assert row["lag_p99"] >= row["lag_p50"] >= 0 and row["answered_p99"] >= row["answered_p50"] > 0, name
    for name in ("acheck (asyncio)", "acheck (uvloop)"):
        assert rows[name]["false_unknown"] == 0
        assert rows[name]["silent_statuses"] == {"unknown": 10}
        assert rows[name]["silent_p50"] >= 0.9 * report["budget"]
    # The thread-pool handlers cannot tell a silent domain from a valid one.
    assert "unknown" not in rows["to_thread_validate (asyncio)"]["silent_statuses"]
    assert set(report["conditions"]) == {"clean", "loss", "unbound", "dnsmasq"}
    assert set(report["cpu"]) >= {"validate_caching_resolver", "validate_answers_routed", "service_check"}
    assert all(seconds > 0 for name, seconds in report["cpu"].items() if name != "peak_rss")
    assert any(line.startswith(("met", "MISSED")) for line in completed.stdout.splitlines())
