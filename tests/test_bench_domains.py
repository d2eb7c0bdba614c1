"""The memory benchmark over distinct domains (bench/bulk/domains.py) keeps working: its
lists give every address a domain of its own, its verdict check catches each kind of
wrong verdict, and a tiny run goes to the end with sane verdicts and a slope."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest
from test_bench_bulk import closed_udp_port

from dns_responder import child_setup_source

BENCH_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
sys.path.append(BENCH_DIR)

from bulk import domains, workload  # noqa: E402

# Bounds of the tiny run: two lists of a few hundred addresses, time-outs of 2 s.
TINY_SIZES = "300,600"
TINY_TIME_LIMIT = 240


def test_every_address_has_a_domain_of_its_own():
    generated = domains.generate(5000)
    names = [address.rpartition("@")[2].lower() for address in generated.addresses]
    assert len(set(names)) == len(names) == len(generated.zone)
    kinds = {generated.zone[name] for name, broken in zip(names, generated.malformed, strict=True) if not broken}
    assert kinds == {
        workload.MX,
        workload.NXDOMAIN,
        workload.NULL_MX,
        workload.A_FALLBACK,
        workload.SPF_REJECT,
        workload.NO_MAIL,
        workload.SILENT,
    }
    assert 0 < sum(generated.malformed) < len(names) / 10


ZONE = {"ok.com": workload.MX, "gone.com": workload.NXDOMAIN, "dead.com": workload.SILENT}


@pytest.mark.parametrize(
    "address, malformed, line, expected",
    [
        ("a@ok.com", False, '{"address": "a@ok.com", "status": "valid"}', {}),
        ("a@OK.com", False, '{"address": "a@OK.com", "status": "valid"}', {}),
        ("a@gone.com", False, '{"address": "a@gone.com", "status": "invalid"}', {}),
        ("a@dead.com", False, '{"address": "a@dead.com", "status": "unknown"}', {"unknown": 1}),
        ("a@@dead.com", True, '{"address": "a@@dead.com", "status": "invalid"}', {}),
        ("a@ok.com", False, '{"address": "a@ok.com", "status": "unknown"}', {"unknown": 1, "false_unknown": 1}),
        ("a@@ok.com", True, '{"address": "a@@ok.com", "status": "unknown"}', {"unknown": 1, "false_unknown": 1}),
        ("a@dead.com", False, '{"address": "a@dead.com", "status": "valid"}', {"missed_unknown": 1}),
        ("a@gone.com", False, '{"address": "a@gone.com", "status": "valid"}', {"wrong": 1}),
        ("a@@ok.com", True, '{"address": "a@@ok.com", "status": "valid"}', {"wrong": 1}),
        ("a@ok.com", False, '{"address": "b@ok.com", "status": "valid"}', {"misplaced": 1}),
        ("a@ok.com", False, "not json", {"missing": 1}),
    ],
)
def test_verdicts_are_checked_against_the_zone(tmp_path, address, malformed, line, expected):
    output = tmp_path / "checker.out"
    output.write_text(line + "\n", encoding="utf-8")
    generated = domains.DistinctWorkload([address], [malformed], ZONE)
    verdicts = domains.judge(generated, output)
    counts = {
        name: getattr(verdicts, name)
        for name in ("missing", "misplaced", "unknown", "false_unknown", "missed_unknown", "wrong")
    }
    assert {name: value for name, value in counts.items() if value} == expected
    assert verdicts.rows == 1
    assert verdicts.sane == (not expected.keys() - {"unknown"})


def test_slope_and_extrapolation():
    sizes = [
        {"finished": True, "domains": 1000, "peak_rss": 100_000_000, "main_peak_rss": 40_000_000},
        # A run that did not end says nothing of memory; one with wrong verdicts still does.
        {"finished": False, "domains": 2000, "peak_rss": 0, "main_peak_rss": 0},
        {"finished": True, "domains": 3000, "peak_rss": 102_000_000, "main_peak_rss": 41_000_000},
    ]
    (slope,) = domains.slopes(sizes)
    assert slope == {"from": 1000, "to": 3000, "tree_bytes_per_domain": 1000, "main_bytes_per_domain": 500}
    projected = domains.extrapolation(sizes, [slope])
    assert projected["peak_rss"] == 102_000_000 + 1000 * (domains.EXTRAPOLATED_DOMAINS - 3000)
    assert projected["met"] == (projected["peak_rss"] <= 4 << 30)


def test_tiny_run_is_sane_and_measured(tmp_path):
    # Every process of the run refuses traffic beyond 127.0.0.1, and its default resolver asks
    # a closed port: only the bench's responder can answer.
    (tmp_path / "sitecustomize.py").write_text(child_setup_source(closed_udp_port()), encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=str(tmp_path), PYTHONDONTWRITEBYTECODE="1")
    figures = tmp_path / "domains.json"
    completed = subprocess.run(
        [
            sys.executable,
            "-P",
            os.path.join(BENCH_DIR, "run.py"),
            "domains",
            "--sizes",
            TINY_SIZES,
            "--json",
            str(figures),
        ],
        capture_output=True,
        text=True,
        timeout=TINY_TIME_LIMIT,
        cwd=tmp_path,
        env=env,
    )
    assert "non-loopback traffic" not in completed.stderr
    assert completed.returncode == 0, completed.stdout + completed.stderr
    report = json.loads(figures.read_text())
    assert [size["size"] for size in report["sizes"]] == [300, 600]
    for size in report["sizes"]:
        assert size["ok"], size
        verdicts = size["verdicts"]
        assert verdicts["sane"] and verdicts["rows"] == size["size"] == size["domains"]
        # The list's silent domain is unknown, and nothing else is.
        assert verdicts["unknown"] >= 1
        assert size["peak_rss"] >= size["main_peak_rss"] > 0 and size["wall"] > 0
        assert size["pairs"] > 0 and size["checker_dns"]["lookups"] == size["pairs"]
    (slope,) = report["slopes"]
    assert (slope["from"], slope["to"]) == (300, 600)
    assert report["extrapolation"]["domains"] == domains.EXTRAPOLATED_DOMAINS
    assert "distinct domains, along the last slope from 600" in completed.stdout
