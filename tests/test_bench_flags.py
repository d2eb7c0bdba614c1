"""The flags' benchmark (bench/flags.py) keeps working: its lists are what they say, and a
tiny run prints a figure for every flag on each list."""

import os
import random
import subprocess
import sys

BENCH_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
sys.path.append(BENCH_DIR)

import flags  # noqa: E402

TINY_SIZE = 300
TINY_TIME_LIMIT = 120


def test_the_distinct_list_has_a_domain_per_address():
    addresses = flags.distinct_list(TINY_SIZE, random.Random(flags.SEED))

    assert len({address.rpartition("@")[2] for address in addresses}) == TINY_SIZE


def test_the_usual_list_mixes_common_domains_typos_and_roles():
    addresses = flags.usual_list(5000, random.Random(flags.SEED))
    domains = [address.rpartition("@")[2] for address in addresses]

    assert len(set(domains)) < len(domains) / 2
    assert any(domain in flags.COMMON_MAIL_DOMAINS for domain in domains)
    assert any(flags.DomainSuggester().suggest_domain(domain, domain_answers=False) for domain in domains)
    assert any(flags.is_role_local_part(flags.local_part_of(address)) for address in addresses)


def test_a_tiny_run_prints_every_figure():
    result = subprocess.run(
        [sys.executable, "-P", os.path.join(BENCH_DIR, "run.py"), "flags", "--size", str(TINY_SIZE)],
        capture_output=True,
        text=True,
        timeout=TINY_TIME_LIMIT,
    )

    assert result.returncode == 0, result.stderr
    rows = result.stdout.splitlines()[1:]
    assert [row[:30].strip() for row in rows] == [name for name, _ in flags.CASES]
    assert all(len(row[30:].split()) == 2 and all(float(figure) > 0 for figure in row[30:].split()) for row in rows)
