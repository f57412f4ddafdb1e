"""The text form of a virtualization operator's child rotations.

A transformation expression is one-input operator calls nested around the
placeholder `x`, the virtual instrument, written as the canonical expression
string writes a graph:

    longitudinal_zscore(longitudinal_mean(x, 5), window=20)

Parameters after the nested call are literals, by position in the operator's
schema order or by name: integers, floats, quoted strings (no escapes) and
true/false. `x` alone is the identity: the virtual values are mapped back as
they are. The text is tokenised and parsed here; nothing of it is executed.
"""

from __future__ import annotations

import re

__all__ = ["parse_transformation_expression", "MAX_EXPRESSION_LENGTH"]

MAX_EXPRESSION_LENGTH = 4096

_TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<number>[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?)
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<string>'[^']*'|"[^"]*")
  | (?P<punct>[(),=])
""", re.VERBOSE)

_BOOLS = {"true": True, "True": True, "false": False, "False": False}


def _tokens(text):
    pos = 0
    out = []
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if m is None:
            raise ValueError(f"unexpected character {text[pos]!r} at offset {pos}")
        kind = m.lastgroup
        if kind != "space":
            out.append((kind, m.group(), pos))
        pos = m.end()
    out.append(("end", "", pos))
    return out


def _literal(kind, text, pos):
    if kind == "number":
        if re.fullmatch(r"[-+]?\d+", text):
            return int(text)
        return float(text)
    if kind == "string":
        return text[1:-1]
    if kind == "name" and text in _BOOLS:
        return _BOOLS[text]
    raise ValueError(f"expected a literal at offset {pos}, got {text!r}")


def parse_transformation_expression(text):
    """[(operator name, positional literals, keyword literals)], innermost
    call first; an empty list for the bare placeholder. ValueError says what
    is wrong and where."""
    if not isinstance(text, str):
        raise ValueError(f"must be a string; got {type(text).__name__}")
    if len(text) > MAX_EXPRESSION_LENGTH:
        raise ValueError(f"is longer than {MAX_EXPRESSION_LENGTH} characters")
    toks = _tokens(text)
    i = 0

    def expect(kind, value=None):
        nonlocal i
        k, v, p = toks[i]
        if k != kind or (value is not None and v != value):
            want = value if value is not None else kind
            raise ValueError(f"expected {want!r} at offset {p}, got {v or 'the end'!r}")
        i += 1
        return v

    # Outermost call first down to the placeholder, without recursion, so a
    # deeply nested text cannot exhaust the stack.
    names = []
    while True:
        k, v, p = toks[i]
        if k != "name":
            raise ValueError(f"expected an operator name or 'x' at offset {p}, got {v or 'the end'!r}")
        i += 1
        if toks[i][1] != "(":
            if v != "x":
                raise ValueError(f"the innermost argument must be the placeholder 'x', got {v!r} at offset {p}")
            break
        i += 1
        names.append(v)
    calls = []
    for name in reversed(names):
        args, kwargs = [], {}
        while toks[i][1] == ",":
            i += 1
            k, v, p = toks[i]
            if k == "name" and toks[i + 1][1] == "=":
                i += 2
                lk, lv, lp = toks[i]
                if v in kwargs:
                    raise ValueError(f"parameter {v!r} of {name} is given twice")
                kwargs[v] = _literal(lk, lv, lp)
            else:
                if kwargs:
                    raise ValueError(f"positional parameter after a named one at offset {p}")
                args.append(_literal(k, v, p))
            i += 1
        expect("punct", ")")
        calls.append((name, args, kwargs))
    expect("end")
    return calls
