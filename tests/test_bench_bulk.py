"""The bulk benchmark (bench/bulk) keeps working: its DNS responder answers every kind of
domain as email_validator expects, and its smoke mode runs every runner to the end with
verdicts that agree."""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import socket
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import dns.resolver
import pytest
from email_validator import EmailNotValidError, caching_resolver, validate_email

import dns_responder as responder_module
import real_resolvers
from dns_responder import child_setup_source

BENCH_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
sys.path.append(BENCH_DIR)

from bulk import conditions, report, responder, runners, workload  # noqa: E402
from bulk import main as bulk_main  # noqa: E402

LATENCY = 0.05
# Bounds of the smoke run: its own time-outs are 1 s, its list a thousand addresses.
SMOKE_TIME_LIMIT = 300

ZONE = {
    "provider.com": workload.MX,
    "gone.com": workload.NXDOMAIN,
    "nullmx.com": workload.NULL_MX,
    "fallback.com": workload.A_FALLBACK,
    "nosend.com": workload.SPF_REJECT,
    "nomail.com": workload.NO_MAIL,
    "dead.com": workload.SILENT,
}


@pytest.fixture
def server():
    with responder.Responder(ZONE, LATENCY) as running:
        yield running


def caching_for(server, timeout=1):
    resolver = dns.resolver.Resolver(configure=False)
    resolver.nameservers = ["127.0.0.1"]
    resolver.port = server.port
    return caching_resolver(timeout=timeout, dns_resolver=resolver)


def verdict(address, resolver):
    """The reason a rejected address gives, or what an accepted one was found with: its MX
    records, its fallback type, or None after a time-out."""
    try:
        result = validate_email(address, dns_resolver=resolver)
    except EmailNotValidError as error:
        return str(error)
    return getattr(result, "mx_fallback_type", None) or getattr(result, "mx", None)


@pytest.mark.parametrize(
    "domain, expected, questions",
    [
        ("provider.com", [(10, "mx1.provider.com"), (20, "mx2.provider.com")], {("provider.com", "MX")}),
        ("gone.com", "The domain name gone.com does not exist.", {("gone.com", "MX")}),
        ("nullmx.com", "The domain name nullmx.com does not accept email.", {("nullmx.com", "MX")}),
        ("fallback.com", "A", {("fallback.com", "MX"), ("fallback.com", "A"), ("fallback.com", "TXT")}),
        (
            "nosend.com",
            "The domain name nosend.com does not send email.",
            {("nosend.com", t) for t in ("MX", "A", "TXT")},
        ),
        (
            "nomail.com",
            "The domain name nomail.com does not accept email.",
            {("nomail.com", t) for t in ("MX", "A", "AAAA")},
        ),
        ("unlisted.com", "The domain name unlisted.com does not exist.", {("unlisted.com", "MX")}),
    ],
)
def test_each_kind_is_answered_once_per_question_and_cached(server, domain, expected, questions):
    resolver = caching_for(server)
    assert verdict(f"jane@{domain}", resolver) == expected
    # The second address is answered from the cache, negative answers included.
    assert verdict(f"john@{domain.upper()}", resolver) == expected
    counts = server.take_stats()
    assert set(counts.by_pair) == questions
    assert counts.questions == len(questions)


def test_silent_domain_is_counted_and_never_answered(server):
    started = time.monotonic()
    # email_validator counts a time-out as deliverable.
    assert verdict("jane@dead.com", caching_for(server, timeout=1)) is None
    assert time.monotonic() - started >= 1
    assert server.take_stats().by_pair == {("dead.com", "MX"): 1}


def test_questions_wait_side_by_side(server):
    # Many questions in flight at once each take one latency, not one after another.
    domains = [f"user{i}.com" for i in range(64)]
    resolver = caching_for(server)
    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=len(domains)) as pool:
        answers = list(pool.map(lambda domain: verdict(f"jane@{domain}", resolver), domains))
    elapsed = time.monotonic() - started
    assert answers == [f"The domain name {domain} does not exist." for domain in domains]
    assert elapsed < len(domains) * LATENCY / 4
    counts = server.take_stats()
    assert counts.questions == len(domains)
    assert counts.peak_waiting > 1


# One address at each kind of domain of ZONE, as the reference script would see it.
VALID_ROW = (None, "valid", "Valid")
REJECTED_ROW = (None, "invalid", "The domain name gone.com does not exist.")
UNKNOWN_ROW = (None, "unknown", "The DNS lookup timed out")


