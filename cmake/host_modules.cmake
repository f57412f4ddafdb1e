# Native host modules: operator modules the catalog names that are not
# deliverables, built from src/host/<dotted path>.cpp. One line each, sorted.
host_module(tallowmere._runtime._backtest_core)
