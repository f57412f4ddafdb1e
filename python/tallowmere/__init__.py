"""Client library and local tooling for signal research on era data.

Compose trading signals as expression graphs over market features, evaluate
them on the current era's data, keep a local ledger of every evaluation and
submit the signals that pass. README.md says how to install and run the
example job (tools/run-example); docs/ARCHITECTURE.md describes the layout.
"""

__version__ = "1.0.0"


def __getattr__(name):
    # The agents' workspace text that onboarding writes names
    # `tallowmere.list_skills()`. Looked up on first use: importing one
    # module of the package loads no other.
    if name == "list_skills":
        from tallowmere.skills import list_skills

        return list_skills
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class _SimulationEntry:
    """``tallowmere.rehearse_alpha`` once onboarding has bootstrapped the runtime.

    Calling it simulates (the module's ``rehearse_alpha``, looked up at each
    call); every other attribute is the simulation module's, read and written
    through, so ``import tallowmere.rehearse_alpha as ra`` after onboarding
    still gives ``ra.rehearse_alpha``, ``ra.simulate_strategy`` and the rest.
    """

    __slots__ = ("_module",)

    def __init__(self, module):
        object.__setattr__(self, "_module", module)

    def __call__(self, *args, **kwargs):
        return self._module.rehearse_alpha(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._module, name)

    def __setattr__(self, name, value):
        setattr(self._module, name, value)

    def __delattr__(self, name):
        delattr(self._module, name)

    def __dir__(self):
        return dir(self._module)

    @property
    def __signature__(self):
        import inspect

        return inspect.signature(self._module.rehearse_alpha)

    def __repr__(self):
        return f"<simulation entry of {self._module!r}>"


def _rehearse_alpha_export(module):
    """The package's top-level simulation entry for the simulation module.

    Importing ``tallowmere.rehearse_alpha`` binds the package attribute of
    that name to the module; onboarding binds it back to what this returns:
    an entry that simulates when called (``tallowmere.rehearse_alpha(graph)``)
    and otherwise stands for the module. A module without a callable
    ``rehearse_alpha`` is refused (AttributeError, TypeError).
    """
    entry = getattr(module, "rehearse_alpha")
    if not callable(entry):
        raise TypeError(f"{getattr(module, '__name__', module)!r}.rehearse_alpha is not callable")
    return _SimulationEntry(module)
