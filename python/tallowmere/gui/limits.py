"""Size limits on what the GUI sends to the local server."""

from __future__ import annotations

import json
from typing import Any

# An expression graph of a few thousand nodes is a few hundred KiB of JSON.
MAX_GUI_EXPRESSION_GRAPH_BYTES = 256 * 1024


def json_size(value: Any) -> int:
    """Bytes of the compact UTF-8 JSON text of `value`."""
    return len(json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=True).encode("utf-8"))


def validate_json_size(value: Any, *, max_bytes: int, field_name: str) -> int:
    """Raise ValueError when the JSON form of `value` is larger than `max_bytes`; else return its size."""
    try:
        size = json_size(value)
    except (TypeError, ValueError, RecursionError) as exc:
        raise ValueError(f"{field_name} is not JSON: {exc}") from None
    if size > max_bytes:
        raise ValueError(f"{field_name} is too large: {size} bytes of JSON, the limit is {max_bytes}")
    return size
