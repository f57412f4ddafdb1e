"""Engine types shared by the evaluator, graph validation and batch orchestration."""

from __future__ import annotations


class EvaluationError(Exception):
    """An expression graph could not be evaluated."""
