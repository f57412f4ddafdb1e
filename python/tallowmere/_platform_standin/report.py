"""What a search on a fixture era found, measured against the era's
structure: each signal's in-sample and out-of-sample Sharpe ratio and the
planted effect whose daily PnL it follows most closely. The local search
job's summary and the search-quality benchmark read it; the platform's
answers never carry it."""

from __future__ import annotations

import dataclasses
import os
from typing import Any, Iterable, Mapping, Optional, Union

import numpy as np

from . import market as _market
from .fixture import FixtureEra, read_fixture_era
from .judge import Book, EraJudge

TRACKING_CORRELATION = 0.5  # a found signal tracks an effect from this PnL correlation on


@dataclasses.dataclass(frozen=True)
class SignalFigures:
    is_sharpe: float
    os_sharpe: float
    tracks: Optional[str]       # the effect it follows most closely (None: no evaluation)
    correlation: float          # the daily PnL correlation with that effect, over the whole era

    @property
    def tracking(self) -> bool:
        return self.tracks is not None and self.correlation >= TRACKING_CORRELATION


def _daily(book: Book) -> np.ndarray:
    column = "gross_returns"
    return np.concatenate([book.is_series[column][1:], book.os_series[column][1:]])


def _correlation(a: np.ndarray, b: np.ndarray) -> float:
    ok = np.isfinite(a) & np.isfinite(b)
    if ok.sum() < 2 or np.std(a[ok]) == 0.0 or np.std(b[ok]) == 0.0:
        return 0.0
    return float(np.corrcoef(a[ok], b[ok])[0, 1])


class EraReport:
    """Figures of graphs on one era (a fixture directory or a synced data directory)."""

    def __init__(self, era: Union[FixtureEra, str, os.PathLike]) -> None:
        self.era = era if isinstance(era, FixtureEra) else read_fixture_era(era)
        self.judge = EraJudge(self.era)
        names = set(self.era.feature_names)
        self.effects = {e.name: e for e in _market.PLANTED_EFFECTS if set(e.features) <= names}
        self._effect_pnl = {name: _daily(self.judge.book(e.graph)) for name, e in self.effects.items()}

    @property
    def targets(self) -> list[str]:
        """The planted effects a search should find (the era's, when it has their features)."""
        return [name for name, e in self.effects.items() if e.role == "target"]

    def figures(self, graph: Any, metaparameters: Optional[Mapping[str, Any]] = None) -> Optional[SignalFigures]:
        """The graph's figures, or None when the era cannot evaluate it."""
        try:
            book = self.judge.book(graph, metaparameters)
        except Exception:  # noqa: BLE001 - a graph the era refuses has no figures
            return None
        pnl = _daily(book)
        scored = [(_correlation(pnl, effect), name) for name, effect in self._effect_pnl.items()]
        corr, name = max(scored, default=(0.0, None))
        return SignalFigures(book.is_sharpe, book.os_sharpe, name, corr)

    def tracked(self, figures: Iterable[Optional[SignalFigures]]) -> list[str]:
        """The target effects that some of these signals track, in the era's order."""
        hit = {f.tracks for f in figures if f is not None and f.tracking}
        return [name for name in self.targets if name in hit]
