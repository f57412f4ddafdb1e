"""Engine types shared by the evaluator, graph validation and batch orchestration."""

from __future__ import annotations

import dataclasses
import enum
from typing import Any, Mapping, Optional


class ExpressionType(enum.Enum):
    """The kind a graph is validated and evaluated as."""

    SIGNAL = "signal"
    STRATEGY = "strategy"
    FEATURE = "feature"
    FACTOR = "factor"


class ExpressionTypeError(ValueError):
    """A graph breaks a rule of its expression type."""


class EvaluationError(Exception):
    """An expression graph could not be evaluated with the given inputs.

    Deliberately not a ValueError: a malformed node must surface, never be
    skipped by code that tolerates value errors while reading literals.
    Instances accept extra attributes (``filter_diagnostics``).
    """


class EvaluationShapeError(EvaluationError):
    """A feature matrix, precomputed row or operator output has the wrong shape or dtype."""


class FunctionExecutionError(EvaluationError):
    """An operator could not be bound, created or called."""


class FiltrationResolutionError(EvaluationError):
    """A filtration node could not be resolved over the useful signals."""

    filter_diagnostics: Optional[Mapping[str, Any]] = None


class FeatureIntegrityError(Exception):
    """A data file's SHA-256 digest differs from the one the manifest records."""

    def __init__(self, name: Any, expected: Any, actual: Any) -> None:
        self.name = name
        self.expected = expected
        self.actual = actual
        super().__init__(
            f"Integrity check failed for {name!s}: manifest digest {expected!s}, "
            f"file digest {actual!s}"
        )

    def __reduce__(self):
        return (type(self), (self.name, self.expected, self.actual))


@dataclasses.dataclass
class SignalStats:
    """Metadata of one useful signal, as filtrations read it.

    Every field is optional so that ``SignalStats()`` stands in for missing
    metadata; fields without a dedicated slot travel in ``extra``.
    """

    sharpe: Optional[float] = None
    returns: Optional[float] = None
    turnover: Optional[float] = None
    drawdown: Optional[float] = None
    delta_exposure: Optional[float] = None
    max_weight: Optional[float] = None
    correlation: Optional[float] = None
    created_at: Optional[float] = None
    extra: dict = dataclasses.field(default_factory=dict)

    def get(self, name: str, default: Any = None) -> Any:
        if name != "extra" and name in self.__dataclass_fields__:
            value = getattr(self, name)
            return default if value is None else value
        return self.extra.get(name, default)

    def to_dict(self) -> dict:
        out = {f.name: getattr(self, f.name) for f in dataclasses.fields(self) if f.name != "extra"}
        out.update(self.extra)
        return out


@dataclasses.dataclass
class UsefulSignal:
    """One useful signal of the pool: its weight rows, its P&L rows and its metadata."""

    weights: Any = None
    pnl: Any = None
    metadata: Any = None


@dataclasses.dataclass
class TransformStage:
    """One weight-transform stage of a pipeline; metaparameters pick one of its options."""

    name: str
    options: Any = dataclasses.field(default_factory=list)
    default: Any = None
    option_configs: Any = None
    per_pool_default: Any = None


@dataclasses.dataclass
class EvaluationResult:
    """What batch orchestration returns for flat metaparameters."""

    weights: Any
    function_states: dict = dataclasses.field(default_factory=dict)


class Manifest:
    """The era's data manifest as far as the engine reads it: digests by relative path."""

    def __init__(self, files: Optional[Mapping[str, Any]] = None, era_id: Any = None,
                 version: Any = None) -> None:
        self.files = dict(files or {})
        self.era_id = era_id
        self.version = version

    def get_checksum(self, path: str) -> Optional[str]:
        entry = self.files.get(path)
        if entry is None:
            return None
        if isinstance(entry, Mapping):
            return entry.get("sha256")
        return str(entry)
