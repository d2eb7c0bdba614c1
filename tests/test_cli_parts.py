"""The command's parts in process: splitting lines across reads, escapes, kinds of
verdict, the tally and JSON lines."""

import codecs
import json
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tolvane.cli import writers
from tolvane.cli.lines import READ_SIZE, CutLine, LineReader, TextInput
from tolvane.cli.readers import TEXT_LINE_CAP, CsvHeader
from tolvane.cli.summary import Tally, kind_of
from tolvane.cli.writers import FLAG_COLUMNS, JSON_TAILS_KEPT, CsvWriter, JsonWriter, json_string, shown


class Trickle:
    """A binary input whose reads return ``size`` bytes at most, as a pipe may."""

    def __init__(self, data, size):
        self._data = data
        self._size = size

    def read1(self, size):
        piece, self._data = self._data[: min(size, self._size)], self._data[min(size, self._size) :]
        return piece


@pytest.mark.parametrize("size", [1, 2, 3, 7, 1 << 16])
@pytest.mark.parametrize(
    "data, expected",
    [
        (b"a\r\nb\nc\rd", [(b"a\r\n", False), (b"b\n", False), (b"c\r", False), (b"d", False)]),
        (b"\xef\xbb\xbfa\n\xef\xbb\xbfb\n", [(b"a\n", False), (b"\xef\xbb\xbfb\n", False)]),
        (b"\xef\xbb", [(b"\xef\xbb", False)]),
        (b"\r\r\n\n", [(b"\r", False), (b"\r\n", False), (b"\n", False)]),
        (b"12345678\nab\n", [(b"12345", True), (b"ab\n", False)]),
        (b"123456789\r\nab", [(b"12345", True), (b"ab", False)]),
        (b"1234567", [(b"12345", True)]),
        (b"1234567\r", [(b"12345", True)]),
        (b"12345\r\n123456\r\n", [(b"12345\r\n", False), (b"12345", True)]),
        (b"123456\rab\rcd\r", [(b"12345", True), (b"ab\r", False), (b"cd\r", False)]),
    ],
    ids=[
        "line-ends",
        "mark-at-start-only",
        "mark-cut-short",
        "empty-lines",
        "cut-lf",
        "cut-crlf",
        "cut-at-end",
        "cut-cr-at-end",
        "cap-without-the-line-end",
        "cut-cr-then-lines",
    ],
)
def test_lines_split_the_same_whatever_the_reads_return(data, expected, size):
    reader = LineReader(Trickle(data, size), cap=5)

    lines = [(line, isinstance(line, CutLine), reader.number) for line in reader]

    assert [(line, cut) for line, cut, _ in lines] == expected
    assert [number for _, _, number in lines] == list(range(1, len(expected) + 1))
    assert reader.offset == len(data)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("jane@mail.example", "jane@mail.example"),
        ("müller@mail.example", "müller@mail.example"),
        ("a\rb", "a\\rb"),
        ("\x1b[2K", "\\x1b[2K"),
        ("\x9b2J", "\\x9b2J"),
        ("back\\slash", "back\\\\slash"),
        ("bidi\u202eoverride", "bidi\\u202eoverride"),
        ("j\udcf8rn", "j\\xf8rn"),
        ("back\\\udcf8", "back\\\\\\xf8"),
        ("not\\udc80", "not\\\\udc80"),
        ("it's\x1b", "it's\\x1b"),
        ('say "hi"\x1b', 'say "hi"\\x1b'),
        ("both'\"\x1b", "both'\"\\x1b"),
    ],
)
def test_shown_escapes_what_a_terminal_acts_on(text, expected):
    assert shown(text) == expected


@pytest.mark.parametrize("text", ["müller", "a\x1bb", "c\x9bd", "e\u2028f", "\x7f", 'q"\\'])
def test_json_strings_are_utf8_with_controls_escaped(text):
    encoded = json_string(text)

    assert json.loads(encoded) == text
    assert all(character.isprintable() for character in encoded)


