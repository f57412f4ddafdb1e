"""The profit-and-loss engines this client knows, by registered name."""

from __future__ import annotations

import dataclasses


@dataclasses.dataclass(frozen=True)
class PnlEngine:
    """A registered P&L engine: its name and how it prices a weight."""

    name: str
    description: str


# One shared object per engine. Era configurations may only allow engines
# registered here.
PNL_ENGINE_REGISTRY = {
    engine.name: engine
    for engine in (
        PnlEngine("close_to_close", "holds each weight from one bar's close to the next"),
        PnlEngine("open_to_open", "holds each weight from one bar's open to the next"),
        PnlEngine("vwap", "trades each weight at the bar's volume-weighted average price"),
    )
}
