// The pipeline that a SimulationHandle's thread runs: start and shared data
// sync, vault/vocabulary/store/reconstruction, graph validation with
// metaparameter, universe and pool resolution, the timed evaluation and the
// backtest, the pool's bounds and correlation, the MI check, the verdict, the
// era check and the result with its deferred ledger record.
//
// Every collaborator is read from the module at the moment of use; every
// error leaves this body unchanged for the handle's handlers.
#include "common.hpp"

#include <array>
#include <cmath>

namespace tmn::sim {

namespace {

// The values one run carries from stage to stage.
struct Run {
    // The handle whose run this is: the stages read the graph, ids and switches from it and write
    // status, era id and result back to it.
    py::object self;
    py::object wallet_secret;
    py::object era_id;
    // Null until stage_select fills it, so the start and initialize stages must not read it.
    py::object cc;  // the run's copy of the era configuration
    py::object transform_pipeline;
    // None when a pipeline stage asks for per-pool defaults; stage_evaluate then puts the selected
    // pool's own values in its place.
    py::object resolved_metaparams;
    py::object by_pool;
    py::object pool_cfg, pool_name, signal_pool_id;
    py::object selected_meta;
    py::object eval_elapsed;
    // A slow evaluation does not stop the run. It fails the pool, and in stage_result it keeps a
    // later correlation or MI failure from replacing the reason.
    bool too_slow = false;
    py::object bt_result;
    py::object useful_sigs;
    // PnL by found signal id; stays empty when correlation is switched off or the pool lists no
    // ids.
    py::dict loaded_pnl;
    bool structural_failed = false;
    bool pool_passed = true;
    bool multiple_pools = false;
    py::object correlation = py::none();
    bool correlation_failed = false;
    // None means that the check was not run or gave no value, which is different from a score of
    // 0.0.
    py::object mi_score = py::none();
    // Three states: None for a check that was not run, otherwise the verdict. stage_result counts
    // only Python's False as a failure.
    py::object mi_passed = py::none();
};

void status_update(Run& r, const char* phase, double progress, py::object message) {
    r.self.attr("_update_status")(phase, progress, message);
}
// The return value is dropped, so a cancel can end the run here only through an exception thrown
// by the handle's method.
void check_run_cancelled(Run& r) { r.self.attr("_check_cancelled")(); }

// Any other type follows the signal branches of the later stages.
bool strategy(Run& r) { return str_eq(r.self.attr("_expression_type"), "STRATEGY"); }

// The text form of an id in messages: a text as it is, else str().
py::str joined_ids(py::handle ids) {
    // Python's join accepts texts only, so each id is converted first: the ids 7 and "a" give "7,
    // a".
    py::list texts;
    for (py::handle i : ids) texts.append(str_of(i));
    return py::str(", ").attr("join")(texts);
}

// ----------------------------------------------------------- start and sync

void shared_data_sync(Run& r) {
    // One run at a time does the sync: the one that finds the flag clear claims it, and the others
    // wait on the event and share its outcome.
    bool do_sync = false;
    {
        // The lock covers just the claim and is released before the request. Held through the
        // sync, it would block other runs at this line, where the timed wait below could not help
        // them.
        LockHold hold(mattr("_sync_lock"));
        if (!truthy(mattr("_sync_in_progress"))) {
            mset("_sync_in_progress", py::bool_(true));
            // Clears the error of an earlier sync, which a waiting run would otherwise raise as if
            // it belonged to this one.
            mset("_sync_exception_cache", py::none());
            // Must happen before the lock is released. A run that sees the flag set goes straight
            // to the wait, and an event still set from the last sync would let it through before
            // the new data is there.
            mattr("_sync_event").attr("clear")();
            do_sync = true;
        }
    }
    if (do_sync) {
        py::object result;
        try {
            result = call_parked(mattr("_sync_manager").attr("request_for_sync"));
        } catch (py::error_already_set& e) {
            // Restore the shared state on every exit: an interrupt here would
            // otherwise leave the sync "in progress" for the process's life.
            py::object error = ordinary(e) ? borrow(e.value())
                                           : mattr("SyncError")("Simulation data sync was interrupted before it "
                                                                "completed");
            // Waiting runs get the stored error: an ordinary one as it is, any other kind as a
            // SyncError, so this thread's interrupt is not raised in theirs. This thread rethrows
            // the original.
            LockHold hold(mattr("_sync_lock"));
            mset("_sync_exception_cache", error);
            mset("_sync_in_progress", py::bool_(false));
            // Set after the error is stored, so a run that wakes finds the outcome in place.
            mattr("_sync_event").attr("set")();
            throw;
        }
        LockHold hold(mattr("_sync_lock"));
        mset("_sync_result_cache", result);
        mset("_sync_exception_cache", py::none());
        // With the flag down again, the next run to arrive starts a new sync of its own; the
        // cached result does not spare it the request.
        mset("_sync_in_progress", py::bool_(false));
        mattr("_sync_event").attr("set")();
        return;
    }
    // Only runs that did not claim the sync get here. A false return means that 30 seconds went by
    // without a set; this run gives up, while the sync in the other thread carries on.
    if (!truthy(call_parked(mattr("_sync_event").attr("wait"), py::make_tuple(30))))
        fail(mattr("SyncError"), py::str("Timed out waiting for simulation data sync to complete"));
    LockHold hold(mattr("_sync_lock"));
    // The error that stopped the syncing run is raised here too, so runs that shared a sync fail
    // alike.
    py::object cached = mattr("_sync_exception_cache");
    if (!cached.is_none()) raise_instance(cached);
}

py::object progress_counter(py::handle manager, const char* name) {
    // A missing counter, or one that is not an int or a float, counts as 0, so the comparison and
    // the division in stage_start do not meet None or a text.
    py::object v = attr_or(manager, name, py::int_(0));
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) return py::int_(0);
    return v;
}

// `acquired` is set as soon as the manager has been acquired. If a later step throws, the caller
// still sees true and knows that there is a hold to give back.
void stage_start(Run& r, bool& acquired) {
    py::object self = r.self;
    py::object charter = mattr("_cycle_charter");
    // The era as the charter has it at the start, or 0 without a charter. stage_result compares it
    // with the current era before it stores anything.
    self.attr("_config_era_id") = charter.is_none() ? py::object(py::int_(0)) : charter.attr("get")("era_id", 0);
    py::object graph = self.attr("_graph");
    if (!is_dict(graph)) raise(PyExc_ValueError, "graph must be a non-null dict");
    py::object etype = self.attr("_expression_type");
    // The two kinds exclude each other: a signal graph must have no filtration node and a strategy
    // graph at least one. A type that is neither skips both tests.
    if (str_eq(etype, "SIGNAL")) {
        if (truthy(mattr("_has_filtration_node")(graph)))
            raise(PyExc_ValueError,
                  "rehearse_alpha only accepts signal graphs (rotation/feature nodes only). Strategy simulation is "
                  "deferred in the v1 public SDK.");
    } else if (str_eq(etype, "STRATEGY")) {
        if (!truthy(mattr("_has_filtration_node")(graph)))
            raise(PyExc_ValueError,
                  "Strategy graph must contain at least one filtration node. Use rehearse_alpha() for signal graphs.");
    }
    check_run_cancelled(r);
    if (mattr("_auth").is_none() || mattr("_sync_manager").is_none())
        raise(PyExc_RuntimeError, "Pipeline dependencies not initialized. Call register() or login() first.");
    r.wallet_secret = call_parked(mattr("_auth").attr("get_wallet_secret"));
    status_update(r, "syncing", 0.0, py::str("Syncing data from server..."));
    check_run_cancelled(r);
    // The local reference makes sure that the object stored on the handle is the one that was
    // acquired, even if the module's manager is replaced during the call.
    py::object held = mattr("_sync_manager");
    call_parked(held.attr("acquire"));
    self.attr("_held_sync_manager") = held;  // what a dropped handle gives back
    {
        // The block frees the handle's lock before the gate wait below, which would otherwise keep
        // it from other threads for up to five seconds.
        LockHold hold(self.attr("_lock"));
        self.attr("_pipeline_acquired") = true;
    }
    acquired = true;
    self.attr("_acquired") = true;
    self.attr("_acquire_done").attr("set")();
    // Waits for the gate for at most five seconds. The result is ignored, so the run goes on
    // whether the gate opened or the time ran out.
    call_parked(self.attr("_post_acquire_gate").attr("wait"), py::make_tuple(5));

    py::object manager = mattr("_sync_manager");
    py::object downloaded = progress_counter(manager, "bytes_downloaded");
    py::object total = progress_counter(manager, "total_bytes");
    // Guards the division: 50 of 200 bytes reports 0.25, while a total of 0 sends the plain
    // message with progress 0.0.
    if (compare(total, py::int_(0), Py_GT)) {
        py::object progress = steal(PyNumber_TrueDivide(downloaded.ptr(), total.ptr()));
        self.attr("_update_status")("syncing", progress,
                                    cat({"Syncing data... ", downloaded, "/", total, " bytes downloaded"}));
    } else {
        status_update(r, "syncing", 0.0, py::str("Syncing data from server..."));
    }
    check_run_cancelled(r);
    shared_data_sync(r);
    // Must follow the sync, since it is the era of the synced data. The vault, the vocabulary load
    // and the era configuration are keyed on it, while `_config_era_id` keeps the charter's value
    // from the start.
    r.era_id = mattr("_derive_synced_era_id")(mattr("_sync_manager"));
    LockHold hold(self.attr("_lock"));
    self.attr("_status").attr("era_id") = r.era_id;
}

// ----------------------------------------------------------- vault and vocabulary

constexpr std::array<const char*, 6> kVocabularySections{
    {"era_id", "rotations", "filtrations", "reductions", "features", "metadata"}};

void check_vocabulary_sections(py::object vocab) {
    py::set required;
    for (const char* k : kVocabularySections) required.add(py::str(k));
    py::object present = builtins().attr("set")(vocab.attr("keys")());
    // Required minus present, so extra sections are allowed. A vocabulary that lacks just
    // "features" fails with that name, and one that also has "aggregations" passes.
    py::object missing = steal(PyNumber_Subtract(required.ptr(), present.ptr()));
    if (py::len(missing) == 0) return;
    fail(PyExc_ValueError, cat({"Vocabulary missing required keys: ", repr_of(missing), ". Present keys: ",
                                list_repr(vocab.attr("keys")())}));
}

void stage_initialize(Run& r) {
    status_update(r, "initializing", 0.0, cat({"Initializing vault and loading vocabulary for era ", r.era_id, "..."}));
    check_run_cancelled(r);
    if (mattr("_vault").is_none())
        raise(PyExc_RuntimeError,
              "Vault runtime is required for simulation. Call register()/login() so the synced vault runtime is "
              "initialized.");
    py::object manager = mattr("_sync_manager");
    py::object data_dir = py::none();
    if (!manager.is_none()) {
        // Tries `_data_dir`, then `data_dir`, then the module's `_signal_dir`. Truth is tested
        // rather than None, so an empty path falls through as well.
        data_dir = attr_or_none(manager, "_data_dir");
        if (!truthy(data_dir)) data_dir = attr_or_none(manager, "data_dir");
    }
    if (!truthy(data_dir)) data_dir = mattr("_signal_dir");
    // One blob serves the whole stage: with the wallet secret and era id it seeds the vault here
    // and the reconstruction at the end, so the two cannot be given different ones.
    py::object blob = mattr("_load_runtime_shuffle_blob")(data_dir);

    py::object backtester = mattr("_backtester");
    // The backtester's own initializer is preferred, and the module's vault is used when there is
    // none to call. A missing backtester is tolerated at this point and refused before the
    // reconstruction step.
    py::object init_runtime_vault = backtester.is_none() ? py::object(py::none())
                                                         : attr_or_none(backtester, "initialize_era_vault");
    if (PyCallable_Check(init_runtime_vault.ptr())) {
        call_parked(init_runtime_vault, py::tuple(), seed_keywords(blob, r.wallet_secret, r.era_id));
    } else {
        py::object vault = mattr("_vault");
        py::object initialize = attr_or_none(vault, "initialize");
        if (PyCallable_Check(initialize.ptr())) {
            try {
                call_parked(initialize, py::make_tuple(blob, r.wallet_secret, r.era_id));
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                // A vault set up earlier in the process is no error, and it is recognized by this
                // text alone. If the vault's wording changes, a repeated initialize will end the
                // run.
                if (!contains(error_text(e.value()), py::str("vault already initialized"))) throw;
            }
        }
        // Runs after a fresh initialize, after one refused as a repeat, and when the vault has no
        // initialize at all.
        call_parked(vault.attr("init_if_needed"), py::make_tuple(r.era_id));
    }

    py::object loader = mattr("_load_vocabulary");
    // Without a loader the vocabulary already in the module is used, and it still has to pass the
    // checks below.
    if (!loader.is_none()) {
        py::object loaded = call_parked(loader, py::make_tuple(r.era_id));
        if (loaded.is_none() || !is_dict(loaded) || py::len(loaded) == 0)
            raise(PyExc_ValueError, "load_vocabulary returned empty or invalid vocabulary");
        check_vocabulary_sections(loaded);
        // The raw dict is kept beside the registry because bootstrap_dag_inspector takes its
        // feature and aggregation names from it.
        mset("_vocabulary_raw", loaded);
        // A registry already in the module is kept, so the alias check and the build are done only
        // when there is none yet.
        if (!truthy(mattr("_is_operator_vault_registry")(mattr("_vocabulary")))) {
            if (!truthy(mattr("_load_embedded_operator_aliases")()))
                raise(PyExc_ValueError,
                      "SDK function mapping is unavailable. The bundled tallowmere._operator_aliases extension is "
                      "required for runtime simulation.");
            mset("_vocabulary", mattr("_build_obfuscated_store")(loaded));
        }
    }
    py::object vocab = mattr("_vocabulary");
    if (vocab.is_none())
        raise(PyExc_RuntimeError,
              "Vocabulary is required for simulation. Call init_rehearse_alpha(..., load_vocabulary=...) or "
              "initialize the runtime vocabulary.");
    // A filled dict never gets past this point. Missing sections are named first, and a complete
    // one is refused for its type.
    if (is_dict(vocab) && py::len(vocab) > 0) {
        check_vocabulary_sections(vocab);
        raise(PyExc_TypeError,
              "Raw vocabulary dict is not accepted at runtime. Runtime simulation requires a OperatorVault registry.");
    }
    if (mattr("_backtester").is_none())
        raise(PyExc_RuntimeError,
              "Backtester runtime is required for simulation. Call register()/login() so the synced backtester "
              "runtime is initialized.");
    call_parked(mattr("_backtester").attr("init_reconstruction"), py::tuple(),
                seed_keywords(blob, r.wallet_secret, r.era_id));
}

// ----------------------------------------------------------- validation and selection

constexpr const char* kNoInspector =
    "DagInspector runtime is required for simulation. Initialize the synced graph validation runtime before "
    "calling rehearse_alpha().";

// Builds the graph validator from the registry, the raw section names and the era's limits.
// Ordinary errors are logged and turned into one RuntimeError; other kinds, such as an interrupt,
// pass through unchanged.
void bootstrap_dag_inspector(Run& r) {
    try {
        auto [inspector_cls, config_cls] = unpack2(mattr("_import_dag_inspector_runtime")());
        py::object registry = mattr("_vocabulary");
        if (!truthy(mattr("_is_operator_vault_registry")(registry)))
            raise(PyExc_TypeError, "DagInspector requires a OperatorVault registry in runtime simulation");
        py::object raw = mattr("_vocabulary_raw");
        // The raw vocabulary may be unset when a registry was put in the module without a loader.
        // Both name lists are then empty.
        if (!truthy(raw)) raw = py::dict();
        auto names = [&](const char* section) {
            // A section that is absent gives an empty list. This matters for "aggregations", which
            // check_vocabulary_sections does not require.
            py::object s = get_or(raw, section, py::dict());
            return builtins().attr("list")(s.attr("keys")());
        };
        py::object features = names("features");
        py::object aggregations = names("aggregations");
        // Depth and node count have defaults, but buffer_duration_minutes has none: an era
        // configuration without it raises here and surfaces as the RuntimeError below.
        py::object limits = lib().types.attr("SimpleNamespace")(
            py::arg("max_depth") = get_or(r.cc, "max_depth", py::int_(10)),
            py::arg("max_node_count") = get_or(r.cc, "max_node_count", py::int_(50)),
            py::arg("buffer_duration_minutes") = r.cc["buffer_duration_minutes"]);
        py::list labels;
        labels.append("gross_returns");
        py::object config = config_cls(limits, get_or(r.cc, "backtest_schema", py::dict()),
                                       get_or(r.cc, "column_labels", labels));
        // Stored in the module, and stage_select builds one only when none is set. Later runs
        // therefore use this validator, with the limits of this run's era, for as long as it stays
        // there.
        mset("_dag_inspector", inspector_cls(registry, features, aggregations, config));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to bootstrap _dag_inspector: %s", {error_text(e.value())});
        fail_from(PyExc_RuntimeError, py::str(kNoInspector), e);
    }
}

// The package's own validator takes the kind as an ExpressionType member
// (a text would be refused as an unknown kind); the runtime's validator
// takes the text itself. An instance of the package's class means its module
// is loaded, so the module is looked up, never imported: a runtime's own
// validator needs nothing of it, not even an import that could fail.
py::object validator_expression_type(py::handle inspector, py::object expression_type) {
    if (!is_str(expression_type)) return expression_type;
    py::object package_module = lib().sys_modules.attr("get")("tallowmere.simulator_engine.dag_inspector");
    if (package_module.is_none()) return expression_type;
    py::object inspector_cls = attr_or_none(package_module, "DagInspector");
    if (inspector_cls.is_none() || !is_instance(inspector, inspector_cls)) return expression_type;
    py::object kinds = lib().importlib.attr("import_module")("tallowmere.simulator_engine._types").attr("ExpressionType");
    // A text that is not a member name is passed on as it is, which leaves the refusal to the
    // validator instead of raising a KeyError here.
    if (!contains(kinds.attr("__members__"), expression_type)) return expression_type;
    return kinds[expression_type];
}

void stage_select(Run& r) {
    py::object self = r.self;
    check_run_cancelled(r);
    // Must come before the bootstrap, which reads its limits, schema and column labels from this
    // configuration.
    r.cc = mattr("_resolve_runtime_cycle_charter")(r.era_id);
    if (mattr("_dag_inspector").is_none() && !mattr("_vocabulary").is_none()) bootstrap_dag_inspector(r);

    r.transform_pipeline = get_or(r.cc, "transform_pipeline", py::list());
    bool per_pool_default = false;
    // One marked stage is enough to put off the shared resolution, because the values then depend
    // on the pool, which is not chosen until further down.
    for (py::handle stage : r.transform_pipeline)
        if (truthy(stage.attr("get")("per_pool_default"))) {
            per_pool_default = true;
            break;
        }
    py::object metaparameters = self.attr("_metaparameters");
    r.resolved_metaparams = per_pool_default ? py::object(py::none())
                                             : mattr("_resolve_metaparameters")(metaparameters, r.transform_pipeline);

    py::object universe_id = self.attr("_universe_id");
    // None stands for an unknown name. The allowed list is read before that is tested, so the
    // error can show both the names and the permitted rule ids.
    py::object rule_id = mattr("_resolve_universe_rule_id_for_sdk")(r.cc, universe_id);
    py::object allowed_src = get_or(r.cc, "allowed_universes", py::none());
    py::list allowed = truthy(allowed_src) ? py::list(builtins().attr("list")(allowed_src)) : py::list();
    if (rule_id.is_none()) {
        // Names of mixed kinds (a number beside texts, as a hand-written era
        // file may give) are ordered by their repr, so the caller still gets
        // this message, not a TypeError from ordering them.
        py::object rules = get_or(r.cc, "universe_rules", py::none());
        py::object names = is_mapping(rules) ? py::object(sorted_or_by_repr(rules)) : py::object(py::list());
        fail(PyExc_ValueError, cat({"Unknown universe '", universe_id, "'. Available universe names: ", repr_of(names),
                                    ". Allowed universe rule_ids: ", repr_of(allowed)}));
    }
    // An empty or missing list puts no limit on the universe.
    if (py::len(allowed) > 0) {
        py::set allowed_int;
        for (py::handle v : allowed) {
            py::object c = mattr("_coerce_int_rule_id")(v);
            // Entries that do not convert are dropped. If none is left the universe is still
            // refused, because the test above looked at the original list.
            if (!c.is_none()) allowed_int.add(c);
        }
        if (!contains(allowed_int, rule_id))
            fail(PyExc_ValueError, cat({"Universe '", universe_id, "' (rule_id=", rule_id,
                                        ") is not in era's allowed_universes=", repr_of(sorted(allowed_int))}));
    }
    // Kept on the handle because stage_thresholds uses it to find the pool's bounds for this
    // universe.
    self.attr("_universe_rule_id") = rule_id;

    py::object inspector = mattr("_dag_inspector");
    if (inspector.is_none()) raise(PyExc_RuntimeError, kNoInspector);
    call_parked(inspector.attr("validate"),
                py::make_tuple(self.attr("_graph"), validator_expression_type(inspector, self.attr("_expression_type"))));

    if (strategy(r)) {
        py::object useful = mattr("_useful_signals");
        py::object pool = mattr("_useful_signal_pool");
        // Refused only when both collections are there and empty. One that is None has not been
        // supplied, so it proves nothing and the run goes on.
        if (!useful.is_none() && py::len(useful) == 0 && !pool.is_none() && py::len(pool) == 0)
            raise(PyExc_ValueError,
                  "No useful signals match the filtration criteria. Cannot execute strategy graph without useful "
                  "signals.");
    }
    py::object selected_id = self.attr("_selected_pool_id");
    r.pool_cfg = mattr("_selected_pool_config")(r.cc, self.attr("_expression_type"), selected_id);
    r.pool_name = r.pool_cfg["name"];
    if (strategy(r)) {
        // A strategy run has two pools: the selected id is the strategy pool, and the pool its
        // signals come from is worked out here. For a signal run the two ids are the same.
        r.signal_pool_id = mattr("_strategy_signal_pool_id")(r.pool_cfg, selected_id);
        mattr("_validate_strategy_useful_signal_pools")(selected_id, r.pool_cfg, mattr("_useful_signals"),
                                                        mattr("_useful_signal_metadata"));
    } else {
        r.signal_pool_id = selected_id;
    }
    py::list pool_ids;
    pool_ids.append(r.pool_name);
    // Only the selected pool's name is passed in, so the values are resolved for that pool and no
    // other.
    r.by_pool = mattr("_canonicalize_metaparameters")(
        mattr("_resolve_metaparameters_per_pool")(metaparameters, r.transform_pipeline, pool_ids));
}

// ----------------------------------------------------------- evaluation and backtest

void stage_evaluate(Run& r) {
    py::object self = r.self;
    // A pool with no entry gets an empty dict, so later code can rely on a value being there.
    r.selected_meta = contains(r.by_pool, r.pool_name) ? py::object(r.by_pool[r.pool_name]) : py::object(py::dict());
    if (r.resolved_metaparams.is_none()) r.resolved_metaparams = r.selected_meta;
    status_update(r, "evaluating", 0.0, py::str("Evaluating expression... batch 0/?"));
    check_run_cancelled(r);
    py::object backtester = mattr("_backtester");
    py::object evaluate = backtester.is_none() ? py::object(py::none()) : attr_or_none(backtester, "evaluate_expression");
    py::object backtest = backtester.is_none() ? py::object(py::none()) : attr_or_none(backtester, "run_backtest");
    // Both calls are checked before either is made, so a missing backtest is found before time is
    // spent on the evaluation.
    if (!PyCallable_Check(evaluate.ptr()) || !PyCallable_Check(backtest.ptr()))
        raise(PyExc_RuntimeError,
              "RuntimeEvaluationAdapter is required for simulation. Call register()/login() so the synced evaluation "
              "runtime is initialized.");
    check_run_cancelled(r);
    py::object graph = self.attr("_graph");
    py::object universe_id = self.attr("_universe_id");
    py::object pipeline = get_or(r.cc, "transform_pipeline", py::list());
    py::dict kw;
    kw["metaparameters"] = r.resolved_metaparams;
    kw["transform_pipeline"] = pipeline;
    kw["universe_id"] = universe_id;
    // A monotonic clock is not moved by changes to the system time. The interval covers the
    // evaluation alone, not the backtest.
    py::object t0 = lib().time_monotonic();
    // The return value is not used. The backtest gets the graph again, and this call supplies the
    // elapsed time.
    call_parked(evaluate, py::make_tuple(graph), kw);
    r.eval_elapsed = steal(PyNumber_Subtract(lib().time_monotonic().ptr(), t0.ptr()));
    py::object limit = get_or(r.cc, "max_expression_generation_seconds", py::none());
    if (limit.is_none()) raise(PyExc_ValueError, "era config missing required field: max_expression_generation_seconds");
    // Strictly greater: with a limit of 5, a run of exactly 5 seconds is in time and 5.1 is too
    // slow. The backtest follows either way, so a slow run still has statistics to report.
    r.too_slow = compare(r.eval_elapsed, limit, Py_GT);
    status_update(r, "backtesting", 0.0, py::str("Backtesting signal against thresholds..."));
    check_run_cancelled(r);
    py::dict backtest_kw;
    backtest_kw["metaparameters"] = r.resolved_metaparams;
    backtest_kw["transform_pipeline"] = pipeline;
    backtest_kw["universe_id"] = universe_id;
    backtest_kw["return_series"] = self.attr("_return_series");
    backtest_kw["return_weights"] = self.attr("_return_weights");
    r.bt_result = call_parked(backtest, py::make_tuple(graph), backtest_kw);
    const bool include_correlation = truthy(self.attr("_include_correlation"));
    // Clears any value the backtest put there, so that the statistics do not show a correlation
    // the caller switched off.
    if (!include_correlation) r.bt_result.attr("stats").attr("correlation") = py::none();
    check_run_cancelled(r);
    py::object useful = mattr("_useful_signals");
    r.useful_sigs = useful.is_none() ? py::object(py::list()) : useful;

    py::list all_ids;
    py::set seen;
    for (py::handle sid : get_or(r.pool_cfg, "found_signal_ids", py::list()))
        if (!contains(seen, sid)) {
            seen.add(sid);
            all_ids.append(sid);
        }
    // Leaves before the loader is looked up, so a run with nothing to correlate works without one.
    if (!include_correlation || py::len(all_ids) == 0) return;
    py::object loader = mattr("_load_found_signal_pnl");
    if (loader.is_none())
        fail(PyExc_ValueError, cat({"Signal PnL data could not be loaded for found signal IDs: ", joined_ids(all_ids),
                                    ". Inject _load_found_signal_pnl to provide per-ID PnL loading."}));
    // Missing ids are collected over the whole loop, so one error names them all and not just the
    // first.
    py::list missing;
    for (py::handle sid : all_ids) {
        py::object pnl = call_parked(loader, py::make_tuple(sid));
        if (pnl.is_none())
            missing.append(sid);
        else
            r.loaded_pnl[sid] = pnl;
    }
    if (py::len(missing) > 0)
        fail(PyExc_ValueError, cat({"Signal PnL data is missing for found signal IDs: ", joined_ids(missing)}));
}

// ----------------------------------------------------------- thresholds and correlation

// A bound fails on the plain comparison of the values as given, as the
// platform judges them: a NaN statistic or a NaN bound compares false, so it
// never fails its bound.
bool bound_fails(py::handle value, py::handle bound, int failing_op) {
    // `failing_op` is the comparison that means failure. With Py_LT, a value of 1.2 against a
    // minimum of 1.5 fails and 1.5 passes.
    return truthy(steal(PyObject_RichCompare(value.ptr(), bound.ptr(), failing_op)));
}

void stage_thresholds(Run& r) {
    py::object self = r.self;
    py::object universe = mattr("_resolve_pool_universe_thresholds")(r.pool_cfg, self.attr("_universe_rule_id"));
    const char* key = strategy(r) ? "strategy_is_thresholds" : "signal_is_thresholds";
    // Without a mapping for this universe there are no bounds, and the verdict rests on the
    // structural check and the time limit.
    py::object thresholds = is_mapping(universe) ? get_or(universe, key, py::dict()) : py::object(py::dict());
    py::object structural = attr_or(r.bt_result, "structural_failed", py::bool_(false));
    r.structural_failed = truthy(structural);
    // The starting verdict. The bounds below can turn it to false but never back to true, so their
    // order does not affect it.
    r.pool_passed = !r.structural_failed && !r.too_slow;

    py::object stats = r.bt_result.attr("stats");
    py::object columns = get_or(r.cc, "evaluation_pnl_columns", py::none());
    // The first evaluation column decides which Sharpe is judged: a first column "net" reads the
    // entry "net_sharpe". If that entry is absent, 0.0 is used in its place.
    py::object primary = truthy(columns) ? py::object(columns[py::int_(0)]) : py::object(py::str("gross_returns"));
    py::object metric = mattr("_tracking_metric");
    py::object sharpe = metric(r.bt_result.attr("per_column_stats").attr("get")(cat({primary, "_sharpe"}), 0.0));
    py::object abs_weight = metric(attr_or(stats, "abs_weight_sum_mean", py::float_(0.0)));
    // Raises on an absent name, so each use comes after a `has` test of the same name.
    auto bound = [&](const char* name) { return py::object(thresholds[py::str(name)]); };
    auto has = [&](const char* name) { return contains(thresholds, py::str(name)); };
    if (has("sharpe_min") && bound_fails(sharpe, bound("sharpe_min"), Py_LT)) r.pool_passed = false;
    if (has("turnover_max")) {
        // A fresh object cannot equal any real attribute, so a missing turnover is told apart from
        // one that is None. Only a missing one falls back to avg_turnover, and then to 0.0.
        py::object absent = builtins().attr("object")();
        py::object turnover = attr_or(stats, "turnover", absent);
        if (turnover.is(absent)) turnover = attr_or(stats, "avg_turnover", py::float_(0.0));
        if (bound_fails(turnover, bound("turnover_max"), Py_GT)) r.pool_passed = false;
    }
    // Read without a default, but only when the bound exists: statistics that lack the attribute
    // raise here instead of passing unnoticed.
    if (has("delta_exposure_max") && bound_fails(stats.attr("delta_exposure"), bound("delta_exposure_max"), Py_GT))
        r.pool_passed = false;
    if (has("max_weight_max") && bound_fails(stats.attr("max_weight"), bound("max_weight_max"), Py_GT))
        r.pool_passed = false;
    // Unlike the other bounds, equality fails here: with a minimum of 0.0, a mean of exactly 0.0
    // is rejected.
    if (has("abs_weight_sum_mean_min") && bound_fails(abs_weight, bound("abs_weight_sum_mean_min"), Py_LE))
        r.pool_passed = false;

    py::object pools = get_or(r.cc, strategy(r) ? "strategy_pools" : "signal_pools", py::none());
    r.multiple_pools = truthy(pools) && py::len(pools) > 1;

    if (!truthy(self.attr("_include_correlation"))) return;
    py::list arrays;
    for (py::handle sid : get_or(r.pool_cfg, "found_signal_ids", py::list()))
        if (dict_has(r.loaded_pnl, sid)) arrays.append(dict_get(r.loaded_pnl, sid));
    py::object column = get_or(r.pool_cfg, "correlation_pnl_column", py::str("gross_returns"));
    py::object limit = get_or(r.pool_cfg, "is_correlation_threshold", py::float_(0.4));
    const bool fail_fast = truthy(self.attr("_fail_fast"));
    // With nothing to compare against, several pools and fail-fast on, the answer is 0.0 without a
    // call. In the other cases the function is called, even with an empty list.
    if (py::len(arrays) == 0 && r.multiple_pools && fail_fast) {
        r.correlation = py::float_(0.0);
    } else {
        py::object correlate = mattr("_correlate_per_pool");
        if (correlate.is_none())
            raise(PyExc_ValueError,
                  "Per-pool correlation function required. Inject _correlate_per_pool to compute pool-level "
                  "correlations.");
        py::dict kw;
        kw["pool_name"] = r.pool_name;
        kw["pnl_arrays"] = arrays;
        kw["pnl_column"] = column;
        kw["threshold"] = limit;
        r.correlation = call_parked(correlate, py::tuple(), kw);
    }
    // No value is no failure, and equality passes: at the default limit of 0.4, a correlation of
    // 0.4 passes and 0.41 fails.
    r.correlation_failed = !r.correlation.is_none() && compare(r.correlation, limit, Py_GT);
}

// ----------------------------------------------------------- MI, verdict, result

struct Failure {
    const char* reason;
    const char* detail;
};
constexpr Failure kInvalidWeights{"invalid_weights", "Selected pool structural backtest check failed"};
constexpr Failure kTooSlow{"expression_too_slow", "Expression evaluation exceeded era limit"};
constexpr Failure kThresholds{"thresholds", "Selected pool threshold check failed"};
constexpr Failure kCorrelation{"correlation", "Selected pool correlation threshold failed"};
constexpr Failure kPnlMi{"pnl_mi", "Selected pool PnL MI threshold failed"};

void stage_mi(Run& r) {
    py::object self = r.self;
    status_update(r, "computing_mi", 0.0, py::str("Computing marginal improvement score..."));
    check_run_cancelled(r);
    py::object column = get_or(r.pool_cfg, "mi_pnl_column", py::str("gross_returns"));
    py::object threshold;
    // A strategy run uses its own threshold if the pool has one. Otherwise it shares the signal
    // threshold, which defaults to 0.0.
    if (strategy(r) && has_key(r.pool_cfg, "strategy_is_pnl_mi_threshold"))
        threshold = r.pool_cfg["strategy_is_pnl_mi_threshold"];
    else
        threshold = get_or(r.pool_cfg, "is_pnl_mi_threshold", py::float_(0.0));
    py::object signals = get_or(r.pool_cfg, "found_signal_ids", py::list());
    py::object found_pool = mattr("_found_signal_pool");
    // A found signal pool that is set replaces the configured ids, even when it is empty.
    if (!found_pool.is_none()) signals = found_pool;
    const bool empty = py::len(signals) == 0;
    py::object compute = mattr("_compute_mi_per_pool");
    // Nothing to compare with counts as a pass, without a call. It needs fail-fast and either a
    // supplied pool or several pools; otherwise an empty list goes to the branches below.
    if (empty && (!found_pool.is_none() || r.multiple_pools) && truthy(self.attr("_fail_fast"))) {
        r.mi_score = py::float_(0.0);
        r.mi_passed = py::bool_(true);
    } else if (!compute.is_none()) {
        py::dict kw;
        kw["pool_name"] = r.pool_name;
        kw["pnl_column"] = column;
        kw["pool_signals"] = signals;
        kw["threshold"] = threshold;
        auto [score, passed] = unpack2(call_parked(compute, py::tuple(), kw));
        r.mi_score = score;
        r.mi_passed = passed;
    } else {
        r.mi_score = py::float_(0.0);
        // Without a compute function the check passes only if there were no signals to compare
        // with. With signals the run is marked as failed, and the warning tells why the score is
        // 0.0.
        r.mi_passed = py::bool_(empty);
        if (!empty) {
            py::dict extra;
            extra["pool"] = r.pool_name;
            mattr("logger").attr("warning")("mi_computation_unavailable", py::arg("extra") = extra);
        }
    }
}

void stage_result(Run& r) {
    py::object self = r.self;
    const bool fail_fast = truthy(self.attr("_fail_fast"));
    const bool include_mi = truthy(self.attr("_include_mi"));
    // Under fail-fast a run that has already failed skips the MI work and keeps None for score and
    // verdict. Without it the score is computed even for a failed run.
    if (include_mi && (!fail_fast || (r.pool_passed && !r.correlation_failed))) stage_mi(r);

    // True when a score was computed although the run had already failed on the pool or the
    // correlation. An MI failure alone does not set it.
    const bool diagnostic = !fail_fast && (!r.pool_passed || r.correlation_failed) && !r.mi_score.is_none();
    const Failure* failure = nullptr;
    if (r.structural_failed)
        failure = &kInvalidWeights;
    else if (r.too_slow)
        failure = &kTooSlow;
    else if (!r.pool_passed)
        failure = &kThresholds;
    // The later checks overwrite the reason chosen above: a threshold and a correlation failure
    // together report "correlation", and an MI failure then replaces that. A slow run keeps its
    // first reason.
    if (r.correlation_failed && !r.too_slow) failure = &kCorrelation;
    // An identity test with False, so the None of a skipped check is not taken for a failure.
    if (r.mi_passed.ptr() == Py_False && !r.too_slow) failure = &kPnlMi;
    py::object failure_reason = failure ? py::object(py::str(failure->reason)) : py::object(py::none());
    py::object failure_detail = failure ? py::object(py::str(failure->detail)) : py::object(py::none());
    check_run_cancelled(r);

    // Asked before the record and the result are stored, so a run that crossed into another era
    // leaves neither behind.
    py::object current = call_parked(mattr("_era_thread").attr("get_current_era_id"));
    py::object config_era = attr_or(self, "_config_era_id", py::int_(0));
    if (truthy(steal(PyObject_RichCompare(current.ptr(), config_era.ptr(), Py_NE))))
        fail(mattr("EraError"), cat({"Era changed during simulation. Started with era_id=", config_era,
                                     ", current era_id=", current, ". Results are invalid. Retry with the new era."}));
    check_run_cancelled(r);

    const bool is_strategy = strategy(r);
    if (truthy(self.attr("_record"))) {
        py::object rejection = py::none();
        // The record carries the short code for a slow run and the full sentence for the others,
        // such as "Selected pool threshold check failed".
        if (failure) rejection = r.too_slow ? failure_reason : failure_detail;
        py::object tracking =
            mattr("_build_tracking_stats")(r.bt_result.attr("stats"), r.bt_result.attr("per_column_stats"), r.cc);
        py::dict payload;
        payload["source"] = "simulate";
        payload["graph"] = self.attr("_graph");
        payload["universe_id"] = self.attr("_universe_id");
        payload["era_id"] = r.era_id;
        payload["passed_thresholds"] = rejection.is_none() ? r.pool_passed : false;
        payload["rejection_reason"] = rejection;
        payload["expression_elapsed_seconds"] = r.eval_elapsed;
        payload["stats"] = tracking;
        // The record gets a dict of its own, because the result below is given the original.
        payload["metaparameters"] = truthy(r.selected_meta) ? builtins().attr("dict")(r.selected_meta) : py::dict();
        payload["per_column_stats"] = r.bt_result.attr("per_column_stats");
        if (is_strategy) {
            payload["strategy_pool_id"] = self.attr("_selected_pool_id");
            payload["signal_pool_id"] = r.signal_pool_id;
            payload["referenced_signal_ids"] = mattr("_strategy_referenced_signal_ids")(
                r.useful_sigs, mattr("_useful_signal_metadata"), r.pool_cfg);
        } else {
            payload["pool_id"] = r.signal_pool_id;
        }
        // The lock ends with this block, so it is not held when the status is updated below.
        LockHold hold(self.attr("_lock"));
        // Only set aside on the handle with its type; nothing is written to the ledger here.
        self.attr("_pending_recording") = py::make_tuple(self.attr("_expression_type"), payload);
    }
    status_update(r, "complete", 1.0, py::str("Simulation complete. Results available."));

    // `passed` is the threshold verdict alone, as the platform reports it: a
    // failed correlation or MI check shows in `failure_reason` (and makes the
    // record's "passed_thresholds" false), never here. Whoever acts on a pass
    // reads both.
    const bool passed = r.pool_passed;
    py::object bt = r.bt_result;
    py::dict kw;
    kw["stats"] = bt.attr("stats");
    kw["factor_pnl"] = bt.attr("factor_pnl");
    kw["per_column_stats"] = bt.attr("per_column_stats");
    kw["portfolio_returns"] = attr_or_none(bt, "portfolio_returns");
    kw["processed_weights"] = attr_or_none(bt, "processed_weights");
    kw["pool_id"] = self.attr("_selected_pool_id");
    kw["pool_kind"] = self.attr("_selected_pool_kind");
    kw["signal_pool_id"] = r.signal_pool_id;
    // None for a signal run, while pool_id above holds the selected pool for both kinds.
    kw["strategy_pool_id"] = is_strategy ? self.attr("_selected_pool_id") : py::object(py::none());
    kw["is_correlation"] = r.correlation;
    kw["is_pnl_mi"] = r.mi_score;
    kw["is_weights_mi"] = py::none();
    kw["was_diagnostic_only"] = diagnostic;
    kw["failure_reason"] = failure_reason;
    kw["failure_detail"] = failure_detail;
    // Narrower than the field of the same name in the record: here it is filled for a slow run
    // only, and other failures show in failure_reason.
    kw["rejection_reason"] = r.too_slow ? failure_reason : py::object(py::none());
    kw["passed"] = passed;
    kw["structural_failed"] = attr_or(bt, "structural_failed", py::bool_(false));
    kw["mi_score"] = r.mi_score;
    kw["mi_passed"] = r.mi_passed;
    kw["expression_elapsed_seconds"] = r.eval_elapsed;
    // The selected pool's values, which need not be those the evaluation got: without a per-pool
    // default it ran with the shared resolution.
    kw["resolved_metaparameters"] = r.selected_meta;
    py::object sim_result = mattr("SimulationResult")(**kw);
    LockHold hold(self.attr("_lock"));
    // The last step, so an error in any stage leaves the handle's result as it was.
    self.attr("_result") = sim_result;
}

}  // namespace

// `acquired` is passed by reference so that its value survives an exception. This body does not
// give the manager back; that is left to the caller.
void run_pipeline_body(py::object self, bool& acquired) {
    // Each stage relies on what earlier ones left in this object, so the order is fixed: selection
    // needs the era id from the start, and the thresholds need the backtest and the loaded PnL.
    Run r;
    r.self = self;
    stage_start(r, acquired);
    stage_initialize(r);
    stage_select(r);
    stage_evaluate(r);
    stage_thresholds(r);
    stage_result(r);
}

}  // namespace tmn::sim
