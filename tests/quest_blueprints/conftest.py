"""Fixtures shared by the search module's tests."""

from __future__ import annotations

import pytest


@pytest.fixture()
def qb():
    """The search module."""
    import tallowmere.quest_blueprints as qb

    return qb
