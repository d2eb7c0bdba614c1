"""Benchmark suite of tolvane.email_address.

Measures, in one process and side by side, what each member of the native EmailAddress
costs (``ext``), what the same member of the hand-written Python class costs (``py``,
bench/pure_python.py) and the cheapest way CPython itself does the same kind of thing
(``floor``).  Both classes are assembled with an identity ``logger`` and call a cheap
stand-in instead of ``email_validator.validate_email`` (bench/harness.py), except in the
real calls, which call email_validator itself in its test mode (no DNS) and are compared
with a direct call of it.  Apart from these, the wrapper of the shipped ``logger`` is
measured: a member called through it, less the same member called bare.

    ./dev bench                       time table, instruction table, allocation check
    ./dev bench --json FILE           the same, and the figures as JSON
    ./dev bench --time-only           only the time table
    ./dev bench --instructions        only the instruction table (needs valgrind)
    ./dev bench --alloc               only the allocation check (bench/alloc_check.py)
    ./dev bench --callgrind CASE --count N
                                      run one case N times, for valgrind --tool=callgrind
    ./dev bench --profile CASE        instructions per operation of one case, by function
                                      (the module's own functions are named only in a build
                                      that keeps its symbols: pip install -C install.strip=false)
    ./dev bench --list                list the case names that --callgrind takes
    ./dev bench bulk [--smoke]        the bulk benchmark of the checker (bench/bulk/main.py)
    ./dev bench dask [--size N]       questions per DNS pair on a Dask LocalCluster, with and
                                      without the shuffle by domain (bench/bulk/cluster.py)
    ./dev bench domains [--sizes ...] the checker's memory against distinct domains
                                      (bench/bulk/domains.py)
    ./dev bench flags [--size N]      what the list cleaner's flags cost per address
                                      (bench/flags.py)
    ./dev bench web [--smoke]         a thousand checks at once on an event loop: the checking
                                      service against thread-pool handlers (bench/web/main.py)
"""

import argparse
import concurrent.futures
import copy
import gc
import itertools
import json
import operator
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
if BENCH_DIR not in sys.path:
    sys.path.insert(0, BENCH_DIR)

# "bulk" runs the bulk benchmark (bench/bulk), "domains" its memory one, "dask" its Dask
# one, "flags" the flags' one and "web" the web one (bench/web), which need none of the
# set-up below.
if __name__ == "__main__" and sys.argv[1:2] == ["bulk"]:
    from bulk.main import main as bulk_main

    sys.exit(bulk_main(sys.argv[2:]))
if __name__ == "__main__" and sys.argv[1:2] == ["domains"]:
    from bulk.domains import main as domains_main

    sys.exit(domains_main(sys.argv[2:]))
if __name__ == "__main__" and sys.argv[1:2] == ["flags"]:
    from flags import main as flags_main

    sys.exit(flags_main(sys.argv[2:]))
if __name__ == "__main__" and sys.argv[1:2] == ["web"]:
    from web.main import main as web_main

    sys.exit(web_main(sys.argv[2:]))
if __name__ == "__main__" and sys.argv[1:2] == ["dask"]:
    # A process of its own: the cluster's spawned workers import the main module again,
    # and this one's set-up would give them the stand-in of email_validator.
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [BENCH_DIR, os.environ.get("PYTHONPATH")])))
    os.execve(sys.executable, [sys.executable, "-P", "-m", "bulk.cluster", *sys.argv[2:]], environment)

import harness  # noqa: E402
from harness import ADDRESS, TIMEOUT, EmailNotValidError, ExtEmailAddress, PyEmailAddress  # noqa: E402


class FloorSlots:
    """A slotted class: plain slot reads and writes, and construction through a Python __init__."""

    __slots__ = ("email", "timeout")

    def __init__(self, email=None, timeout=15):
        self.email = email
        self.timeout = timeout


class FloorCProperty:
    """A property whose getter and setter are C callables working on a slot."""

    __slots__ = ("_email",)


