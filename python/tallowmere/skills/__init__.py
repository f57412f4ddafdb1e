"""The agent's skill listing: skill bundles shipped inside the package.

A bundle is a directory below this package holding a ``SKILL.md`` that tells
an agent how to use one part of the client (onboarding, search, analytics).
`list_skills()` returns the paths of those files so an agent host can load
them; nothing is read or written here.
"""

from __future__ import annotations

import pathlib

_BUNDLE_ROOT = pathlib.Path(__file__).resolve().parent


def list_skills() -> list[str]:
    """Paths of the bundled SKILL.md files, sorted by bundle name."""
    return [str(p) for p in sorted(_BUNDLE_ROOT.glob("*/SKILL.md"))]
