"""Checking a column of a Dask (or pandas) data frame, a partition at a time.

``check_partition`` checks one pandas partition with a checker of its own, so what it
learnt from DNS (time-outs included) lasts for that partition only.  ``check_frame``
does it for a whole Dask frame; by default it first shuffles the addresses by domain, so
that all the addresses of a domain meet in one partition and its questions are asked
once for the frame, and it gives the results back in the input's order and partitions.
Needs the ``dask`` extra (Dask, distributed and pandas).
"""

from __future__ import annotations

import threading
import warnings
from collections.abc import Hashable, Sequence
from typing import Any

from tolvane.bulk import Checker

EXTRA_HINT = 'tolvane.dask needs the "dask" extra: pip install "tolvane-email-address[dask]"'

try:
    import dask.dataframe as dd
    import dask.threaded
    import numpy
    import pandas
except ModuleNotFoundError as error:
    raise ModuleNotFoundError(f"{EXTRA_HINT} (no module named {error.name!r})", name=error.name) from None

__all__ = ["ThreadedSchedulerWarning", "check_frame", "check_partition"]

RESULT_COLUMNS = ("valid", "status", "reason")
RESULT_DTYPES = (bool, object, object)

# Columns of the frame that travels through the shuffle by domain.  A row's place in the
# input is its partition's number shifted left by ORDER_PARTITION_SHIFT plus its position
# there, so that sorting by it restores the input's order and partitions.
ORDER_COLUMN = "__tolvane_order"
DOMAIN_COLUMN = "__tolvane_domain"
ADDRESS_COLUMN = "__tolvane_address"
ORDER_PARTITION_SHIFT = 40

THREADED_SCHEDULER_WARNING = (
    "tolvane.dask: checking on Dask's threaded scheduler, whose threads share one interpreter "
    "lock and check no faster than one thread; use the distributed scheduler's worker processes "
    "(distributed.Client, LocalCluster(processes=True))"
)

_warned_threaded = threading.Event()
_warning_lock = threading.Lock()


class ThreadedSchedulerWarning(UserWarning):
    """The checks run on Dask's threaded scheduler, which gives them no speed-up."""


def check_partition(
    partition: pandas.DataFrame,
    column: Hashable = "email",
    *,
    prefix: str = "",
    timeout: float | None = None,
    nameservers: Sequence[str] | None = None,
    dns_rate: float | None = None,
) -> pandas.DataFrame:
    """``partition`` with three columns added from the addresses in ``column``:
    ``valid`` (bool), ``status`` ("valid", "invalid" or "unknown") and ``reason``, each
    name preceded by ``prefix``.

    A missing value is checked as an empty address.  ``timeout``, ``nameservers`` and
    ``dns_rate`` are those of ``tolvane.Checker`` (``dns_rate`` for this partition's
    checker: partitions checked at once ask at that rate each).  A partition that
    already has one of the result columns is refused (``ValueError``): choose a
    ``prefix``.  Called on an empty frame (such as a Dask frame's ``_meta``), it checks
    the options, checks no address and gives the result's columns and types.
    """
    names = _result_names(partition, column, prefix)
    addresses = _addresses(partition[column])
    with Checker(timeout=timeout, workers=1, nameservers=nameservers, dns_rate=dns_rate) as checker:
        if addresses:
            _warn_if_threaded()
        results = list(checker.check(addresses))
    values = (
        [result.valid for result in results],
        [result.status for result in results],
        [result.reason for result in results],
    )
    return partition.assign(
        **{
            name: pandas.Series(cells, index=partition.index, dtype=dtype)
            for name, cells, dtype in zip(names, values, RESULT_DTYPES, strict=True)
        }
    )


