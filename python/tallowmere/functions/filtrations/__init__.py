"""Filtrations: filter trees that select the useful signals of a pool."""

from tallowmere.functions.filtrations._instance import FiltrationInstance

__all__ = ["FiltrationInstance"]
