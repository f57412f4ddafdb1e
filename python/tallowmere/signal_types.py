"""Result records of the signal service client (`tallowmere.submit`).

The client builds them by keyword and never raises for HTTP or transport
failures: `status_code` 0 marks a transport failure, any other value is the
HTTP status; `error` holds the failure text (None on success); `body` holds
the service's answer, or, for an answer whose body was unusable, a mapping
with "error", "raw_body_preview" and "status_code".
"""

from __future__ import annotations

import dataclasses
from typing import Any, Optional

__all__ = ["BatchSubmitItemResult", "BatchSubmitResult", "StatusResult", "SubmitResult"]


@dataclasses.dataclass
class SubmitResult:
    """Outcome of one signal submission."""

    status_code: int
    body: Optional[dict] = None
    submission_id: Any = None
    pool_id: Any = None
    signal_pool_id: Any = None
    strategy_pool_id: Any = None
    error: Any = None


@dataclasses.dataclass
class BatchSubmitItemResult:
    """Outcome of one item of a batch, as the service reported it."""

    index: Any = None
    status_code: Any = None
    body: Optional[dict] = None
    submission_id: Any = None
    pool_id: Any = None
    signal_pool_id: Any = None
    strategy_pool_id: Any = None
    error: Any = None


@dataclasses.dataclass
class BatchSubmitResult:
    """Outcome of a batch submission: the totals and the per-item results."""

    status_code: int
    body: Optional[dict] = None
    accepted: int = 0
    failed: int = 0
    results: list = dataclasses.field(default_factory=list)
    error: Any = None


@dataclasses.dataclass
class StatusResult:
    """One status query. Failure results carry only the first seven fields;
    the status details default to None."""

    status_code: int
    body: Optional[dict] = None
    status: Any = None
    pool_id: Any = None
    signal_pool_id: Any = None
    strategy_pool_id: Any = None
    error: Any = None
    is_stats: Any = None
    payment: Any = None
    rejection_reason: Any = None
    is_correlation: Any = None
    is_pnl_mi: Any = None
    agent_is_pnl_mi: Any = None
    is_weights_mi: Any = None
    failure_reason: Any = None
    failure_detail: Any = None