@pytest.mark.parametrize(
    "status, reason, kind",
    [
        ("invalid", "The domain name x.example does not exist", "domain does not exist"),
        ("invalid", "The domain name x.example does not accept email", "no mail server"),
        ("invalid", "The domain name x.example does not send email", "no mail server, sends no email"),
        ("invalid", "An email address must have an @-sign", "syntax error"),
        ("invalid", "Line 4 of list.txt is not valid UTF-8 (byte 0xf8 at position 1)", "not UTF-8"),
        ("invalid", "Argument 2 is not valid UTF-8", "not UTF-8"),
        ("invalid", "Line 4 of p.csv: the address is not valid UTF-8", "not UTF-8"),
        ("invalid", "Line 9 of list.txt is longer than 4096 bytes", "line too long"),
        ("unknown", "No answer in time to the DNS query for the MX records of x.example", "DNS lookup timed out"),
        ("unknown", "No DNS server answered the query for the MX records of x.example", "no DNS server answered"),
    ],
)
def test_kinds_of_verdict(status, reason, kind):
    assert kind_of(status, reason) == kind


# Results as a list has them: reasons that repeat, domains of any case, no @-sign.
RESULTS = [
    ("jane@with-mx.example", "valid", "Valid"),
    ("joe@gone.example", "invalid", "The domain name gone.example does not exist"),
    ("ann@GONE.example", "invalid", "The domain name gone.example does not exist"),
    ("no-at-sign", "invalid", "An email address must have an @-sign"),
    ("bob@quiet.example", "unknown", "No answer in time to the DNS query for the MX records of quiet.example"),
    ("kim@with-mx.example", "valid", "Valid"),
]


def test_a_batch_is_tallied_as_its_results_one_by_one():
    one_by_one, batched = Tally(), Tally()
    for address, status, reason in RESULTS:
        one_by_one.add_batch([address], [status], [reason])
    batched.add_batch(*(list(column) for column in zip(*RESULTS, strict=True)))

    assert batched.statuses == one_by_one.statuses
    assert batched.kinds() == one_by_one.kinds()
    assert batched.kinds()[0]["top_domains"] == [{"domain": "gone.example", "count": 2}]


@pytest.mark.parametrize("kept", [1, 2, JSON_TAILS_KEPT])
def test_json_lines_are_the_same_however_many_line_ends_are_kept(kept, monkeypatch):
    """The writer reuses what follows the address for verdicts it has written lately;
    each line must still carry its own verdict, also once the kept ones are dropped."""
    monkeypatch.setattr(writers, "JSON_TAILS_KEPT", kept)
    writer = JsonWriter()
    for _ in range(2):
        for index, (address, status, reason) in enumerate(RESULTS):
            # Flags that differ from line to line, for lines of one verdict too.
            flags = (f"n{index}@example.org", index or None, index % 2 == 0, index % 3 == 0, f"s{index}@example.org")
            assert json.loads(writer.line(address, status, reason, None, flags)) == {
                "address": address,
                "valid": status == "valid",
                "message": reason,
                "reason": reason,
                "status": status,
                "normalized": flags[0],
                "duplicate_of": flags[1],
                "disposable": flags[2],
                "role": flags[3],
                "suggestion": flags[4],
            }


class Reads:
    """A binary input whose reads return the next of ``sizes`` bytes (then the rest)."""

    def __init__(self, data, sizes):
        self._data = data
        self._sizes = list(sizes)

    def read1(self, size):
        wanted = min(size, self._sizes.pop(0) if self._sizes else size)
        piece, self._data = self._data[:wanted], self._data[wanted:]
        return piece


def plain_lines(data, cap):
    """What LineReader must give: each line with its end, and whether it is cut to ``cap``."""
    lines = re.findall(rb"[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+\Z", data)
    return [(line[:cap], True) if len(line.rstrip(b"\r\n")) > cap else (line, False) for line in lines]


