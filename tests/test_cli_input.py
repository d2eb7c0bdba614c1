"""What the command reads: line ends, byte-order marks, lines too long to be addresses,
CSV dialects and column orders, repeats, and an earlier run's JSON output."""

import json
import os
import pty
import subprocess

import pytest

from cli_runs import (
    ALSO_VALID,
    FLAG_HEADER,
    MISSING,
    MISSING_REASON,
    NO_AT,
    NO_AT_REASON,
    PYTHON_M,
    RUN_LIMIT,
    SILENT,
    SILENT_NAMES,
    SILENT_REASON,
    VALID,
    ZONE,
    child_environment,
    flag_cells,
    run_cli,
    run_measured,
)

MIB = 1 << 20
QUOTE = '"'


@pytest.fixture
def cli(dns_server):
    responder = dns_server(ZONE, silent_names=SILENT_NAMES)
    return lambda *args, **options: run_cli(responder.port, *args, **options)


@pytest.mark.parametrize("end", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
def test_lines_end_with_lf_crlf_or_cr_alone(cli, end):
    run = cli("-f", "-", stdin=end.join([VALID, NO_AT, ALSO_VALID]) + end)

    assert run.lines == [f"{VALID}: valid", f"{NO_AT}: invalid: {NO_AT_REASON}", f"{ALSO_VALID}: valid"]


def test_a_byte_order_mark_is_dropped_at_the_start_of_a_file_only(cli, tmp_path):
    first = tmp_path / "first.txt"
    first.write_bytes(b"\xef\xbb\xbf" + f"{VALID}\n\xef\xbb\xbf\n\xef\xbb\xbf{ALSO_VALID}\n".encode("latin-1"))

    run = cli("-f", str(first))

    # A line holding nothing but a mark is blank; a mark inside a line is part of it.
    assert run.lines == [
        f"{VALID}: valid",
        f"\\ufeff{ALSO_VALID}: invalid: The email address contains unsafe characters: ZERO WIDTH NO-BREAK SPACE",
    ]


@pytest.mark.parametrize("end", [b"\n", b"\r"], ids=["lf", "cr"])
def test_a_line_too_long_to_be_an_address_is_invalid_and_never_held_whole(dns_server, tmp_path, end):
    port = dns_server(ZONE).port
    short = tmp_path / "short.txt"
    short.write_bytes(VALID.encode() + end)
    huge = tmp_path / "huge.txt"
    with open(huge, "wb") as handle:
        for _ in range(32):
            handle.write(b"x" * MIB)
        handle.write(end + VALID.encode() + end)

    baseline, baseline_peak = run_measured(port, "--workers", "1", "-f", str(short))
    run, peak = run_measured(port, "--workers", "1", "-f", str(huge))

    assert baseline.lines == [f"{VALID}: valid"]
    assert run.lines == [f"{'x' * 64}...: invalid: Line 1 of {huge} is longer than 4096 bytes", f"{VALID}: valid"]
    assert peak - baseline_peak < 8 * MIB


def test_lines_that_are_not_utf8_count_in_the_window(dns_server, tmp_path):
    port = dns_server(ZONE, silent_names=SILENT_NAMES).port
    path = tmp_path / "bad.txt"
    bad_lines = 200_000
    path.write_bytes(f"{SILENT}\n".encode() + b"j\xf8rn@with-mx.example.org\n" * bad_lines)
    options = ["--workers", "1", "--jobs", "1000", "--timeout", "1"]

    baseline, baseline_peak = run_measured(port, *options, SILENT)
    run, peak = run_measured(port, *options, "-f", str(path))

    assert baseline.lines == [f"{SILENT}: unknown: {SILENT_REASON}"]
    assert len(run.lines) == 1 + bad_lines
    assert run.lines[-1] == (
        f"j\\xf8rn@with-mx.example.org: invalid: Line {1 + bad_lines} of {path} is not valid UTF-8 "
        "(byte 0xf8 at position 1)"
    )
    # Held all at once while the first address waits, they would take some 50 MiB.
    assert peak - baseline_peak < 16 * MIB


def test_unique_checks_and_prints_each_address_once(cli):
    run = cli("--unique", VALID, MISSING, VALID.upper().replace("JANE.DOE", "jane.doe"), MISSING, " " + VALID)

    assert run.lines == [f"{VALID}: valid", f"{MISSING}: invalid: {MISSING_REASON}"]


def test_an_earlier_runs_unknown_results_can_be_checked_again(dns_server, tmp_path):
    silent = dns_server(ZONE, silent=True)
    first = run_cli(silent.port, "--only", "unknown", "--json", "--timeout", "0.5", NO_AT, VALID, ALSO_VALID)
    unknown = tmp_path / "unknown.jsonl"
    unknown.write_text(first.stdout, encoding="utf-8")
    answering = dns_server(ZONE)

    again = run_cli(answering.port, "--file", str(unknown))

    assert [json.loads(line)["status"] for line in first.lines] == ["unknown", "unknown"]
    assert again.lines == [f"{VALID}: valid", f"{ALSO_VALID}: valid"]
    assert again.returncode == 0


@pytest.mark.parametrize(
    "delimiter, option",
    [(",", []), (";", []), ("\t", []), ("|", []), (";", ["--delimiter", ";"]), ("\t", ["--delimiter", "tab"])],
    ids=["comma", "semicolon", "tab", "pipe", "semicolon-given", "tab-given"],
)
def test_csv_delimiter_is_found_from_the_header_or_given(cli, delimiter, option):
    text = delimiter.join(["name", " email", "note"]) + "\n" + delimiter.join(["Jane", VALID, '"a,b;c"']) + "\n"

    run = cli("--format", "csv", *option, "-f", "-", stdin=text)

    quoted_note = '"a,b;c"' if delimiter in ",;" else "a,b;c"
    assert run.lines == [
        delimiter.join(["name", "email", "note", "valid", "reason", *FLAG_HEADER.split(",")]),
        delimiter.join(["Jane", VALID, quoted_note, "true", "Valid", *flag_cells(VALID).split(",")]),
    ]


def test_csv_files_with_other_column_orders_line_up_under_one_header(cli, tmp_path):
    first = tmp_path / "first.csv"
    first.write_text(f"name,email\nJane,{VALID}\n", encoding="utf-8")
    second = tmp_path / "second.csv"
    second.write_text(f"email,phone,name\n{MISSING},555,Bob\n{ALSO_VALID}\n", encoding="utf-8")

    run = cli("--format", "csv", "-f", str(first), "-f", str(second))

    assert run.lines == [
        f"name,email,phone,valid,reason,{FLAG_HEADER}",
        f"Jane,{VALID},,true,Valid,{flag_cells(VALID)}",
        f"Bob,{MISSING},555,false,{MISSING_REASON},{flag_cells()}",
        f",{ALSO_VALID},,true,Valid,{flag_cells(ALSO_VALID)}",
    ]


def test_csv_columns_valid_and_reason_of_an_earlier_run_are_replaced(cli):
    earlier = f"email,valid,name,reason\n{VALID},false,Jane,It was down\n"

    run = cli("--format", "csv", "-f", "-", stdin=earlier)

    assert run.lines == [f"email,valid,name,reason,{FLAG_HEADER}", f"{VALID},true,Jane,Valid,{flag_cells(VALID)}"]


@pytest.mark.parametrize("column", ["2", "mail"], ids=["number", "name"])
def test_csv_column_by_name_or_number(cli, column):
    run = cli("--format", "csv", "--column", column, "-f", "-", stdin=f"name,mail\nJane,{VALID}\n")

    assert run.lines == [f"name,mail,valid,reason,{FLAG_HEADER}", f"Jane,{VALID},true,Valid,{flag_cells(VALID)}"]


def test_csv_header_is_written_with_csv_quoting(cli):
    run = cli("--format", "csv", "-f", "-", stdin=f'"last, first","say ""hi""",email\nDoe,x,{VALID}\n')

    assert run.lines == [
        f'"last, first","say ""hi""",email,valid,reason,{FLAG_HEADER}',
        f"Doe,x,{VALID},true,Valid,{flag_cells(VALID)}",
    ]


def test_csv_with_cr_line_ends_only(cli):
    run = cli("--format", "csv", "-f", "-", stdin=f"name,email\rJane,{VALID}\rBob,{NO_AT}\r")

    assert run.lines == [
        f"name,email,valid,reason,{FLAG_HEADER}",
        f"Jane,{VALID},true,Valid,{flag_cells(VALID)}",
        f"Bob,{NO_AT},false,{NO_AT_REASON},{flag_cells()}",
    ]


def test_csv_address_cell_with_a_byte_order_mark_after_the_first_line_is_invalid(cli):
    run = cli("--format", "csv", "-f", "-", stdin=f"\ufeffemail\n\ufeff{VALID}\n".encode())

    assert run.lines == [
        f"email,valid,reason,{FLAG_HEADER}",
        f"\ufeff{VALID},false,The email address contains unsafe characters: ZERO WIDTH NO-BREAK SPACE,{flag_cells()}",
    ]


@pytest.mark.parametrize(
    "text, line",
    [
        (f'email,note\n{VALID},"open\n{ALSO_VALID},x\n{MISSING},y\n', 2),
        (f'email,note\n{VALID},fine\n{ALSO_VALID},x""y\n{MISSING},"a ""quoted"" word\n', 4),
        (f'email,"note\n{VALID},x\n', 1),
        (f'email,note\n{VALID},"open\n' + f"{ALSO_VALID},x\n" * 40_000, 2),
    ],
    ids=["row", "doubled-quotes", "header", "past-the-record-cap"],
)
def test_a_csv_quote_never_closed_is_an_error_at_the_line_it_opened(cli, text, line):
    run = cli("--format", "csv", "-f", "-", stdin=text)

    header_ok = line > 1
    expected_rows = [f"email,note,valid,reason,{FLAG_HEADER}"] if header_ok else []
    if line == 4:
        expected_rows += [
            f"{VALID},fine,true,Valid,{flag_cells(VALID)}",
            f'{ALSO_VALID},"x""""y",true,Valid,{flag_cells(ALSO_VALID)}',
        ]
    assert run.lines == expected_rows
    assert (
        run.stderr
        == f"python -m tolvane: error: standard input, line {line}: a quote opened on this line is never closed\n"
    )
    assert run.returncode == 2


@pytest.mark.parametrize(
    "header, row",
    [('"last;first;middle;title",email', f"Doe,{VALID}"), ('"a|b|c|d|e","x;y;z",email,note', f"a,x,{VALID},n")],
    ids=["semicolons", "pipes"],
)
def test_csv_delimiters_inside_quoted_header_cells_do_not_count(cli, header, row):
    run = cli("--format", "csv", "-f", "-", stdin=f"{header}\n{row}\n")

    assert run.lines == [
        f"{header.replace(QUOTE, '')},valid,reason,{FLAG_HEADER}",
        f"{row},true,Valid,{flag_cells(VALID)}",
    ]


def test_unique_keeps_every_line_too_long_or_not_utf8_that_share_what_shows(cli, tmp_path):
    shared = b"a" * 64
    path = tmp_path / "list.txt"
    path.write_bytes(
        shared
        + b"1" * 5000
        + b"\n"
        + shared
        + b"2" * 5000
        + b"\n"
        + b"\xff"
        + shared
        + b"\n" * 2
        + b"\xff"
        + shared
        + b"\n"
    )

    run = cli("--unique", "-f", str(path))

    shown = "a" * 64 + "..."
    assert run.lines == [
        f"{shown}: invalid: Line 1 of {path} is longer than 4096 bytes",
        f"{shown}: invalid: Line 2 of {path} is longer than 4096 bytes",
        f"\\xff{'a' * 64}: invalid: Line 3 of {path} is not valid UTF-8 (byte 0xff at position 0)",
        f"\\xff{'a' * 64}: invalid: Line 5 of {path} is not valid UTF-8 (byte 0xff at position 0)",
    ]


UNICODE_VALID = "jörg@with-mx.example.org"


def semicolon_cells(normalized=""):
    return flag_cells(normalized).replace(",", ";")


@pytest.mark.parametrize(
    "args, stdin, expected",
    [
        ([], f"{VALID}\n{NO_AT}\n", [f"{VALID}: valid", f"{NO_AT}: invalid: {NO_AT_REASON}"]),
        (
            ["--format", "csv"],
            f"email\n{VALID}\n",
            [f"email,valid,reason,{FLAG_HEADER}", f"{VALID},true,Valid,{flag_cells(VALID)}"],
        ),
    ],
    ids=["text", "csv"],
)
def test_without_addresses_or_files_standard_input_is_read_when_piped(cli, args, stdin, expected):
    run = cli(*args, stdin=stdin)

    assert run.lines == expected


def test_without_addresses_or_files_a_terminal_on_standard_input_is_a_usage_error(dns_server):
    responder = dns_server(ZONE)
    controller, terminal = pty.openpty()
    try:
        with child_environment(responder.port) as (folder, env):
            completed = subprocess.run(
                PYTHON_M, stdin=terminal, capture_output=True, env=env, cwd=folder, timeout=RUN_LIMIT
            )
    finally:
        os.close(terminal)
        os.close(controller)

    assert (completed.returncode, completed.stdout) == (2, b"")
    assert completed.stderr.decode().endswith(
        "python -m tolvane: error: no addresses to check: give them as arguments or with --file, or pipe them in\n"
    )


@pytest.mark.parametrize(
    "header, column, expected",
    [
        ("Name,Email", [], f"Name,Email,valid,reason,{FLAG_HEADER}"),
        ("name,EMAIL", [], f"name,EMAIL,valid,reason,{FLAG_HEADER}"),
        ("name,Mail", ["--column", "mail"], f"name,Mail,valid,reason,{FLAG_HEADER}"),
        ("name,E-Mail", ["--column", "e-mail"], f"name,E-Mail,valid,reason,{FLAG_HEADER}"),
    ],
    ids=["default-capitalised", "default-upper", "named-other-case", "named-with-a-dash"],
)
def test_csv_column_names_match_without_regard_to_case(cli, header, column, expected):
    run = cli("--format", "csv", *column, "-f", "-", stdin=f"{header}\nJane,{VALID}\n")

    assert run.lines == [expected, f"Jane,{VALID},true,Valid,{flag_cells(VALID)}"]


def test_csv_column_spelt_exactly_wins_over_others_of_another_case(cli):
    run = cli("--format", "csv", "-f", "-", stdin=f"EMAIL,email\n{NO_AT},{VALID}\n")

    assert run.lines == [f"EMAIL,email,valid,reason,{FLAG_HEADER}", f"{NO_AT},{VALID},true,Valid,{flag_cells(VALID)}"]


def test_csv_column_names_that_differ_only_in_case_are_an_error_naming_them(cli, dns_server):
    run = cli("--format", "csv", "-f", "-", stdin=f"Email,EMAIL,name\n{VALID},{VALID},Jane\n")

    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == (
        "python -m tolvane: error: standard input has several columns named 'email' but for case "
        "('Email', 'EMAIL'): give the one meant with --column\n"
    )


@pytest.mark.parametrize(
    "args, text, expected",
    [
        (
            [],
            f"{VALID},Jane\n{NO_AT},Bob\n",
            [f"{VALID},Jane,true,Valid,{flag_cells(VALID)}", f"{NO_AT},Bob,false,{NO_AT_REASON},{flag_cells()}"],
        ),
        (
            ["--column", "2"],
            f"Jane;{VALID}\nBob;{MISSING}\n",
            [
                f"Jane;{VALID};true;Valid;{semicolon_cells(VALID)}",
                f"Bob;{MISSING};false;{MISSING_REASON};{semicolon_cells()}",
            ],
        ),
        (["--column", "1"], f"{VALID}\n", [f"{VALID},true,Valid,{flag_cells(VALID)}"]),
    ],
    ids=["first-column", "numbered-column", "one-column"],
)
def test_csv_without_a_header_checks_every_row_and_writes_none(cli, args, text, expected):
    run = cli("--format", "csv", "--no-header", *args, "-f", "-", stdin=text)

    assert run.lines == expected


def test_csv_without_a_header_a_row_wider_than_the_first_is_an_error(cli):
    run = cli("--format", "csv", "--no-header", "-f", "-", stdin=f"{VALID},Jane\n{ALSO_VALID},John,x\n")

    assert run.returncode == 2
    assert run.lines == [f"{VALID},Jane,true,Valid,{flag_cells(VALID)}"]
    assert run.stderr == (
        "python -m tolvane: error: standard input, line 2: 3 cells, more than the 2 columns of the first row\n"
    )


@pytest.mark.parametrize("end", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_csv_excel_separator_line_gives_the_delimiter_and_is_no_header(cli, end):
    # Without the line, the header's comma and semicolon tie and the comma would win.
    text = end.join(["sep=;", "name, title;email", f"Doe, Dr;{VALID}", ""])

    run = cli("--format", "csv", "-f", "-", stdin=text)

    assert run.lines == [
        f"name, title;email;valid;reason;{FLAG_HEADER.replace(',', ';')}",
        f"Doe, Dr;{VALID};true;Valid;{semicolon_cells(VALID)}",
    ]


def test_csv_lines_after_an_excel_separator_line_keep_their_numbers(cli):
    run = cli("--format", "csv", "-f", "-", stdin=f'sep=;\nemail;note\n{VALID};"open\n')

    assert run.returncode == 2
    assert (
        run.stderr == "python -m tolvane: error: standard input, line 3: a quote opened on this line is never closed\n"
    )


@pytest.mark.parametrize("csv_format", [False, True], ids=["text", "csv"])
@pytest.mark.parametrize(
    "encoding, named",
    [("latin-1", True), ("cp1252", True), ("utf-16", True), ("utf-16-le", True), ("utf-16", False), ("utf-32", False)],
    ids=["latin1", "cp1252", "utf16", "utf16-le-without-mark", "utf16-by-its-mark", "utf32-by-its-mark"],
)
def test_input_in_another_encoding_is_read_as_named_or_by_its_byte_order_mark(
    cli, tmp_path, csv_format, encoding, named
):
    path = tmp_path / "list.txt"
    path.write_text(f"email\n{UNICODE_VALID}\n{ALSO_VALID}\n", encoding=encoding)
    args = (["--format", "csv"] if csv_format else []) + (["--encoding", encoding] if named else [])

    run = cli(*args, "-f", str(path))

    if csv_format:
        assert run.lines == [
            f"email,valid,reason,{FLAG_HEADER}",
            f"{UNICODE_VALID},true,Valid,{flag_cells(UNICODE_VALID)}",
            f"{ALSO_VALID},true,Valid,{flag_cells(ALSO_VALID)}",
        ]
    else:
        assert run.lines[1:] == [f"{UNICODE_VALID}: valid", f"{ALSO_VALID}: valid"]
    assert run.raw_stdout.decode("utf-8")


def test_input_that_is_not_the_encoding_named_is_an_error_after_the_results_before_it(cli, tmp_path):
    path = tmp_path / "list.txt"
    path.write_bytes(f"{VALID}\n".encode("utf-16") + b"\x00\xd8A\x00")

    run = cli("-f", str(path))

    assert run.returncode == 2
    assert run.lines == [f"{VALID}: valid"]
    assert run.stderr == (
        f"python -m tolvane: error: {path}, line 2: cannot read: byte 60 and on are not utf-16 text "
        "(illegal UTF-16 surrogate)\n"
    )


@pytest.mark.parametrize(
    "first_line, column, added",
    [
        ("id,name,Email,signup_date", "Email", "--format csv"),
        ("name;E-mail", "E-mail", "--format csv --column E-mail"),
        ("Name\tEmail Address", "Email Address", "--format csv --column 'Email Address'"),
        (f"{VALID},{ALSO_VALID}", None, None),
        ("name,note", None, None),
        (VALID, None, None),
    ],
    ids=["comma", "semicolon-other-name", "tab-quoted-name", "addresses-with-commas", "no-address-column", "plain"],
)
@pytest.mark.parametrize("output", [[], ["--json"]], ids=["text", "json"])
def test_input_that_looks_like_csv_without_format_csv_gets_a_hint(cli, first_line, column, added, output):
    run = cli(*output, "-f", "-", stdin=f"{first_line}\n{VALID}\n")

    assert len(run.lines) == 2
    if column is None:
        assert run.stderr == ""
    else:
        assert run.stderr == (
            f"python -m tolvane: hint: standard input looks like CSV (a header row with a column '{column}'), "
            f"read here as one address a line: to check that column and keep each row, add {added}\n"
        )
