// Database access shared by the two queries and mock-data persistence: the
// pool route's coroutine, the loop bridge that runs a coroutine from
// synchronous code, and the direct route over psycopg2 and DATABASE_URL.
//
// The bridge blocks without a time-out. Called from inside a running event
// loop it runs the coroutine on a worker thread's own new loop, so a caller's
// pool that is bound to its own loop must not be handed in from there.
#include "common.hpp"

namespace tmn::scoring {

namespace {

// ------------------------------------------------------------------ the pool coroutine
//
// A native awaitable standing for `async def _fetch(): return finish(await
// target.method(*args))`: the call happens at the first send, on whatever
// loop runs the coroutine; the awaitable it returns is driven like
// `yield from` (sends, throws and close pass through), and its result goes
// through `finish` before the coroutine ends with StopIteration(result).

enum State : long { kNew = 0, kSuspended = 1, kDone = 2 };

long state_of(py::handle self) { return self.attr("_state").cast<long>(); }
void set_state(py::handle self, long st) { self.attr("_state") = py::int_(st); }

// The iterator `await aw` drives, with the interpreter's own checks.
py::object awaitable_iter(py::handle aw) {
    PyObject* o = aw.ptr();
    if (PyCoro_CheckExact(o)) return tmn::borrow(aw);
    // A generator-based coroutine (types.coroutine) is awaited as it is, as
    // `await` takes it; it has no __await__ of its own.
    if (PyGen_CheckExact(o)) {
        PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
        const bool iterable_coroutine = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
        Py_DECREF(code);
        if (iterable_coroutine) return tmn::borrow(aw);
    }
    PyTypeObject* t = Py_TYPE(o);
    if (!t->tp_as_async || !t->tp_as_async->am_await)
        tmn::raise(PyExc_TypeError, "object " + tmn::type_name(aw) + " can't be used in 'await' expression");
    py::object it = tmn::steal(t->tp_as_async->am_await(o));
    if (PyCoro_CheckExact(it.ptr())) tmn::raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(it.ptr()))
        tmn::raise(PyExc_TypeError, "__await__() returned non-iterator of type '" + tmn::type_name(it) + "'");
    return it;
}

// Marks the coroutine as executing for the duration of one step.
struct Executing {
    py::handle self;
    explicit Executing(py::handle s) : self(s) {
        if (tmn::truthy(self.attr("_running"))) tmn::raise(PyExc_ValueError, "coroutine already executing");
        self.attr("_running") = py::bool_(true);
    }
    ~Executing() {
        // Runs during unwinding too: keep any pending error while resetting the flag.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (PyObject_SetAttrString(self.ptr(), "_running", Py_False) != 0) PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
};

[[noreturn]] void finish_with(py::handle self, py::object value) {
    self.attr("_iter") = py::none();
    set_state(self, kDone);
    py::object finish = self.attr("_finish");
    py::object result = finish.is_none() ? value : finish(value);
    tmn::raise_instance(tmn::steal(PyObject_CallOneArg(PyExc_StopIteration, result.ptr())));
}

void end(py::handle self) {
    self.attr("_iter") = py::none();
    set_state(self, kDone);
}

// One step of the delegate: a yielded value is handed to the loop; its
// return finishes the coroutine; its error ends it.
py::object step(py::handle self, py::handle it, py::handle value) {
    PyObject* result = nullptr;
    PySendResult r = PyIter_Send(it.ptr(), value.ptr(), &result);
    if (r == PYGEN_NEXT) return tmn::steal(result);
    if (r == PYGEN_RETURN) finish_with(self, tmn::steal(result));
    py::error_already_set error;
    end(self);
    throw error;
}

py::object coro_send(py::object self, py::object value) {
    long st = state_of(self);
    if (st == kDone) tmn::raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    Executing running(self);
    if (st == kNew) {
        if (!value.is_none()) tmn::raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        try {
            py::object method = py::getattr(self.attr("_target"), self.attr("_method"));
            py::object aw = tmn::steal(PyObject_Call(method.ptr(), self.attr("_args").ptr(), nullptr));
            self.attr("_iter") = awaitable_iter(aw);
        } catch (...) {
            end(self);
            throw;
        }
        set_state(self, kSuspended);
    }
    return step(self, self.attr("_iter"), value);
}

// The exception that throw(typ[, val[, tb]]) raises, as generators build it.
py::object thrown_exception(const py::args& args) {
    if (args.empty() || args.size() > 3) tmn::raise(PyExc_TypeError, "throw expected 1 to 3 arguments");
    py::object typ = args[0];
    py::object val = args.size() > 1 ? py::object(args[1]) : py::object(py::none());
    py::object exc;
    if (PyExceptionInstance_Check(typ.ptr())) {
        if (!val.is_none()) tmn::raise(PyExc_TypeError, "instance exception may not have a separate value");
        exc = typ;
    } else if (PyExceptionClass_Check(typ.ptr())) {
        if (tmn::is_instance(val, typ)) exc = val;
        else if (val.is_none()) exc = typ();
        else if (PyTuple_Check(val.ptr())) exc = tmn::steal(PyObject_Call(typ.ptr(), val.ptr(), nullptr));
        else exc = typ(val);
    } else {
        tmn::raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not " +
                                        tmn::type_name(typ));
    }
    if (args.size() > 2 && !args[2].is_none())
        if (PyException_SetTraceback(exc.ptr(), args[2].ptr()) != 0) throw py::error_already_set();
    return exc;
}

void close_delegate(py::handle it) {
    py::object close = tmn::attr_or_none(it, "close");
    if (!close.is_none()) close();
}

py::object coro_throw(py::object self, py::args args) {
    py::object exc = thrown_exception(args);
    long st = state_of(self);
    if (st != kSuspended) {
        end(self);
        tmn::raise_instance(exc);
    }
    Executing running(self);
    py::object it = self.attr("_iter");
    if (tmn::is_instance(exc, PyExc_GeneratorExit)) {
        end(self);
        close_delegate(it);
        tmn::raise_instance(exc);
    }
    py::object throw_fn = tmn::attr_or_none(it, "throw");
    if (throw_fn.is_none()) {
        end(self);
        tmn::raise_instance(exc);
    }
    PyObject* yielded = PyObject_CallOneArg(throw_fn.ptr(), exc.ptr());
    if (yielded) return tmn::steal(yielded);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        py::error_already_set stop;
        finish_with(self, stop.value().attr("value"));
    }
    py::error_already_set error;
    end(self);
    throw error;
}

