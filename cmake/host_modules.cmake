# Native host modules: operator modules the catalog names that are not
# deliverables, their code in src/host/<dotted path>.cpp, built together as
# tallowmere._host_native; each has python/<dotted path>.py calling
# _install(__name__). One line each, sorted.
host_module(tallowmere._runtime._backtest_core)
host_module(tallowmere.functions.rotations.batch_references._libm)
host_module(tallowmere.functions.rotations.collection.clip)
host_module(tallowmere.functions.rotations.collection.moments)
host_module(tallowmere.functions.rotations.collection.normalize)
host_module(tallowmere.functions.rotations.collection.regression)
host_module(tallowmere.functions.rotations.latitudinal.fill)
host_module(tallowmere.functions.rotations.latitudinal.normalize)
host_module(tallowmere.functions.rotations.latitudinal.quantile)
host_module(tallowmere.functions.rotations.latitudinal.rank)
host_module(tallowmere.functions.rotations.latitudinal.ratio)
host_module(tallowmere.functions.rotations.latitudinal.regression)
host_module(tallowmere.functions.rotations.latitudinal.spread)
host_module(tallowmere.functions.rotations.longitudinal.quantile)
host_module(tallowmere.functions.rotations.numerical.clip)
host_module(tallowmere.functions.rotations.numerical.combine)
host_module(tallowmere.functions.rotations.numerical.utility)