# The getter is operator.attrgetter, a C callable with vector calls.  The setter is the slot
# member descriptor's __set__, bound (a method-wrapper); a functools.partial of the unbound
# wrapper descriptor takes about twice as long.
FloorCProperty.email = property(operator.attrgetter("_email"), FloorCProperty.__dict__["_email"].__set__)


# Each operation: name, label, statement, what validate_email is bound to (None: not called;
# "accept"/"reject": a stand-in; "real": email_validator's own).
OPERATIONS = [
    ("construct_pos", "construct by position", "C(addr, t)", None),
    ("construct_kw", "construct by keyword", "C(email=addr, timeout=t)", None),
    ("read_email", "read email", "o.email", None),
    ("write_email", "write email", "o.email = addr", None),
    ("read_timeout", "read timeout", "o.timeout", None),
    ("write_timeout", "write timeout", "o.timeout = t", None),
    ("validate_valid", "validate, valid", "C.validate(addr)", "accept"),
    ("validate_not_valid", "validate, not valid", "C.validate(addr)", "reject"),
    ("is_valid", "is_valid", "o.is_valid", "accept"),
    ("real_valid", "real call, valid", "C.validate(addr)", "real"),
    ("real_rejected", "real call, rejected", "C.validate(addr)", "real"),
    ("construct_pos_copied", "construct by pos., copied", "C(addr, t)", None),
    ("read_email_copied", "read email, copied", "o.email", None),
    ("write_email_copied", "write email, copied", "o.email = addr", None),
]

# Operations measured once an instance of each class has been copied, beside the operation
# they repeat: copying and pickling store __slotnames__ on the class (through copyreg),
# which changes the native class's version tag, and its fast paths must hold all the same.
# They are measured after every other case, since the copy changes the class for the rest
# of the process.
COPIED_OF = {
    "construct_pos_copied": "construct_pos",
    "read_email_copied": "read_email",
    "write_email_copied": "write_email",
}

FLOORS = [
    ("empty_loop", "empty loop, one turn", "pass", None),
    ("slot_read", "__slots__ read", "s.email", None),
    ("slot_write", "__slots__ write", "s.email = addr", None),
    ("c_property_read", "property, C getter, read", "c.email", None),
    ("c_property_write", "property, C setter, write", "c.email = addr", None),
    ("slotted_construct_pos", "slotted class, by position", "S(addr, t)", None),
    ("slotted_construct_kw", "slotted class, by keyword", "S(email=addr, timeout=t)", None),
    (
        "stand_in_accept",
        "validate_email stand-in, accepting",
        "f(addr, check_deliverability=True, timeout=2)",
        "accept",
    ),
    (
        "stand_in_reject",
        "validate_email stand-in, rejecting",
        "try:\n    f(addr, check_deliverability=True, timeout=2)\nexcept E:\n    pass",
        "reject",
    ),
    (
        "email_validator_valid",
        "email_validator, valid address",
        "f(addr, check_deliverability=True, timeout=2)",
        "real",
    ),
    (
        "email_validator_rejected",
        "email_validator, rejected address",
        "try:\n    f(addr, check_deliverability=True, timeout=2)\nexcept E:\n    pass",
        "real",
    ),
]

# The floor each operation is compared with.
FLOOR_OF = {
    "construct_pos": "slotted_construct_pos",
    "construct_kw": "slotted_construct_kw",
    "read_email": "c_property_read",
    "write_email": "c_property_write",
    "read_timeout": "c_property_read",
    "write_timeout": "c_property_write",
    "validate_valid": "stand_in_accept",
    "validate_not_valid": "stand_in_reject",
    "is_valid": "stand_in_accept",
    "real_valid": "email_validator_valid",
    "real_rejected": "email_validator_rejected",
}
FLOOR_OF.update({copied: FLOOR_OF[operation] for copied, operation in COPIED_OF.items()})