py::object coro_close(py::object self) {
    long st = state_of(self);
    py::object it = self.attr("_iter");
    end(self);
    if (st == kSuspended) close_delegate(it);
    return py::none();
}

void register_coroutine(py::module_& m) {
    py::dict ns = tmn::class_namespace(m, "The coroutine of one database statement of the scoring kit.");
    ns["__slots__"] = py::make_tuple("_target", "_method", "_args", "_finish", "_iter", "_state", "_running");
    ns["__name__"] = "_fetch";
    ns["send"] = tmn::method_object("send", &coro_send, py::arg("value"));
    ns["throw"] = tmn::method_object("throw", &coro_throw);
    ns["close"] = tmn::method_object("close", &coro_close);
    ns["__next__"] = tmn::method_object("__next__", [](py::object self) { return coro_send(self, py::none()); });
    ns["__await__"] = tmn::method_object("__await__", [](py::object self) { return self; });
    py::object cls = tmn::make_class(m, "_PoolCoroutine", py::make_tuple(tmn::builtins().attr("object")), ns);
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(cls);
    refs().coroutine_type = cls.inc_ref().ptr();
}

// A fresh, unstarted coroutine for `await target.method(*args)`, then `finish`.
py::object new_coroutine(py::handle target, const char* method, py::tuple args, py::object finish) {
    py::object co = py::reinterpret_borrow<py::object>(refs().coroutine_type)();
    co.attr("_target") = target;
    co.attr("_method") = py::str(method);
    co.attr("_args") = args;
    co.attr("_finish") = finish;
    co.attr("_iter") = py::none();
    co.attr("_state") = py::int_(static_cast<long>(kNew));
    co.attr("_running") = py::bool_(false);
    return co;
}