@pytest.mark.parametrize(
    "address, reference, row, reports_unknown, expected",
    [
        ("a@provider.com", VALID_ROW, VALID_ROW, True, {"compared": 1}),
        ("a@provider.com", VALID_ROW, REJECTED_ROW, False, {"compared": 1, "verdict_differences": 1}),
        (
            "a@gone.com",
            REJECTED_ROW,
            (None, "invalid", "The domain name gone.com does not exist"),
            True,
            {"compared": 1},
        ),
        ("a@gone.com", REJECTED_ROW, (None, "invalid", "Other"), True, {"compared": 1, "reason_differences": 1}),
        # email_validator counts a time-out as deliverable: at a rejecting domain that is how
        # a time-out shows, in the reference or in a runner that has no "unknown".
        ("a@gone.com", VALID_ROW, REJECTED_ROW, True, {"reference_timed_out": 1}),
        ("a@gone.com", REJECTED_ROW, VALID_ROW, False, {"timed_out": 1}),
        ("a@gone.com", REJECTED_ROW, VALID_ROW, True, {"verdict_differences": 1}),
        ("a@dead.com", VALID_ROW, UNKNOWN_ROW, True, {"unknown": 1, "expected_unknown": 1}),
        ("a@dead.com", VALID_ROW, VALID_ROW, True, {"expected_unknown": 1, "missed_unknown": 1}),
        ("a@dead.com", VALID_ROW, VALID_ROW, False, {"expected_unknown": 1}),
        ("a@provider.com", VALID_ROW, UNKNOWN_ROW, True, {"unknown": 1, "false_unknown": 1}),
        ("a@provider.com", VALID_ROW, (None, None, "garbage"), True, {"missing": 1}),
        ("a@provider.com", VALID_ROW, ("b@provider.com", "valid", "Valid"), True, {"compared": 1, "misplaced": 1}),
    ],
)
def test_verdicts_compared_with_the_reference(address, reference, row, reports_unknown, expected):
    agreement = report.compare([reference], [row], [address], ZONE, reports_unknown)
    counts = {key: value for key, value in dataclasses.asdict(agreement).items() if key not in ("rows", "examples")}
    assert {key: value for key, value in counts.items() if value} == expected
    failing = {"verdict_differences", "false_unknown", "missed_unknown", "missing", "misplaced"}
    assert agreement.agrees == (not failing & expected.keys())


def closed_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def loopback_smoke_run(tmp_path, bench, time_limit):
    """The figures of ``./dev bench BENCH --smoke --json``, run to the end, and what it
    printed.  Every process of the run refuses traffic beyond 127.0.0.1, and its default
    resolver asks a closed port: a runner that ignored the bench's server would show it in
    its verdicts."""
    (tmp_path / "sitecustomize.py").write_text(child_setup_source(closed_udp_port()), encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=str(tmp_path), PYTHONDONTWRITEBYTECODE="1")
    figures = tmp_path / f"{bench}.json"
    completed = subprocess.run(
        [sys.executable, "-P", os.path.join(BENCH_DIR, "run.py"), bench, "--smoke", "--json", str(figures)],
        capture_output=True,
        text=True,
        timeout=time_limit,
        cwd=tmp_path,
        env=env,
    )
    assert "non-loopback traffic" not in completed.stderr
    assert completed.returncode == 0, completed.stdout + completed.stderr
    return json.loads(figures.read_text()), completed.stdout


def test_smoke_run_agrees_across_runners(tmp_path):
    figures, _ = loopback_smoke_run(tmp_path, "bulk", SMOKE_TIME_LIMIT)
    (size,) = figures["sizes"]
    runs = size["runs"]
    assert set(runs) == {"checker", "plain", "caching", "email_validator_cli"}
    for name, run in runs.items():
        assert run["ok"], (name, run["failure"])
        agreement = run["agreement"]
        assert agreement["agrees"], (name, agreement)
        assert agreement["rows"] == run["addresses"] == size["size"]
        assert agreement["compared"] > 0.9 * size["size"]
        assert run["questions"] >= run["pairs"] > 0
        assert run["peak_rss"] > 0 and run["wall"] > 0
    # email_validator asks about the same (domain, type) pairs however it is driven.
    assert (
        runs["plain"]["pairs"]
        == runs["email_validator_cli"]["pairs"]
        == runs["caching"]["pairs"]
        == size["floor"]["pairs"]
    )
    checker = runs["checker"]["agreement"]
    assert checker["expected_unknown"] > 0
    assert checker["unknown"] == checker["expected_unknown"]
    assert runs["checker"]["first_line"] is not None
    assert size["floor"]["seconds"] >= size["timeout"]
    # The mandatory call costs more than the syntax work alone, and the real floor holds it.
    assert size["floor"]["mandatory_us_per_address"] > size["floor"]["syntax_us_per_address"]
    assert size["floor"]["real_seconds"] >= size["floor"]["mandatory_seconds"]
    timeline = runs["checker"]["timeline"]
    assert timeline and all(0 <= written <= 1 for _, _, _, written in timeline)

    # The checker alone under each other condition, compared with the same reference.
    others = {condition["name"]: condition for condition in size["conditions"]}
    assert set(others) == {"loss", "unbound", "dnsmasq"}
    for name, condition in others.items():
        if condition["skipped"]:
            # Only a real resolver that is missing and cannot be installed, and never in CI.
            assert name in ("unbound", "dnsmasq") and not os.environ.get("CI"), condition
            continue
        assert not condition["failure"], condition
        run = condition["runs"]["checker"]
        assert run["ok"], (name, run["failure"])
        assert run["agreement"]["verdicts_agree"], (name, run["agreement"])
        assert run["agreement"]["rows"] == size["size"]
        assert run["questions"] > 0
    assert others["loss"]["runs"]["checker"]["responder_dropped"][responder_module.LOST] > 0
    assert others["unbound"]["floor"]["pacing_seconds"] == pytest.approx(
        size["floor"]["pairs"] / conditions.UNBOUND_RATE + size["timeout"]
    )
    assert others["dnsmasq"]["floor"]["dns_in_flight"] == real_resolvers.DNSMASQ_FORWARD_MAX