def check_frame(
    frame: dd.DataFrame,
    column: Hashable = "email",
    *,
    by_domain: bool = True,
    prefix: str = "",
    timeout: float | None = None,
    nameservers: Sequence[str] | None = None,
    dns_rate: float | None = None,
) -> dd.DataFrame:
    """``frame`` with the columns of ``check_partition`` added, in the same partitions,
    order and index.

    With ``by_domain`` (the default) the addresses are first shuffled by domain, so that
    each domain is asked about once for the whole frame, and the verdicts are shuffled
    back after; without it, each partition is checked where it is and asks about its
    own domains.  The other options are those of ``check_partition``; a missing column,
    a clash of names or a wrong option is an error here, before anything runs.
    """
    checker_options: dict[str, Any] = {"timeout": timeout, "nameservers": nameservers, "dns_rate": dns_rate}
    meta = check_partition(frame._meta, column, prefix=prefix, **checker_options)
    if not by_domain:
        return frame.map_partitions(check_partition, column, meta=meta, prefix=prefix, **checker_options)
    keyed = frame[[column]].map_partitions(
        _keyed_addresses, column, meta=_keyed_addresses(frame._meta[[column]], column)
    )
    grouped = keyed.shuffle(on=DOMAIN_COLUMN, npartitions=frame.npartitions)
    verdicts = grouped.map_partitions(_verdicts, meta=_verdicts(keyed._meta, **checker_options), **checker_options)
    in_order = verdicts.set_index(ORDER_COLUMN, divisions=_order_divisions(frame.npartitions))
    return dd.map_partitions(_attach, frame, in_order, prefix, meta=meta, align_dataframes=False)


def _result_names(partition: pandas.DataFrame, column: Hashable, prefix: str) -> list[str]:
    if column not in partition.columns:
        found = ", ".join(repr(name) for name in partition.columns) or "none"
        raise KeyError(f"no column {column!r} to check; the columns are: {found}")
    names = [prefix + name for name in RESULT_COLUMNS]
    taken = [name for name in names if name in partition.columns]
    if taken:
        raise ValueError(
            f"the frame already has a column {', '.join(map(repr, taken))}: pass prefix= to name the result "
            f"columns apart (prefix='check_' gives {', '.join('check_' + name for name in RESULT_COLUMNS)})"
        )
    return names


def _addresses(values: pandas.Series) -> list[str]:
    # Whitespace around an address is no part of it, as everywhere in the package.
    return [value.strip() if isinstance(value, str) else "" if pandas.isna(value) else str(value) for value in values]


def _warn_if_threaded() -> None:
    if _warned_threaded.is_set() or not _on_threaded_scheduler():
        return
    with _warning_lock:
        if _warned_threaded.is_set():
            return
        _warned_threaded.set()
    warnings.warn(THREADED_SCHEDULER_WARNING, ThreadedSchedulerWarning, stacklevel=3)


def _on_threaded_scheduler() -> bool:
    # The threaded scheduler runs tasks on thread pools it keeps in dask.threaded; the
    # synchronous one runs them on the caller's thread, distributed on its own workers'.
    thread = threading.current_thread()
    with dask.threaded.pools_lock:
        pools = [
            dask.threaded.default_pool,
            *(pool for by_size in dask.threaded.pools.values() for pool in by_size.values()),
        ]
    return any(thread in getattr(pool, "_threads", ()) for pool in pools)


def _keyed_addresses(
    partition: pandas.DataFrame, column: Hashable, partition_info: dict[str, Any] | None = None
) -> pandas.DataFrame:
    number = partition_info["number"] if partition_info else 0
    addresses = _addresses(partition[column])
    return pandas.DataFrame(
        {
            ORDER_COLUMN: (number << ORDER_PARTITION_SHIFT) + numpy.arange(len(addresses), dtype=numpy.int64),
            # Only for grouping; the verdict is EmailAddress.validate's.
            DOMAIN_COLUMN: pandas.Series([address.rpartition("@")[2].lower() for address in addresses], dtype=object),
            ADDRESS_COLUMN: pandas.Series(addresses, dtype=object),
        }
    )


def _verdicts(keyed: pandas.DataFrame, **checker_options: Any) -> pandas.DataFrame:
    checked = check_partition(keyed, ADDRESS_COLUMN, **checker_options)
    return checked.drop(columns=[DOMAIN_COLUMN, ADDRESS_COLUMN])


def _order_divisions(partitions: int) -> tuple[int, ...]:
    starts = tuple(number << ORDER_PARTITION_SHIFT for number in range(partitions))
    return (*starts, (partitions << ORDER_PARTITION_SHIFT) - 1)


def _attach(partition: pandas.DataFrame, verdicts: pandas.DataFrame, prefix: str) -> pandas.DataFrame:
    return partition.assign(
        **{
            prefix + name: pandas.Series(verdicts[name].to_numpy(), index=partition.index, dtype=dtype)
            for name, dtype in zip(RESULT_COLUMNS, RESULT_DTYPES, strict=True)
        }
    )
