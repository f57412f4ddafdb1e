"""Client library and local tooling for signal research on era data."""

__version__ = "0.1.0"
