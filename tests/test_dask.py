"""The same checks through Dask: a data frame's partitions on a LocalCluster of worker
processes, each asking the loopback responder (see ``dns_responder``), and the helper's
errors and warnings in this process."""

import random
import threading
import warnings

import pandas
import pytest

import tolvane.dask
from support import hide_module, run_python
from tolvane.dask import ThreadedSchedulerWarning, check_frame, check_partition
from tolvane.email_address import EmailAddress

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

ZONE = {
    "with-mx.example.org": ["MX 10 mx.with-mx.example.org."],
    "a-only.example.org": ["A 93.184.216.34"],
    "null-mx.example.org": ["MX 0 ."],
    "silent.example.org": ["MX 10 mx.silent.example.org."],
}
TIMEOUT = 1
DASK_WORKERS = 4
# Seconds a computation may take, cluster start-up aside.
COMPUTE_LIMIT = 60

# A list whose domains follow a Zipf law, as real lists do: the popular ones are in
# every partition of the input.
ZIPF_DOMAINS = 40
ZIPF_ADDRESSES = 2000
ZIPF_PARTITIONS = 8
ZIPF_SEED = 5
# Questions per asked (name, type) pair that still count as "once per pair": room for a
# retransmission on a busy machine.
ONCE_PER_PAIR = 1.05


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            n_workers=DASK_WORKERS, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def shuffled_frame(columns, npartitions):
    """A Dask frame of ``columns`` whose index is not in order: results must come back in
    the input's order, not the index's."""
    people = pandas.DataFrame(columns)
    people.index = random.Random(ZIPF_SEED).sample(range(10 * len(people)), len(people))
    return people, dd.from_pandas(people, npartitions=npartitions, sort=False)


@pytest.mark.parametrize("by_domain", [True, False], ids=["by-domain", "in-place"])
def test_frames_checked_on_dask_workers_match_single_validate_calls(dns_server, client, by_domain):
    responder = dns_server(ZONE, silent_names=["silent.example.org"])
    domains = list(ZONE) + ["missing.example.org"]
    addresses = [f"user{n}@{domain}" for n in range(10) for domain in domains] + ["not-an-address", None]
    people, frame = shuffled_frame(
        {"name": [f"person {n}" for n in range(len(addresses))], "email": addresses}, npartitions=6
    )

    checked = check_frame(
        frame, "email", by_domain=by_domain, timeout=TIMEOUT, nameservers=[f"127.0.0.1:{responder.port}"]
    )
    result = client.compute(checked).result(timeout=COMPUTE_LIMIT)

    assert list(result.columns) == ["name", "email", "valid", "status", "reason"]
    assert list(result.index) == list(people.index)
    assert list(result["name"]) == list(people["name"])
    for row in result.itertuples():
        email = "" if pandas.isna(row.email) else row.email
        if "silent" in email:
            assert (row.valid, row.status) == (False, "unknown")
            continue
        valid, reason = EmailAddress.validate(email, TIMEOUT)
        assert (row.valid, row.status, row.reason) == (valid, "valid" if valid else "invalid", reason)


def zipf_list():
    """Addresses over ZIPF_DOMAINS domains, every other one a null MX, and the zone."""
    names = [f"d{rank}.example.org" for rank in range(ZIPF_DOMAINS)]
    zone = {name: ["MX 0 ." if rank % 2 else f"MX 10 mx.{name}."] for rank, name in enumerate(names)}
    weights = [1 / (rank + 1) for rank in range(ZIPF_DOMAINS)]
    chosen = random.Random(ZIPF_SEED).choices(names, weights, k=ZIPF_ADDRESSES)
    return [f"user{n}@{domain}" for n, domain in enumerate(chosen)], zone


def test_the_shuffle_by_domain_asks_once_per_pair_and_keeps_the_input_order(dns_server, client):
    addresses, zone = zipf_list()
    responder = dns_server(zone)
    people, frame = shuffled_frame({"email": addresses}, npartitions=ZIPF_PARTITIONS)
    nameservers = [f"127.0.0.1:{responder.port}"]
    expected = [
        ("valid", "Valid")
        if zone[domain][0] != "MX 0 ."
        else ("invalid", f"The domain name {domain} does not accept email")
        for domain in (address.split("@")[1] for address in addresses)
    ]

    questions_per_pair = {}
    for by_domain in (False, True):
        responder.take_stats()
        checked = check_frame(frame, by_domain=by_domain, timeout=TIMEOUT, nameservers=nameservers)
        result = client.compute(checked).result(timeout=COMPUTE_LIMIT)
        asked = responder.counts()
        questions_per_pair[by_domain] = sum(asked.values()) / len(asked)

        assert list(result.index) == list(people.index)
        assert list(result["email"]) == addresses
        assert list(zip(result["status"], result["reason"], strict=True)) == expected
        assert set(asked) == {(domain, "MX") for domain in zone}

    # In place, each partition asks about its own domains; shuffled, the cluster asks once.
    assert questions_per_pair[False] > 2
    assert questions_per_pair[True] <= ONCE_PER_PAIR


