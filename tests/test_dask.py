"""The same checks through Dask: a data frame's partitions on a LocalCluster of worker
processes, each asking the loopback responder (see ``dns_responder``)."""

import pandas
import pytest

from tolvane.dask import check_partition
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
DASK_WORKERS = 2
PARTITIONS = 6
# Seconds the whole computation may take, cluster start-up aside.
COMPUTE_LIMIT = 60


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            n_workers=DASK_WORKERS, threads_per_worker=2, processes=True, dashboard_address="127.0.0.1:0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def test_partitions_checked_on_dask_workers_match_single_validate_calls(dns_server, client):
    responder = dns_server(ZONE, silent_names=["silent.example.org"])
    domains = list(ZONE) + ["missing.example.org"]
    addresses = [f"user{n}@{domain}" for n in range(10) for domain in domains] + ["not-an-address", None]
    people = pandas.DataFrame({"name": [f"person {n}" for n in range(len(addresses))], "email": addresses})
    frame = dd.from_pandas(people, npartitions=PARTITIONS)

    checked = frame.map_partitions(
        check_partition,
        "email",
        timeout=TIMEOUT,
        nameservers=[f"127.0.0.1:{responder.port}"],
        meta=check_partition(frame._meta, "email"),
    )
    result = client.compute(checked).result(timeout=COMPUTE_LIMIT).sort_index()
    asked = responder.counts()

    assert list(result.columns) == ["name", "email", "valid", "status", "reason"]
    assert list(result["name"]) == list(people["name"])
    for row in result.itertuples():
        email = "" if pandas.isna(row.email) else row.email
        if "silent" in email:
            assert (row.valid, row.status) == (False, "unknown")
            continue
        valid, reason = EmailAddress.validate(email, TIMEOUT)
        assert (row.valid, row.status, row.reason) == (valid, "valid" if valid else "invalid", reason)
    # Each partition is a run of its own, which asks about a domain once at most (the
    # silent one's retransmissions aside).
    assert set(asked) == {(domain, "MX") for domain in domains} | {
        ("a-only.example.org", "A"),
        ("a-only.example.org", "TXT"),
    }
    del asked[("silent.example.org", "MX")]
    assert max(asked.values()) <= PARTITIONS


def test_an_empty_partition_gives_the_columns_without_checking(dns_server):
    responder = dns_server(ZONE)

    empty = check_partition(pandas.DataFrame({"email": pandas.Series([], dtype=object)}))

    assert list(empty.columns) == ["email", "valid", "status", "reason"]
    assert [str(dtype) for dtype in empty.dtypes] == ["object", "bool", "object", "object"]
    assert responder.queried() == []