# Line lengths around the text cap, and a few far from it.
LINE_LENGTHS = st.one_of(
    st.integers(TEXT_LINE_CAP - 2, TEXT_LINE_CAP + 2),
    st.sampled_from([0, 1, 20, READ_SIZE - 1, READ_SIZE, READ_SIZE + 1]),
)
LINES = st.lists(
    st.tuples(LINE_LENGTHS, st.sampled_from([b"\r", b"\n", b"\r\n"]), st.sampled_from(b"ax@")), min_size=1, max_size=6
)
READ_SIZES = st.lists(
    st.one_of(st.integers(1, 3), st.integers(TEXT_LINE_CAP - 2, TEXT_LINE_CAP + 2), st.integers(1, READ_SIZE)),
    max_size=12,
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(lines=LINES, last_ended=st.booleans(), sizes=READ_SIZES)
def test_lines_are_those_of_a_plain_splitter_however_the_reads_fall(lines, last_ended, sizes):
    data = b"".join(bytes([fill]) * length + end for length, end, fill in lines)
    if not last_ended:
        data = data.rstrip(b"\r\n") or b"x"
    reader = LineReader(Reads(data, sizes), TEXT_LINE_CAP)

    got = [(bytes(line), isinstance(line, CutLine), reader.number) for line in reader]

    expected = plain_lines(data, TEXT_LINE_CAP)
    assert [(line, cut) for line, cut, _ in got] == expected
    assert [number for _, _, number in got] == list(range(1, len(expected) + 1))


class CountedName(str):
    """A column name that counts the comparisons made with it."""

    comparisons = 0
    __hash__ = str.__hash__

    def __eq__(self, other):
        CountedName.comparisons += 1
        return str.__eq__(self, other)


def test_a_wide_csv_header_is_laid_out_in_time_linear_in_its_columns():
    columns = 20_000
    names = [CountedName(f"column {number}") for number in range(columns)]
    CountedName.comparisons = 0

    writer = CsvWriter([CsvHeader(names, ",", 0)], ["wide.csv"], keep_formulas=False)

    # The address's columns, then valid, reason and the flags.
    assert writer.header.count(",") == columns + 1 + len(FLAG_COLUMNS)
    # A list searched for each column compares some columns ** 2 / 2 times.
    assert CountedName.comparisons < 10 * columns


def test_addresses_without_a_domain_take_no_place_among_the_top_domains():
    reason = "An email address must have an @-sign"
    addresses = ["no-at-sign"] * 5 + ["x@"] * 4 + ["a@one.example"] * 3 + ["b@two.example"] * 2 + ["c@three.example"]
    tally = Tally()

    tally.add_batch(addresses, ["invalid"] * len(addresses), [reason] * len(addresses))

    assert tally.kinds()[0]["top_domains"] == [
        {"domain": "one.example", "count": 3},
        {"domain": "two.example", "count": 2},
        {"domain": "three.example", "count": 1},
    ]


JORG = "jörg@with-mx.example.org\n"


@pytest.mark.parametrize("size", [1, 2, 3, 5, 1 << 16])
@pytest.mark.parametrize(
    "data, encoding, expected",
    [
        (JORG.encode("utf-16"), None, JORG.encode()),
        (codecs.BOM_UTF16_BE + JORG.encode("utf-16-be"), None, JORG.encode()),
        (codecs.BOM_UTF32_LE + JORG.encode("utf-32-le"), None, JORG.encode()),
        (codecs.BOM_UTF32_BE + JORG.encode("utf-32-be"), None, JORG.encode()),
        (JORG.encode(), None, JORG.encode()),
        (b"\xff\xfe", None, b""),
        (b"\xffx\n", None, b"\xffx\n"),
        (b"\xef\xbb\xbfa\n", None, b"\xef\xbb\xbfa\n"),
        (JORG.encode("latin-1"), "latin-1", JORG.encode()),
        ("€uro@x.org\n".encode("cp1252"), "cp1252", "€uro@x.org\n".encode()),
        (JORG.encode("utf-16-le"), "utf-16-le", JORG.encode()),
        (b"j\x81rg\n", "cp1252", b"j\x81rg\n"),
        (JORG.encode(), "utf-8", JORG.encode()),
    ],
    ids=[
        "utf16-le-mark",
        "utf16-be-mark",
        "utf32-le-mark",
        "utf32-be-mark",
        "utf8-unchanged",
        "utf16-mark-alone",
        "not-a-mark",
        "utf8-mark-left-to-the-lines",
        "latin1",
        "cp1252",
        "utf16-le-named-without-mark",
        "undefined-byte-kept-for-the-line",
        "utf8-named",
    ],
)
def test_text_input_gives_utf8_however_the_reads_fall(data, encoding, expected, size):
    source = TextInput(Trickle(data, size), encoding)

    got = b"".join(iter(lambda: source.read1(READ_SIZE), b""))

    assert got == expected


@pytest.mark.parametrize("size", [1, 1 << 16])
def test_text_input_that_cannot_be_decoded_fails_a_read_naming_the_byte(size):
    # A lone high surrogate before "A": no byte of it can stand for itself.
    data = "ab\n".encode("utf-16") + b"\x00\xd8A\x00"
    source = TextInput(Trickle(data, size))

    with pytest.raises(OSError, match=r"^byte 8 and on are not utf-16 text \(illegal UTF-16 surrogate\)$"):
        while source.read1(READ_SIZE):
            pass
