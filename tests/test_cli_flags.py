"""The command's list-cleaning output: the flags of each address in JSON lines, repeats
named, counted and chosen, and the user's own throw-away domains."""

import json

import pytest

from cli_runs import run_cli
from dns_responder import DELIVERABILITY_ZONE

ZONE = {
    **DELIVERABILITY_ZONE,
    "xn--bcher-kva.example.org": ["MX 10 mx.xn--bcher-kva.example.org."],
    "mailinator.com": ["MX 10 mx.mailinator.com."],
    "throwaway.example.org": ["MX 10 mx.throwaway.example.org."],
}

# (address, status, normalized, disposable, role, suggestion)
FLAGGED = [
    ("Jane@WITH-MX.example.org", "valid", "Jane@with-mx.example.org", False, False, None),
    ("jane@Bücher.example.org", "valid", "jane@xn--bcher-kva.example.org", False, False, None),
    ("info@with-mx.example.org", "valid", "info@with-mx.example.org", False, True, None),
    ("jane@mailinator.com", "valid", "jane@mailinator.com", True, False, None),
    # The throw-away list has this typo of a common domain too.
    ("jane@gmial.com", "invalid", None, True, False, "jane@gmail.com"),
    ("sales@null-mx.example.org", "invalid", None, False, True, None),
    ("not-an-address", "invalid", None, False, False, None),
]

# Spellings of two addresses, and one that differs in the case of its local part, which
# mail systems may tell apart: (address, position of its first occurrence).
SPELLINGS = [
    ("Jane@Bücher.example.org", None),
    ("Jane@xn--bcher-kva.example.org", 1),
    ("jane@WITH-MX.example.org", None),
    ("jane@with-mx.example.org", 3),
    ("Jane@with-mx.example.org", None),
    ("Jane@BÜCHER.example.org", 1),
]
REPEATS = sum(first is not None for _, first in SPELLINGS)


@pytest.fixture
def cli(dns_server):
    responder = dns_server(ZONE)
    return lambda *args, **options: run_cli(responder.port, "--timeout", "1", *args, **options)


def records(run):
    return [json.loads(line) for line in run.lines]


def test_json_lines_carry_each_flag(cli):
    run = cli("--json", *[address for address, *_ in FLAGGED])

    assert [
        (record["address"], record["status"], record["normalized"], record["disposable"], record["role"])
        + (record["suggestion"],)
        for record in records(run)
    ] == FLAGGED
    assert all(record["duplicate_of"] is None for record in records(run))


def test_flags_never_change_a_verdict(cli):
    addresses = [address for address, *_ in FLAGGED] + [address for address, _ in SPELLINGS]

    text = cli(*addresses)
    flagged = cli("--json", *addresses)

    assert [line.split(": ")[1] for line in text.lines] == [record["status"] for record in records(flagged)]
    assert flagged.returncode == text.returncode


def test_a_repeat_names_its_first_occurrence_whatever_its_spelling(cli):
    run = cli("--json", *[address for address, _ in SPELLINGS])

    assert [(record["address"], record["duplicate_of"]) for record in records(run)] == SPELLINGS


@pytest.mark.parametrize(
    "options, printed",
    [
        ([], [address for address, _ in SPELLINGS]),
        (["--duplicates", "only"], [address for address, first in SPELLINGS if first is not None]),
        (["--duplicates", "drop"], [address for address, first in SPELLINGS if first is None]),
        (["--unique"], [address for address, first in SPELLINGS if first is None]),
    ],
    ids=["keep", "only", "drop", "unique"],
)
def test_repeats_are_chosen_and_always_counted(cli, tmp_path, options, printed):
    summary_path = tmp_path / "summary.json"

    run = cli("--summary", "--summary-json", str(summary_path), *options, *[address for address, _ in SPELLINGS])

    assert [line.split(": ")[0] for line in run.lines] == printed
    assert f"; {REPEATS} duplicates; " in run.stderr.splitlines()[0]
    assert json.loads(summary_path.read_text())["duplicates"] == REPEATS


def test_unique_cannot_go_with_only_the_repeats(cli):
    run = cli("--unique", "--duplicates", "only", "jane@with-mx.example.org")

    assert run.returncode == 2
    assert run.stderr.splitlines()[-1].endswith("--unique prints no repeats: it cannot go with --duplicates only")


def test_the_users_own_disposable_domains_and_exceptions(cli, tmp_path):
    listed = tmp_path / "listed.txt"
    listed.write_text("# ours\nThrowaway.example.org\n\n", encoding="utf-8")
    allowed = tmp_path / "allowed.txt"
    allowed.write_text("mailinator.com  # a partner's\n", encoding="utf-8")
    addresses = ["jane@throwaway.example.org", "jane@mailinator.com", "jane@with-mx.example.org"]

    before = cli("--json", *addresses)
    after = cli("--json", "--disposable-list", str(listed), "--not-disposable", str(allowed), *addresses)

    assert [record["disposable"] for record in records(before)] == [False, True, False]
    assert [record["disposable"] for record in records(after)] == [True, False, False]
    assert [record["status"] for record in records(after)] == ["valid"] * 3


@pytest.mark.parametrize("output", [["--json"], []], ids=["json", "text"])
def test_a_list_of_domains_that_cannot_be_read_is_a_usage_error(cli, tmp_path, output):
    missing = tmp_path / "missing.txt"

    run = cli(*output, "--disposable-list", str(missing), "jane@with-mx.example.org")

    assert run.returncode == 2
    assert run.lines == []
    assert run.stderr == f"python -m tolvane: error: cannot read {missing}: No such file or directory\n"


def test_csv_rows_get_a_column_for_each_flag(cli):
    rows = "id,Email\n1,Jane@Bücher.example.org\n2,info@xn--bcher-kva.example.org\n3,jane@gmial.com\n"
    rows += "4,Jane@xn--BCHER-kva.example.org\n5,not-an-address\n"

    run = cli("--format", "csv", "--column", "Email", "-f", "-", stdin=rows)

    assert run.lines == [
        "id,Email,valid,reason,normalized,duplicate_of,disposable,role,suggestion",
        "1,Jane@Bücher.example.org,true,Valid,Jane@xn--bcher-kva.example.org,,false,false,",
        "2,info@xn--bcher-kva.example.org,true,Valid,info@xn--bcher-kva.example.org,,false,true,",
        "3,jane@gmial.com,false,The domain name gmial.com does not exist,,,true,false,jane@gmail.com",
        "4,Jane@xn--BCHER-kva.example.org,true,Valid,Jane@xn--bcher-kva.example.org,1,false,false,",
        "5,not-an-address,false,An email address must have an @-sign,,,false,false,",
    ]


def test_csv_with_the_addresses_in_a_column_the_checker_writes_is_refused(cli):
    run = cli("--format", "csv", "--column", "normalized", "-f", "-", stdin="normalized\njane@with-mx.example.org\n")

    assert run.returncode == 2
    assert "the address column is named 'normalized', which the checker writes its own verdict into" in run.stderr