# The address of the cases that call email_validator itself; the others use harness.ADDRESS.
REAL_ADDRESS = {
    "real_valid": harness.REAL_VALID_ADDRESS,
    "real_rejected": harness.REAL_REJECTED_ADDRESS,
    "email_validator_valid": harness.REAL_VALID_ADDRESS,
    "email_validator_rejected": harness.REAL_REJECTED_ADDRESS,
}

# Operations whose own cost (total minus the floor's direct call of validate_email) is reported too.
OWN_COST = {"validate_valid", "validate_not_valid", "is_valid", "real_valid", "real_rejected"}

# Targets: operation -> (row compared, compared with, limit).  "total" rows compare the
# whole cost, "own" rows the cost without the floor's direct call; "py" and "floor" name the other side.
TARGETS = {
    "construct_pos": ("total", "py", 0.40),
    "construct_kw": ("total", "py", 0.35),
    "write_email": ("total", "py", 0.45),
    "write_timeout": ("total", "py", 0.45),
    "validate_valid": ("own", "py", 0.65),
    "validate_not_valid": ("own", "py", 0.90),
    "is_valid": ("total", "py", 0.80),
    "read_email": ("total", "floor", 0.75),
    "read_timeout": ("total", "floor", 0.75),
}
TARGETS.update({copied: TARGETS[operation] for copied, operation in COPIED_OF.items()})

# The shipped logger's wrapper: each member called bare (as the identity logger leaves it)
# and through the wrapper, with debug logging off; the wrapper's cost is the difference.
# Each: member, statement (m: the member), what validate_email is bound to.
WRAPPED_MEMBERS = [
    ("validate", "m(addr)", "accept"),
    ("__init__", "m(o, addr, t)", None),
]

# Instructions that the wrapper may cost per call with debug logging off.
WRAPPER_INSTRUCTION_LIMIT = 1000

UNROLL = 10


def case_names(implementation, name, binding):
    """The local names a case's statement uses."""
    address = REAL_ADDRESS.get(name, ADDRESS)
    if implementation == "floor":
        return {
            "addr": address,
            "t": TIMEOUT,
            "s": FloorSlots(ADDRESS, TIMEOUT),
            "c": _c_property_instance(),
            "S": FloorSlots,
            "f": harness.VALIDATE_EMAIL.get(binding),
            "E": EmailNotValidError,
        }
    if implementation in ("bare", "logged"):
        members = harness.BARE_MEMBERS if implementation == "bare" else harness.LOGGED_MEMBERS
        return {"addr": address, "t": TIMEOUT, "m": members[name], "o": ExtEmailAddress(ADDRESS, TIMEOUT)}
    cls = ExtEmailAddress if implementation == "ext" else PyEmailAddress
    return {"addr": address, "t": TIMEOUT, "C": cls, "o": cls(ADDRESS, TIMEOUT)}


def _c_property_instance():
    instance = FloorCProperty()
    instance.email = ADDRESS
    return instance


def all_cases():
    """Every case as (case id, implementation, name, label, statement, binding of validate_email)."""
    cases = []
    for name, label, statement, binding in OPERATIONS:
        for implementation in ("ext", "py"):
            cases.append((f"{implementation}:{name}", implementation, name, label, statement, binding))
    for name, label, statement, binding in FLOORS:
        cases.append((f"floor:{name}", "floor", name, label, statement, binding))
    for name, statement, binding in WRAPPED_MEMBERS:
        for implementation, how in (("bare", "bare"), ("logged", "through the shipped logger")):
            cases.append((f"{implementation}:{name}", implementation, name, f"{name}, {how}", statement, binding))
    return cases


def compile_loop(case_id, statement, names, unroll):
    """A function that runs ``statement`` ``unroll`` times per turn of its loop and returns the elapsed time."""
    body = textwrap.indent(statement + "\n", " " * 8) * unroll
    parameters = ", ".join(sorted(names))
    source = (
        f"def loop(_it, _timer, {parameters}):\n"
        "    _t0 = _timer()\n"
        "    for _ in _it:\n"
        f"{body}"
        "    return _timer() - _t0\n"
    )
    namespace = {}
    exec(compile(source, f"<bench {case_id}>", "exec"), namespace)
    return namespace["loop"]


