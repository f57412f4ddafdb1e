"""Client library and local tooling for signal research on era data.

Compose trading signals as expression graphs over market features, evaluate
them on the current era's data, keep a local ledger of every evaluation and
submit the signals that pass. README.md says how to install and run the
example job (tools/run-example); docs/ARCHITECTURE.md describes the layout.
"""

__version__ = "1.0.0"


# The calls that the package's own texts tell a user or an agent to make as
# `tallowmere.<name>(...)`: the AGENTS.md fragment, the HEARTBEAT.md checklist,
# the search's "No active search" and the analytics' missing data directory.
_TOP_LEVEL_CALLS = {
    "list_skills": ("tallowmere.skills", "list_skills"),
    "configure": ("tallowmere.bot_enrolment", "configure"),
    "search": ("tallowmere.quest_blueprints", "search"),
    "search_status": ("tallowmere.quest_blueprints", "status"),
    "get_search_velocity": ("tallowmere.quest_insights", "get_search_velocity"),
    "get_suggestions": ("tallowmere.quest_insights", "get_suggestions"),
}


def __getattr__(name):
    # Looked up at each use: importing one module of the package loads no
    # other, and a host or a test that rebinds the module's call is seen.
    target = _TOP_LEVEL_CALLS.get(name)
    if target is not None:
        import importlib

        return getattr(importlib.import_module(target[0]), target[1])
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
    an entry that simulates when called
    (``tallowmere.rehearse_alpha(graph, signal_pool_id=...)``) and otherwise
    stands for the module. A module without a callable
    ``rehearse_alpha`` is refused (AttributeError, TypeError).
    """
    entry = getattr(module, "rehearse_alpha")
    if not callable(entry):
        raise TypeError(f"{getattr(module, '__name__', module)!r}.rehearse_alpha is not callable")
    return _SimulationEntry(module)
