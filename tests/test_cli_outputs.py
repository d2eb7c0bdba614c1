"""Where the command's results go: a file (-o), a file for each status (--split), and
the exit status for scripts (--exit-zero)."""

import json

import pytest

from cli_runs import (
    FLAG_HEADER,
    MISSING,
    MISSING_REASON,
    NO_AT,
    NO_AT_REASON,
    SILENT,
    SILENT_NAMES,
    SILENT_REASON,
    VALID,
    ZONE,
    flag_cells,
    run_cli,
)

ADDRESSES = [VALID, NO_AT, SILENT, MISSING]
TEXT_LINES = {
    "valid": [f"{VALID}: valid"],
    "invalid": [f"{NO_AT}: invalid: {NO_AT_REASON}", f"{MISSING}: invalid: {MISSING_REASON}"],
    "unknown": [f"{SILENT}: unknown: {SILENT_REASON}"],
}
ALL_TEXT_LINES = [TEXT_LINES["valid"][0], TEXT_LINES["invalid"][0], TEXT_LINES["unknown"][0], TEXT_LINES["invalid"][1]]
CSV_INPUT = "".join(f"{address},n{number}\n" for number, address in enumerate(ADDRESSES))
CSV_HEADER = f"email,note,valid,reason,{FLAG_HEADER}"
CSV_LINES = {
    "valid": [f"{VALID},n0,true,Valid,{flag_cells(VALID)}"],
    "invalid": [
        f"{NO_AT},n1,false,{NO_AT_REASON},{flag_cells()}",
        f"{MISSING},n3,false,{MISSING_REASON},{flag_cells()}",
    ],
    "unknown": [f"{SILENT},n2,unknown,{SILENT_REASON},{flag_cells()}"],
}
# VALID spelt otherwise: a repeat all the same.
VALID_OTHER_CASE = "jane.doe@With-MX.example.org"
# Repeats ahead of the results of other statuses, so that a line taken out without its
# status would move the others into the wrong files.
REPEATED = [VALID, VALID_OTHER_CASE, NO_AT, SILENT, NO_AT, MISSING]
# Each status's lines for REPEATED, by the choice of repeats.
REPEATED_TEXT_LINES = {
    "drop": TEXT_LINES,
    "only": {"valid": [f"{VALID_OTHER_CASE}: valid"], "invalid": TEXT_LINES["invalid"][:1], "unknown": []},
}


@pytest.fixture
def cli(dns_server):
    responder = dns_server(ZONE, silent_names=SILENT_NAMES)
    return lambda *args, **options: run_cli(responder.port, "--timeout", "1", *args, **options)


def lines_of(path):
    return path.read_text(encoding="utf-8").splitlines()


@pytest.mark.parametrize("option", ["-o", "--output"])
def test_output_file_gets_the_results_and_standard_output_nothing(cli, tmp_path, option):
    path = tmp_path / "results.txt"

    run = cli(option, str(path), *ADDRESSES)

    assert (run.returncode, run.stdout) == (1, "")
    assert lines_of(path) == ALL_TEXT_LINES


def test_output_dash_is_standard_output(cli):
    run = cli("-o", "-", *ADDRESSES)

    assert run.lines == ALL_TEXT_LINES


def test_split_writes_each_status_to_a_file_of_its_own_in_one_pass(cli, tmp_path):
    prefix = tmp_path / "list"

    run = cli("--split", str(prefix), *ADDRESSES)

    assert (run.returncode, run.stdout) == (1, "")
    assert sorted(path.name for path in tmp_path.iterdir()) == [
        "list.invalid.txt",
        "list.unknown.txt",
        "list.valid.txt",
    ]
    for status, lines in TEXT_LINES.items():
        assert lines_of(tmp_path / f"list.{status}.txt") == lines


def test_split_json_files_are_json_lines(cli, tmp_path):
    run = cli("--json", "--split", str(tmp_path / "list"), *ADDRESSES)

    assert run.returncode == 1
    for status, lines in TEXT_LINES.items():
        records = [json.loads(line) for line in lines_of(tmp_path / f"list.{status}.jsonl")]
        assert [(record["address"], record["status"]) for record in records] == [
            (line.split(": ")[0], status) for line in lines
        ]


def test_split_csv_files_each_have_the_header(cli, tmp_path):
    run = cli("--format", "csv", "--split", str(tmp_path / "list"), "-f", "-", stdin="email,note\n" + CSV_INPUT)

    assert run.returncode == 1
    for status, lines in CSV_LINES.items():
        assert lines_of(tmp_path / f"list.{status}.csv") == [CSV_HEADER, *lines]


def test_split_with_output_dash_also_prints_every_result(cli, tmp_path):
    run = cli("--split", str(tmp_path / "list"), "-o", "-", *ADDRESSES)

    assert run.lines == ALL_TEXT_LINES
    assert lines_of(tmp_path / "list.unknown.txt") == TEXT_LINES["unknown"]


