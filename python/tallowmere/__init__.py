"""Client library and local tooling for signal research on era data.

Compose trading signals as expression graphs over market features, evaluate
them on the current era's data, keep a local ledger of every evaluation and
submit the signals that pass. README.md says how to install and run the
example job (tools/run-example); docs/ARCHITECTURE.md describes the layout.
"""

__version__ = "1.0.0"
