"""Combining a signal graph with the era's weight-transform pipeline.

Each stage of the pipeline wraps the graph built so far in one rotation node
whose operator is the stage's chosen option: the metaparameters name the
option per stage (``{stage name: option}``); without one the stage's default
applies. An option of ``None`` or ``"none"`` leaves the stage out.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from tallowmere.simulator_engine._types import EvaluationError

# The feature leaf through which already computed raw weights enter a
# transform-only graph.
TRANSFORM_INPUT_FEATURE = "__transform_input_weights__"

_SKIP_OPTIONS = (None, "none")


def _mapping(value: Any) -> bool:
    """isinstance(value, Mapping), a plain dict without the abstract class's check."""
    return type(value) is dict or isinstance(value, Mapping)


def _stage_attr(stage: Any, name: str, default: Any = None) -> Any:
    if _mapping(stage):
        return stage.get(name, default)
    return getattr(stage, name, default)


def _chosen_option(stage: Any, metaparameters: Any) -> Any:
    name = _stage_attr(stage, "name")
    if _mapping(metaparameters) and name in metaparameters:
        return metaparameters[name]
    return _stage_attr(stage, "default")


def combine_signal_and_transforms(graph, transform_pipeline, metaparameters, registry, context):
    """Return the root node of ``graph`` wrapped by the pipeline's stages, in order.

    ``graph`` itself is not modified (the evaluator hands over a private copy,
    whose nodes, with their state identities, become the inner part of the
    result).
    """
    if not _mapping(graph):
        raise EvaluationError(f"Cannot combine transforms with a graph of type {type(graph).__name__}")
    node: Any = graph
    for stage in transform_pipeline or ():
        # Anything else reads as a stage without a default, which is left
        # out: the weights came back untransformed with no word of it.
        if not _mapping(stage) and not hasattr(stage, "name"):
            raise EvaluationError(f"Transform stage must be a mapping or a TransformStage; got {type(stage).__name__}")
        option = _chosen_option(stage, metaparameters)
        if option in _SKIP_OPTIONS:
            continue
        if not isinstance(option, str):
            raise EvaluationError(
                f"Transform stage '{_stage_attr(stage, 'name')}' option must be a string; got {option!r}"
            )
        options = _stage_attr(stage, "options") or ()
        if options and option not in options:
            raise EvaluationError(
                f"Transform stage '{_stage_attr(stage, 'name')}' has no option '{option}'; "
                f"options: {sorted(map(str, options))}"
            )
        if registry is not None and hasattr(registry, "has") and not registry.has(option):
            raise EvaluationError(
                f"Transform stage '{_stage_attr(stage, 'name')}' option '{option}' is not a known operator"
            )
        node = {"type": "rotation", "node": option, "children": [node]}
    return node
