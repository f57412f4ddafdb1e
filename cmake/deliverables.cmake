# One line per deliverable. Kept sorted; merged as a union.
tallowmere_module(tallowmere.functions._base_callouts)
tallowmere_module(tallowmere.functions._pivot_faults)
tallowmere_module(tallowmere.functions._specimen_contracts)
tallowmere_module(tallowmere.functions.rotations._boilerplate)
tallowmere_module(tallowmere.cycle_charter)
tallowmere_module(tallowmere.simulator_engine.formula_runner)
tallowmere_module(tallowmere.simulator_engine.lot_conductor)
