"""The collection rotation factory (host module stand-in).

The ratio and spread modules make most of their operator classes here while
they load, one call per operator, and bind each result under its class name.
"""

from __future__ import annotations

__all__ = ["make_collection_rotation"]


def make_collection_rotation(base, module_name, class_name, rotation_name, arity, compute_fn, which,
                             batch_reference_fn):
    """A rotation class on `base` named `class_name` in `module_name`.

    Its `compute(args, nan_masks, combined_nan_mask, output_buf, N)` returns
    `compute_fn(args, output_buf, which, N)`; the masks are not passed on.
    Its `batch_reference(*matrices)` is `batch_reference_fn(self, *matrices)`.
    The constructor is the base's; the class adds no parameter and no state.
    """

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        return compute_fn(args, output_buf, which, N)

    def batch_reference(self, *matrices):
        return batch_reference_fn(self, *matrices)

    for fn, name in ((compute, "compute"), (batch_reference, "batch_reference")):
        fn.__qualname__ = f"{class_name}.{name}"
        fn.__module__ = module_name

    namespace = {
        "__module__": module_name,
        "__qualname__": class_name,
        "__doc__": f"Collection rotation {rotation_name!r}.",
        "_name": rotation_name,
        "arity": arity,
        "compute": compute,
        "batch_reference": batch_reference,
    }
    return type(class_name, (base,), namespace)
