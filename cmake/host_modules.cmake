# Native host modules: operator modules the catalog names that are not
# deliverables, built from src/host/<dotted path>.cpp. One line each, sorted.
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
