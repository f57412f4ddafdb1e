"""Names of the profit-and-loss engines this client knows."""

from __future__ import annotations

# Engine name -> short description. Era configurations may only allow
# engines listed here.
PNL_ENGINE_REGISTRY = {
    "close_to_close": "P&L of holding each weight from one bar's close to the next",
    "vwap": "P&L against the bar's volume-weighted average price",
    "open_to_open": "P&L of holding each weight from one bar's open to the next",
}
