"""Client library and local tooling for signal research on era data.

Compose trading signals as expression graphs over market features, evaluate
them on the current era's data, keep a local ledger of every evaluation and
submit the signals that pass. README.md says how to install and run the
example job (tools/run-example); docs/ARCHITECTURE.md describes the layout.
"""

__version__ = "1.0.0"


def _rehearse_alpha_export(module):
    """The package's top-level simulation entry for the simulation module.

    Importing ``tallowmere.rehearse_alpha`` binds the package attribute of
    that name to the module; onboarding binds it back to what this returns,
    the module's ``rehearse_alpha`` function, so ``tallowmere.rehearse_alpha(graph)``
    simulates. A module without that function is refused (AttributeError).
    """
    entry = getattr(module, "rehearse_alpha")
    if not callable(entry):
        raise TypeError(f"{getattr(module, '__name__', module)!r}.rehearse_alpha is not callable")
    return entry