PAIRS = {("a.com", "MX"), ("a.com", "A"), ("b.com", "MX"), ("dead.com", "MX")}


@pytest.mark.parametrize(
    "in_flight, rate, timeout, expected",
    [
        # Syntax: 1 s of CPU on 4 cores.
        (512, None, 0.1, 0.25),
        # One time-out for the silent domain.
        (512, None, 2, 2),
        # The four pairs one at a time.
        (1, None, 0.01, 0.4),
        # Four pairs at 2 a second, then one time-out.
        (512, 2, 1, 3),
    ],
)
def test_floor_takes_the_longest_of_its_parts(in_flight, rate, timeout, expected):
    silent = {"dead.com"} if timeout >= 1 else set()
    bound = report.floor(1000, 0.001, 4, PAIRS, silent, 0.1, timeout, in_flight=in_flight, rate=rate)
    assert bound["seconds"] == pytest.approx(expected)
    assert (bound["pacing_seconds"] is None) == (rate is None)


@pytest.mark.parametrize(
    "stderr, expected",
    [
        ("", None),
        ("10 addresses in 0.1 s\n", None),
        ('{"dns": {"lookups": 5, "retransmissions": 1}}\n', {"lookups": 5, "retransmissions": 1}),
        # The last summary counts; JSON without DNS figures, or broken, is not one.
        ('{"dns": {"lookups": 1}}\n{"dns": {"lookups": 2}}\n{"addresses": 3}\n{"dns": \n', {"lookups": 2}),
    ],
)
def test_the_checkers_dns_figures_come_from_its_summary(tmp_path, stderr, expected):
    path = tmp_path / "checker.err"
    path.write_text(stderr, encoding="utf-8")
    assert runners.checker_dns_summary(path) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("clean", ["clean"]),
        # The clean condition runs the reference: it always comes first.
        ("dnsmasq,loss", ["clean", "dnsmasq", "loss"]),
        ("unbound, clean", ["clean", "unbound"]),
    ],
)
def test_conditions_are_chosen_by_name(text, expected):
    assert [condition.name for condition in bulk_main.parse_conditions(text)] == expected


@pytest.mark.parametrize("text", ["", "lossy", "clean,,nope"])
def test_unknown_conditions_are_refused(text):
    with pytest.raises(argparse.ArgumentTypeError, match="expected some of clean,loss,unbound,dnsmasq"):
        bulk_main.parse_conditions(text)


def samples_at(*steps):
    """Process-sampler samples, one a step: (seconds, main CPU, workers' CPU, output bytes),
    each step report.TIMELINE_SAMPLES samples long with the given cores busy."""
    samples = [(0.0, 0.0, 0.0, 0)]
    for main_cores, worker_cores, output in steps:
        seconds, main, workers, _ = samples[-1]
        for _ in range(report.TIMELINE_SAMPLES):
            seconds += 0.05
            main += 0.05 * main_cores
            workers += 0.05 * worker_cores
            samples.append((seconds, main, workers, output))
    return samples


def test_the_timeline_shows_busy_cores_and_stalls():
    steps = report.timeline(samples_at((1, 8, 100), (0, 0, 100), (0, 0.5, 100), (1, 8, 400)))

    assert [(round(main, 6), round(workers, 6), written) for _, main, workers, written in steps] == [
        (1, 8, 0.25),
        (0, 0, 0.25),
        (0, 0.5, 0.25),
        (1, 8, 1),
    ]
    assert report.stall_seconds(steps) == pytest.approx(1.0)
