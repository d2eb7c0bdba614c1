"""Checking a column of a Dask (or pandas) data frame, a partition at a time.

``check_partition`` is for ``dask.dataframe.DataFrame.map_partitions``: Dask runs it on
its own workers, and each worker process keeps one checker, so its DNS cache serves
every partition that process gets (one question per domain per Dask worker).  Needs
the ``dask`` extra (Dask and pandas).
"""

from __future__ import annotations

import threading
from collections.abc import Sequence
from typing import Any

import pandas

from tolvane.bulk import Checker

_checkers: dict[tuple[Any, ...], Checker] = {}
_checkers_lock = threading.Lock()


def _checker(timeout: float | None, nameservers: Sequence[str] | None) -> Checker:
    # Dask's own processes do the spreading: the checks run in the calling thread.
    key = (timeout, None if nameservers is None else tuple(nameservers))
    with _checkers_lock:
        checker = _checkers.get(key)
        if checker is None:
            checker = _checkers[key] = Checker(timeout=timeout, workers=1, nameservers=nameservers)
        return checker


def check_partition(
    partition: pandas.DataFrame,
    column: str = "email",
    *,
    timeout: float | None = None,
    nameservers: Sequence[str] | None = None,
) -> pandas.DataFrame:
    """``partition`` with three columns added: ``valid`` (bool), ``status`` ("valid",
    "invalid" or "unknown") and ``reason``, from the addresses in ``column``.

    A missing value is checked as an empty address.  ``timeout`` and ``nameservers``
    are those of ``tolvane.Checker``.  Called on an empty frame (such as a Dask frame's
    ``_meta``), it checks nothing and gives the result's columns and types.
    """
    addresses = [
        value if isinstance(value, str) else "" if pandas.isna(value) else str(value) for value in partition[column]
    ]
    results = list(_checker(timeout, nameservers).check(addresses))

    def column_of(values: list[Any], dtype: type) -> pandas.Series:
        return pandas.Series(values, index=partition.index, dtype=dtype)

    return partition.assign(
        valid=column_of([result.valid for result in results], bool),
        status=column_of([result.status for result in results], object),
        reason=column_of([result.reason for result in results], object),
    )