def test_a_time_out_lasts_only_for_the_partition_it_happened_in(dns_server, client):
    responder = dns_server(ZONE, silent=True)
    addresses = [f"user{n}@with-mx.example.org" for n in range(4)]
    _, frame = shuffled_frame({"email": addresses}, npartitions=2)
    checked = check_frame(frame, timeout=TIMEOUT, nameservers=[f"127.0.0.1:{responder.port}"])
    # Both computations in one worker process, which would remember a time-out if anything did.
    worker = sorted(client.scheduler_info()["workers"])[0]

    silent = client.compute(checked, workers=[worker]).result(timeout=COMPUTE_LIMIT)
    responder.resume_answering()
    responder.take_stats()
    answered = client.compute(checked, workers=[worker]).result(timeout=COMPUTE_LIMIT)

    assert list(silent["status"]) == ["unknown"] * len(addresses)
    # The same worker processes, asked again: the server's answer is heard.
    assert list(answered["status"]) == ["valid"] * len(addresses)
    assert responder.counts()[("with-mx.example.org", "MX")] >= 1


def test_an_empty_partition_gives_the_columns_without_checking(dns_server):
    responder = dns_server(ZONE)

    empty = check_partition(pandas.DataFrame({"email": pandas.Series([], dtype=object)}))

    assert list(empty.columns) == ["email", "valid", "status", "reason"]
    assert [str(dtype) for dtype in empty.dtypes] == ["object", "bool", "object", "object"]
    assert responder.queried() == []


def frame_with(columns):
    people = pandas.DataFrame(columns)
    return people, dd.from_pandas(people, npartitions=1)


@pytest.mark.parametrize("through", ["partition", "frame"])
def test_a_missing_column_lists_the_columns_found(through):
    people, frame = frame_with({"name": ["Jane"], "mail": ["jane@example.org"]})

    with pytest.raises(KeyError, match=r"no column 'email' to check; the columns are: 'name', 'mail'"):
        check_partition(people) if through == "partition" else check_frame(frame)


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"timeout": 0.01}, ValueError, "timeout must be from"),
        ({"nameservers": "127.0.0.1"}, TypeError, "not a single str"),
        ({"dns_rate": 0}, ValueError, "dns_rate must be positive"),
    ],
)
@pytest.mark.parametrize("by_domain", [True, False], ids=["by-domain", "in-place"])
def test_wrong_checker_options_are_refused_before_anything_runs(by_domain, options, error, message):
    _, frame = frame_with({"email": ["jane@example.org"]})

    with pytest.raises(error, match=message):
        check_frame(frame, by_domain=by_domain, **options)


@pytest.mark.parametrize("taken", ["valid", "status", "reason"])
@pytest.mark.parametrize("through", ["partition", "frame"])
def test_an_existing_result_column_is_refused(through, taken):
    people, frame = frame_with({"email": ["jane@example.org"], taken: ["customer"]})

    with pytest.raises(ValueError, match=rf"already has a column '{taken}': pass prefix="):
        check_partition(people) if through == "partition" else check_frame(frame)


def test_a_prefix_names_the_result_columns_apart(dns_server):
    responder = dns_server(ZONE)
    people = pandas.DataFrame({"email": ["jane@with-mx.example.org"], "status": ["customer"]})

    checked = check_partition(people, prefix="check_", nameservers=[f"127.0.0.1:{responder.port}"])

    assert checked.to_dict("records") == [
        {
            "email": "jane@with-mx.example.org",
            "status": "customer",
            "check_valid": True,
            "check_status": "valid",
            "check_reason": "Valid",
        }
    ]


def test_whitespace_around_an_address_is_no_part_of_it(dns_server):
    responder = dns_server(ZONE)
    people = pandas.DataFrame({"email": [" jane@with-mx.example.org\t", "jane@null-mx.example.org "]})

    checked = check_partition(people, nameservers=[f"127.0.0.1:{responder.port}"])

    assert checked["email"].tolist() == people["email"].tolist()
    assert checked["status"].tolist() == ["valid", "invalid"]
    assert checked["reason"][1] == EmailAddress.validate("jane@null-mx.example.org")[1]


@pytest.mark.parametrize("missing", ["pandas", "dask"])
def test_import_without_the_dask_extra_names_the_extra(missing):
    completed = run_python(
        hide_module(missing)
        + """
try:
    import tolvane.dask
except ModuleNotFoundError as error:
    print(type(error).__name__, error.name)
    print(error)
"""
    ).check()

    kind, message = completed.stdout.splitlines()
    assert kind.split()[0] == "ModuleNotFoundError"
    assert message.startswith('tolvane.dask needs the "dask" extra: pip install "tolvane-email-address[dask]"')
    assert repr(missing) in message


@pytest.fixture
def warn_again(monkeypatch):
    # The warning is given once per process: each test starts as a fresh process would.
    monkeypatch.setattr(tolvane.dask, "_warned_threaded", threading.Event())


@pytest.mark.parametrize("scheduler, warnings_given", [("threads", 1), ("sync", 0)])
def test_the_threaded_scheduler_is_warned_about_once(dns_server, warn_again, scheduler, warnings_given):
    responder = dns_server(ZONE)
    _, frame = frame_with({"email": [f"user{n}@with-mx.example.org" for n in range(8)]})
    checked = check_frame(
        frame.repartition(npartitions=4), by_domain=False, nameservers=[f"127.0.0.1:{responder.port}"]
    )

    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        result = checked.compute(scheduler=scheduler)

    assert list(result["status"]) == ["valid"] * 8
    threaded = [warning for warning in given if issubclass(warning.category, ThreadedSchedulerWarning)]
    assert len(threaded) == warnings_given
    assert all("distributed scheduler's worker processes" in str(warning.message) for warning in threaded)