def test_split_with_only_writes_the_files_of_those_statuses_and_output_their_results(cli, tmp_path):
    results = tmp_path / "results.txt"

    run = cli("--split", str(tmp_path / "list"), "--only", "invalid", "-o", str(results), *ADDRESSES)

    assert run.returncode == 1
    assert sorted(path.name for path in tmp_path.iterdir()) == ["list.invalid.txt", "results.txt"]
    assert lines_of(tmp_path / "list.invalid.txt") == TEXT_LINES["invalid"]
    assert lines_of(results) == TEXT_LINES["invalid"]


@pytest.mark.parametrize("duplicates", ["drop", "only"])
def test_split_and_output_get_the_lines_the_choice_of_repeats_leaves(cli, tmp_path, duplicates):
    results = tmp_path / "results.txt"

    run = cli("--split", str(tmp_path / "list"), "--duplicates", duplicates, "-o", str(results), *REPEATED)

    assert (run.returncode, run.stdout) == (1, "")
    expected = REPEATED_TEXT_LINES[duplicates]
    for status, lines in expected.items():
        assert lines_of(tmp_path / f"list.{status}.txt") == lines
    assert sorted(lines_of(results)) == sorted(line for lines in expected.values() for line in lines)


def test_split_with_repeats_dropped_and_only_writes_the_first_occurrences_of_those_statuses(cli, tmp_path):
    results = tmp_path / "results.txt"

    run = cli(
        "--split", str(tmp_path / "list"), "--duplicates", "drop", "--only", "invalid", "-o", str(results), *REPEATED
    )

    assert run.returncode == 1
    assert sorted(path.name for path in tmp_path.iterdir()) == ["list.invalid.txt", "results.txt"]
    assert lines_of(tmp_path / "list.invalid.txt") == TEXT_LINES["invalid"]
    assert lines_of(results) == TEXT_LINES["invalid"]


# The rows of the CSV test below, and the cells that the first occurrence and the repeat
# of VALID end with.
CSV_REPEATED = [(VALID, "a"), (VALID_OTHER_CASE, "b"), (NO_AT, "c"), (NO_AT, "d"), (SILENT, "e")]
FIRST_VALID = f"true,Valid,{flag_cells(VALID)}"
REPEATED_VALID = f"true,Valid,{VALID},1,false,false,"


@pytest.mark.parametrize(
    "duplicates, expected",
    [
        (
            "keep",
            {
                "valid": [f"{VALID},a,{FIRST_VALID}", f"{VALID_OTHER_CASE},b,{REPEATED_VALID}"],
                "invalid": [
                    f"{NO_AT},c,false,{NO_AT_REASON},{flag_cells()}",
                    f"{NO_AT},d,false,{NO_AT_REASON},,3,false,false,",
                ],
                "unknown": [f"{SILENT},e,unknown,{SILENT_REASON},{flag_cells()}"],
            },
        ),
        (
            "drop",
            {
                "valid": [f"{VALID},a,{FIRST_VALID}"],
                "invalid": [f"{NO_AT},c,false,{NO_AT_REASON},{flag_cells()}"],
                "unknown": [f"{SILENT},e,unknown,{SILENT_REASON},{flag_cells()}"],
            },
        ),
        (
            "only",
            {
                "valid": [f"{VALID_OTHER_CASE},b,{REPEATED_VALID}"],
                "invalid": [f"{NO_AT},d,false,{NO_AT_REASON},,3,false,false,"],
                "unknown": [],
            },
        ),
    ],
)
def test_split_csv_files_get_the_flag_columns_and_the_choice_of_repeats(cli, tmp_path, duplicates, expected):
    stdin = "email,note\n" + "".join(f"{address},{note}\n" for address, note in CSV_REPEATED)

    run = cli("--format", "csv", "--split", str(tmp_path / "list"), "--duplicates", duplicates, "-f", "-", stdin=stdin)

    assert run.returncode == 1
    for status, lines in expected.items():
        assert lines_of(tmp_path / f"list.{status}.csv") == [CSV_HEADER, *lines]


@pytest.mark.parametrize(
    "addresses, status",
    [([VALID], 0), ([VALID, NO_AT], 1), ([VALID, SILENT], 3)],
    ids=["valid", "invalid", "unknown"],
)
@pytest.mark.parametrize("exit_zero", [False, True], ids=["verdicts", "exit-zero"])
def test_exit_zero_makes_any_run_that_went_through_exit_0(cli, addresses, status, exit_zero):
    run = cli(*(["--exit-zero"] if exit_zero else []), *addresses)

    assert run.returncode == (0 if exit_zero else status)
    assert len(run.lines) == len(addresses)


@pytest.mark.parametrize(
    "args, stdin",
    [
        (["--exit-zero", "--jobs", "0", VALID], ""),
        (["--exit-zero", "--format", "csv", "-f", "-"], f'email,note\n{VALID},"open\n'),
        (["--exit-zero", "-f", "missing-file.txt"], ""),
    ],
    ids=["usage", "input-error", "no-such-file"],
)
def test_exit_zero_keeps_the_status_of_an_error(cli, args, stdin):
    run = cli(*args, stdin=stdin)

    assert run.returncode == 2
    assert "python -m tolvane: error: " in run.stderr
    assert "Traceback" not in run.stderr
