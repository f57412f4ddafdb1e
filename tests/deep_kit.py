"""Values nested deeper than the interpreter can print (repr and str hit the
recursion limit): refusals must still name them."""

from __future__ import annotations


def nested(kind=list, depth=100_000):
    """A list (each holding the next) or dict (each under "a") `depth` levels down."""
    root = node = kind()
    for _ in range(depth):
        child = kind()
        if kind is list:
            node.append(child)
        else:
            node["a"] = child
        node = child
    return root