// "%s" -> "$1", "$2", ...: one replacement per parameter, each of the first
// occurrence left.
py::str numbered_placeholders(py::str query, Py_ssize_t n) {
    py::object text = query;
    for (Py_ssize_t i = 1; i <= n; ++i) text = text.attr("replace")("%s", "$" + std::to_string(i), 1);
    return text;
}

}  // namespace

// ------------------------------------------------------------------ loop bridge

py::object run_coroutine(py::object coro) {
    py::module_ asyncio = py::module_::import("asyncio");
    py::object loop = py::none();
    PyObject* running = PyObject_CallNoArgs(asyncio.attr("get_running_loop").ptr());
    if (running) {
        loop = tmn::steal(running);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    // A loop of its own, made by the factory: asyncio.run() with none sets its
    // loop as the thread's and unsets it when done, which took away the one
    // a host keeps set on its thread (for its own run_until_complete steps).
    if (loop.is_none() || !tmn::truthy(loop.attr("is_running")()))
        return asyncio.attr("run")(coro, "loop_factory"_a = asyncio.attr("new_event_loop"));

    py::object pool = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")();
    py::object result;
    try {
        result = pool.attr("submit")(asyncio.attr("run"), coro).attr("result")();
    } catch (...) {
        pool.attr("shutdown")("wait"_a = true);
        throw;
    }
    pool.attr("shutdown")("wait"_a = true);
    return result;
}

// ------------------------------------------------------------------ routes

py::object pool_route(const QuerySpec& spec, py::handle db_pool, py::str query, py::tuple params, RowHandler handle) {
    py::tuple args(params.size() + 1);
    args[0] = numbered_placeholders(query, static_cast<Py_ssize_t>(params.size()));
    for (size_t i = 0; i < params.size(); ++i) args[i + 1] = params[i];
    py::object finish = py::cpp_function([handle](py::object rows) { return handle(rows); });
    py::object result = run_coroutine(new_coroutine(db_pool, "fetch", args, finish));
    emit("debug", spec.success_event, py::dict("source"_a = "db_pool", "count"_a = py::len(result)));
    return result;
}

py::object direct_route(const QuerySpec& spec, py::str query, py::tuple params, RowHandler handle) {
    py::object db_url = py::module_::import("os").attr("environ").attr("get")("DATABASE_URL");
    if (!tmn::truthy(db_url)) {
        emit("warning", spec.error_event, py::dict("reason"_a = "no_database_url"));
        tmn::raise(PyExc_RuntimeError, std::string("Cannot query ") + spec.label +
                                           ": no db_pool provided and DATABASE_URL environment variable is not set.");
    }
    py::object psycopg2, cursor_factory = py::none();
    try {
        psycopg2 = py::module_::import("psycopg2");
        if (spec.dict_cursor) cursor_factory = py::module_::import("psycopg2.extras").attr("DictCursor");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        tmn::raise_from(PyExc_RuntimeError,
                        std::string("Cannot query ") + spec.label +
                            ": psycopg2 is not installed. Install it with: pip install psycopg2-binary",
                        e);
    }
    // As the ledger connects: a connection string the driver cannot parse
    // is quoted in its error, and its password is shown there as "***".
    py::object conn = py::module_::import("tallowmere.quest_ledger").attr("_postgres_connect")(psycopg2, db_url);
    py::object result;
    try {
        conn.attr("autocommit") = py::bool_(true);
        py::object cur = spec.dict_cursor ? conn.attr("cursor")("cursor_factory"_a = cursor_factory) : conn.attr("cursor")();
        cur.attr("execute")(query, params);
        result = handle(cur.attr("fetchall")());
    } catch (...) {
        // The query's error is the one the caller gets; a failing close must not hide it.
        PyObject* closed = PyObject_CallMethod(conn.ptr(), "close", nullptr);
        if (closed) Py_DECREF(closed);
        else PyErr_Clear();
        throw;
    }
    conn.attr("close")();
    emit("debug", spec.success_event, py::dict("source"_a = "psycopg2", "count"_a = py::len(result)));
    return result;
}

void register_database(py::module_& m) { register_coroutine(m); }

}  // namespace tmn::scoring
