// The search module's areas, registered in this order at load.
#pragma once

#include <pybind11/pybind11.h>

namespace tmn::blueprints {

// Set-up, records, errors, vocabulary contract, payload rows, sandbox, guards,
// era settings and metrics.
void init_foundations(pybind11::module_& m);
// SearchContext: what a template receives; evaluation and recording.
void init_context(pybind11::module_& m);
// From `begin` on, the calling thread does not wait for the rows of its
// rejected graphs (the ledger's writer thread writes them); `end` waits for
// its last one and raises that row's error, if any.
void begin_deferred_records();
void end_deferred_records();
// Whether the calling thread's last SearchContext.evaluate recorded its
// graph before it failed (a pass whose queueing failed): the caller then
// writes no second row for it. `forget` clears it before a call.
void forget_recorded_graph();
bool evaluation_recorded_graph();
// Whether `error` is the per-era runtime refusing to evaluate because the
// synced data has moved to another era (tallowmere.errors.RuntimeEraChangedError):
// the search cannot go on with that runtime.
bool runtime_era_left(pybind11::handle error);
// Set by the exit-time stop: from then on a template's thread that asks for
// another evaluation is parked (see SearchContext.evaluate).
void mark_exit_stop();
// Waits, without the interpreter lock, up to `seconds` for the evaluations
// under way when the exit-time stop ran to end (the next one parks).
void await_evaluations_at_exit(double seconds);
// The search handle: state, per-era set-up, failures, receipts, submission queue.
void init_handle(pybind11::module_& m);
// Submission, polling, the search threads and the entry points.
void init_running(pybind11::module_& m);
// The built-in random-weighted template and its analyser.
void init_random_weighted(pybind11::module_& m);

}  // namespace tmn::blueprints
