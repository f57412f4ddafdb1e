# Native host modules: operator modules the catalog names that are not
# deliverables, built from src/host/<dotted path>.cpp. One line each, sorted.
host_module(tallowmere.functions.rotations.longitudinal.quantile)
host_module(tallowmere.functions.rotations.numerical.clip)
host_module(tallowmere.functions.rotations.numerical.combine)
host_module(tallowmere.functions.rotations.numerical.utility)