class Case:
    def __init__(self, case_id, implementation, name, label, statement, binding, unroll):
        self.case_id = case_id
        self.implementation = implementation
        self.name = name
        self.label = label
        self.binding = binding
        self.unroll = unroll
        self.names = case_names(implementation, name, binding)
        self.loop = compile_loop(case_id, statement, self.names, unroll)
        self.turns = 1
        self.samples = []

    def prepare(self):
        """For a case measured after a copy: copies the instance its statement uses (once an
        instance of a class has been copied, later copies no longer change the class)."""
        if self.name in COPIED_OF:
            copy.copy(self.names["o"])

    def run(self, turns):
        if self.binding:
            harness.bind_validate_email(self.binding)
        return self.loop(itertools.repeat(None, turns), time.perf_counter, **self.names)

    def calibrate(self, min_time):
        turns = 1
        while True:
            for factor in (1, 2, 5):
                if self.run(turns * factor) >= min_time:
                    self.turns = turns * factor
                    return
            turns *= 10

    def measure(self, overhead_per_turn):
        """One timed repeat after a short warm-up; records ns per operation."""
        self.run(max(1, self.turns // 10))
        elapsed = self.run(self.turns)
        per_turn = elapsed / self.turns - overhead_per_turn
        self.samples.append(per_turn / self.unroll * 1e9)


def _measure_round(empty, cases, repeats, min_time):
    """Calibrates ``cases`` and measures them ``repeats`` times, each repeat after the empty loop's."""
    for case in cases:
        case.prepare()
        case.calibrate(min_time)
    for _ in range(repeats):
        empty.run(empty.turns)
        empty_turn = min(empty.run(empty.turns) for _ in range(3)) / empty.turns
        empty.samples.append(empty_turn / empty.unroll * 1e9)
        for case in cases:
            case.measure(empty_turn)


def measure_times(repeats, min_time):
    # The empty loop runs its body once per turn: what it measures is the cost of one turn.
    cases = [Case(*spec, 1 if spec[0] == "floor:empty_loop" else UNROLL) for spec in all_cases()]
    by_id = {case.case_id: case for case in cases}
    empty = by_id.pop("floor:empty_loop")
    # Cases that need the same binding run next to each other, so that each round rebinds
    # validate_email only three times.
    order = sorted(by_id.values(), key=lambda case: {None: 0, "accept": 1, "reject": 2, "real": 3}[case.binding])
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        empty.calibrate(min_time)
        _measure_round(empty, [case for case in order if case.name not in COPIED_OF], repeats, min_time)
        _measure_round(empty, [case for case in order if case.name in COPIED_OF], repeats, min_time)
    finally:
        if gc_was_enabled:
            gc.enable()
    return {case.case_id: case.samples for case in cases}


def summarise(samples):
    return {"min": min(samples), "median": statistics.median(samples)}


def build_rows(figures):
    """Rows of the report from per-case figures (each {"min": x, "median": y})."""
    labels = {name: label for name, label, _, _ in OPERATIONS + FLOORS}
    rows = []
    for name, label, _, _ in OPERATIONS:
        floor_name = FLOOR_OF[name]
        ext = figures[f"ext:{name}"]
        py = figures[f"py:{name}"]
        floor = figures[f"floor:{floor_name}"]
        kinds = ["total", "own"] if name in OWN_COST else ["total"]
        for kind in kinds:
            if kind == "own":
                row_ext = _own_cost(ext, floor)
                row_py = _own_cost(py, floor)
                row_floor = None
                row_label = f"{label} (own)"
            else:
                row_ext, row_py, row_floor, row_label = ext, py, floor, label
            row = {
                "operation": name,
                "kind": kind,
                "label": row_label,
                "ext": row_ext,
                "py": row_py,
                "floor": labels[floor_name] if row_floor else None,
                "floor_figures": row_floor,
                "ext/py": _ratio(row_ext, row_py),
                "ext/floor": _ratio(row_ext, row_floor) if row_floor else None,
            }
            target = TARGETS.get(name)
            if target and target[0] == kind:
                _, side, limit = target
                ratio = row["ext/py"] if side == "py" else row["ext/floor"]
                row["target"] = f"ext/{side} <= {limit}"
                row["met"] = ratio["min"] <= limit
            rows.append(row)
    floor_rows = [{"floor": name, "label": labels[name], **figures[f"floor:{name}"]} for name, *_ in FLOORS]
    return rows, floor_rows


def _own_cost(total, floor):
    """``total`` less its floor, the direct call of validate_email.

    Where both were also counted inside the call of validate_email, the floor's count inside
    it is replaced by total's own: what email_validator costs varies from run to run with the
    memory layout of the process, by up to a few thousand instructions, which would otherwise
    swamp the difference.
    """
    layout = total["inside"] - floor["inside"] if "inside" in total and "inside" in floor else 0
    return {k: total[k] - floor[k] - layout for k in ("min", "median")}


def build_wrapper_rows(figures, limit=None):
    """The shipped logger's wrapper per call: each member through it, less the member bare."""
    rows = []
    for name, _, _ in WRAPPED_MEMBERS:
        bare = figures[f"bare:{name}"]
        logged = figures[f"logged:{name}"]
        row = {
            "member": name,
            "bare": bare,
            "logged": logged,
            "wrapper": {k: logged[k] - bare[k] for k in ("min", "median")},
        }
        if limit is not None:
            row["target"] = f"wrapper <= {limit}"
            row["met"] = row["wrapper"]["min"] <= limit
        rows.append(row)
    return rows


def format_wrapper_table(rows, unit, digits, medians):
    header = f"{'member':<12}{'bare':>10}{'logged':>10}{'wrapper':>10}" + (f"{'(med)':>9}" if medians else "")
    header += f"  {'target':<19}result"
    lines = [
        f"shipped logger's wrapper per call, debug logging off, in {unit}",
        "(logged: the member called through the wrapper; wrapper = logged - bare, from the minima)",
        header,
        "-" * len(header),
    ]
    for row in rows:
        line = f"{row['member']:<12}" + "".join(
            f"{row[column]['min']:>10.{digits}f}" for column in ("bare", "logged", "wrapper")
        )
        if medians:
            line += f"{row['wrapper']['median']:>9.{digits}f}"
        line += "  "
        if "target" in row:
            line += f"{row['target']:<19}{'PASS' if row['met'] else 'FAIL'}"
        lines.append(line.rstrip())
    return "\n".join(lines)


def _ratio(a, b):
    return {k: (a[k] / b[k] if b[k] > 0 else float("nan")) for k in ("min", "median")}


def format_table(rows, floor_rows, unit, digits):
    number = f"{{:>9.{digits}f}}"
    header = (
        f"{'operation':<26}{'ext min':>9}{'ext med':>9}{'py min':>9}{'py med':>9}"
        f"{'ext/py':>8}{'(med)':>7}  {'floor':<36}{'floor min':>10}{'ext/floor':>10}{'(med)':>7}  {'target':<19}result"
    )
    lines = [f"per operation, in {unit}; ratios from the minima, (med) from the medians", header, "-" * len(header)]
    for row in rows:
        floor = row["floor_figures"]
        line = (
            f"{row['label']:<26}"
            + number.format(row["ext"]["min"])
            + number.format(row["ext"]["median"])
            + number.format(row["py"]["min"])
            + number.format(row["py"]["median"])
            + f"{row['ext/py']['min']:>8.2f}{row['ext/py']['median']:>7.2f}  "
        )
        if floor:
            line += (
                f"{row['floor']:<36}{floor['min']:>10.{digits}f}"
                f"{row['ext/floor']['min']:>10.2f}{row['ext/floor']['median']:>7.2f}  "
            )
        else:
            line += f"{'(total minus the floor)':<36}{'':>10}{'':>10}{'':>7}  "
        if "target" in row:
            line += f"{row['target']:<19}{'PASS' if row['met'] else 'FAIL'}"
        lines.append(line.rstrip())
    lines.append("")
    lines.append(f"floors, in {unit}:")
    for row in floor_rows:
        lines.append(f"  {row['label']:<40}min {row['min']:>9.{digits}f}   median {row['median']:>9.{digits}f}")
    return "\n".join(lines)


# --- instruction counts -------------------------------------------------------------

CALLGRIND_WARMUP = 2000

# A real call costs about a hundred times the instructions of a member's own work: the
# valgrind runs of the cases that make one run this many times fewer operations.
REAL_CALL_DIVISOR = 50


def _case_spec(case_id):
    cases = {row[0]: row for row in all_cases()}
    if case_id not in cases:
        raise SystemExit(f"bench: unknown case {case_id!r}; --list shows the names")
    return cases[case_id]


def callgrind_operations(case_id, count):
    """Operations per valgrind run of ``case_id`` when the cheap cases run ``count``."""
    binding = _case_spec(case_id)[5]
    return max(1, count // REAL_CALL_DIVISOR) if binding == "real" else count


def run_callgrind_case(case_id, count):
    """Run one case ``count`` times with unroll 1: the workload of one valgrind run."""
    case = Case(*_case_spec(case_id), 1)
    case.prepare()
    gc.disable()
    case.run(callgrind_operations(case_id, CALLGRIND_WARMUP))
    case.run(count)


def _run_under_callgrind(case_id, count, out_file, options=()):
    """Run one case under valgrind's callgrind tool; returns valgrind's report (stderr)."""
    command = [
        "valgrind",
        "--tool=callgrind",
        f"--callgrind-out-file={out_file}",
        *options,
        sys.executable,
        "-P",
        os.path.abspath(__file__),
        "--callgrind",
        case_id,
        "--count",
        str(count),
    ]
    # A fixed hash seed keeps dict layouts, and so the counts, the same from run to run.
    completed = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, PYTHONHASHSEED="0"))
    if completed.returncode != 0:
        raise RuntimeError(f"valgrind run of {case_id} failed:\n{completed.stderr[-2000:]}")
    return completed.stderr


def _collected_instructions(case_id, count, options=()):
    report = _run_under_callgrind(case_id, count, os.devnull, options)
    match = re.search(r"Collected\s*:\s*(\d+)", report)
    if not match:
        raise RuntimeError(f"no instruction count in valgrind's report of {case_id}:\n{report[-2000:]}")
    return int(match.group(1))


# valgrind's options that count only the instructions run inside the call of validate_email.
INSIDE_THE_CALL = (f"--toggle-collect={harness.REAL_CALL_FUNCTION}",)


def measure_instructions(count, jobs):
    """Instructions per operation for every case: (Ir at 2*n - Ir at n) / n, minus the loop's own,
    where n is ``count`` (fewer for the real calls, callgrind_operations).  The real calls are
    also counted inside the call of validate_email alone ("inside")."""
    operations = {row[0]: callgrind_operations(row[0], count) for row in all_cases()}
    real = {row[0] for row in all_cases() if row[5] == "real"}
    # The long runs of the real calls go first.
    runs = [
        (case_id, n, options)
        for options in (INSIDE_THE_CALL, ())
        for case_id in sorted(real)
        for n in (operations[case_id], 2 * operations[case_id])
    ]
    runs += [(case_id, n, ()) for case_id, once in operations.items() if case_id not in real for n in (once, 2 * once)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {run: pool.submit(_collected_instructions, *run) for run in runs}
        totals = {run: future.result() for run, future in futures.items()}

    def per_operation(case_id, options=()):
        n = operations[case_id]
        return (totals[(case_id, 2 * n, options)] - totals[(case_id, n, options)]) / n

    loop = per_operation("floor:empty_loop")
    figures = {}
    for case_id in operations:
        own = per_operation(case_id) - (0 if case_id == "floor:empty_loop" else loop)
        figures[case_id] = {"min": own, "median": own}
        if case_id in real:
            inside = per_operation(case_id, INSIDE_THE_CALL)
            if not 0 < inside < own:
                raise RuntimeError(
                    f"{case_id}: {inside:.0f} of {own:.0f} instructions counted inside {harness.REAL_CALL_FUNCTION};"
                    " the interpreter's library needs its symbols for this count"
                )
            figures[case_id]["inside"] = inside
    return figures


def format_instruction_table(rows, floor_rows):
    header = (
        f"{'operation':<26}{'ext':>9}{'py':>9}{'ext/py':>8}  {'floor':<36}{'floor':>9}{'ext/floor':>10}"
        f"  {'target':<19}result"
    )
    lines = ["instructions per operation (valgrind --tool=callgrind), loop overhead removed", header, "-" * len(header)]
    for row in rows:
        line = f"{row['label']:<26}{row['ext']['min']:>9.0f}{row['py']['min']:>9.0f}{row['ext/py']['min']:>8.2f}  "
        if row["floor_figures"]:
            line += f"{row['floor']:<36}{row['floor_figures']['min']:>9.0f}{row['ext/floor']['min']:>10.2f}  "
        else:
            line += f"{'(total minus the floor)':<36}{'':>9}{'':>10}  "
        if "target" in row:
            line += f"{row['target']:<19}{'PASS' if row['met'] else 'FAIL'}"
        lines.append(line.rstrip())
    lines.append("")
    lines.append("floors, instructions per operation:")
    for row in floor_rows:
        lines.append(f"  {row['label']:<40}{row['min']:>9.0f}")
    return "\n".join(lines)


def _function_costs(case_id, count, folder):
    """Exclusive instructions per function of one valgrind run of ``case_id``."""
    out_file = os.path.join(folder, f"callgrind.{case_id.replace(':', '.')}.{count}")
    _run_under_callgrind(case_id, count, out_file)
    annotated = subprocess.run(
        ["callgrind_annotate", "--inclusive=no", "--threshold=100", out_file],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    costs = {}
    for line in annotated.splitlines():
        match = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+(.*)$", line)
        if not match or "PROGRAM TOTALS" in line:
            continue
        location = re.sub(r"\s+\[[^]]*\]$", "", match.group(2))
        # "file:function", where a C++ function name carries its namespaces and parameters.
        function = location.split(":", 1)[-1].split("'")[0].replace("(anonymous namespace)::", "").split("(")[0]
        costs[function] = costs.get(function, 0) + int(match.group(1).replace(",", ""))
    return costs


def profile(case_id, count, jobs, top=25):
    """Where one operation of ``case_id`` spends its instructions, function by function."""
    count = callgrind_operations(case_id, count)
    with tempfile.TemporaryDirectory(prefix="bench-callgrind-") as folder:
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(jobs, 2)) as pool:
            once, twice = pool.map(lambda n: _function_costs(case_id, n, folder), (count, 2 * count))
    per_op = {name: (twice.get(name, 0) - once.get(name, 0)) / count for name in set(once) | set(twice)}
    ranked = sorted(per_op.items(), key=lambda item: -item[1])
    lines = [f"{case_id}: exclusive instructions per operation by function (loop overhead included)"]
    lines += [f"  {value:>8.1f}  {name}" for name, value in ranked[:top] if abs(value) >= 0.5]
    lines.append(f"  {sum(per_op.values()):>8.1f}  total")
    return "\n".join(lines)


# --- report ---------------------------------------------------------------------------


def machine_description():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as handle:
            for line in handle:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        commit = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True, cwd=BENCH_DIR
        ).stdout.strip()
    except OSError:
        commit = ""
    return {
        "cpu": model,
        "cpus": os.cpu_count(),
        "system": platform.platform(),
        "repository_head": commit or None,
        **harness.describe_environment(),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    parser.add_argument("--repeat", type=int, default=25, help="timed repeats per case (default 25)")
    parser.add_argument("--min-time", type=float, default=0.01, help="seconds per timed repeat (default 0.01)")
    parser.add_argument("--time-only", action="store_true", help="only the time table")
    parser.add_argument("--instructions", action="store_true", help="only the instruction table")
    parser.add_argument("--alloc", action="store_true", help="only the allocation check")
    parser.add_argument("--count", type=int, default=20000, help="operations per valgrind run (default 20000)")
    parser.add_argument(
        "--jobs", type=int, default=min(10, os.cpu_count() or 1), help="parallel valgrind runs (default: up to 10)"
    )
    parser.add_argument("--callgrind", metavar="CASE", help="run CASE --count times and exit")
    parser.add_argument("--profile", metavar="CASE", help="show where CASE spends its instructions, by function")
    parser.add_argument("--list", action="store_true", help="list the case names and exit")
    args = parser.parse_args(argv)

    if args.list:
        for case_id, _, _, label, _, _ in all_cases():
            print(f"{case_id:<32}{label}")
        return 0
    if args.callgrind:
        run_callgrind_case(args.callgrind, args.count)
        return 0
    if args.profile:
        print(profile(args.profile, args.count, args.jobs))
        return 0

    want_time = not (args.instructions or args.alloc)
    want_instructions = args.instructions or not (args.time_only or args.alloc)
    want_alloc = args.alloc or not (args.time_only or args.instructions)

    machine = machine_description()
    print(f"machine: {machine['cpu']}, {machine['cpus']} CPUs, {machine['system']}")
    print(
        f"python {machine['python']}, email_validator {machine['email_validator']},"
        f" repository at {machine['repository_head']}"
    )
    print(f"extension: {machine['extension']}")
    print()
    report = {"machine": machine}
    status = 0

    if want_time:
        started = time.perf_counter()
        samples = measure_times(args.repeat, args.min_time)
        figures = {case_id: summarise(values) for case_id, values in samples.items()}
        rows, floor_rows = build_rows(figures)
        wrapper_rows = build_wrapper_rows(figures)
        print(format_table(rows, floor_rows, "ns", 1))
        print()
        print(format_wrapper_table(wrapper_rows, "ns", 1, medians=True))
        print(
            f"({args.repeat} repeats of >= {args.min_time * 1000:.0f} ms per case,"
            f" {time.perf_counter() - started:.0f} s)"
        )
        print()
        report["time"] = {
            "unit": "ns",
            "repeats": args.repeat,
            "rows": rows,
            "floors": floor_rows,
            "logger_wrapper": wrapper_rows,
            "samples": samples,
        }

    if want_instructions:
        if shutil.which("valgrind") is None:
            print("instructions: valgrind not found, skipped")
        else:
            started = time.perf_counter()
            figures = measure_instructions(args.count, args.jobs)
            rows, floor_rows = build_rows(figures)
            wrapper_rows = build_wrapper_rows(figures, WRAPPER_INSTRUCTION_LIMIT)
            print(format_instruction_table(rows, floor_rows))
            print()
            print(format_wrapper_table(wrapper_rows, "instructions", 0, medians=False))
            real_count = max(1, args.count // REAL_CALL_DIVISOR)
            print(
                f"({args.count} and {2 * args.count} operations per case, the real calls {real_count} and"
                f" {2 * real_count}; {time.perf_counter() - started:.0f} s)"
            )
            print()
            report["instructions"] = {
                "count": args.count,
                "real_call_count": real_count,
                "rows": rows,
                "floors": floor_rows,
                "logger_wrapper": wrapper_rows,
            }

    if want_alloc:
        import alloc_check

        results = alloc_check.run_checks()
        print(alloc_check.format_results(results))
        report["allocations"] = results
        if not all(result["ok"] for result in results):
            status = 1

    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(report, handle, indent=2)
        print(f"figures written to {args.json}")
    return status


if __name__ == "__main__":
    sys.exit(main())
