// Per-instance serialisation of operator steps. An operator instance keeps
// its buffers and running state between calls and its kernels run with the
// interpreter lock released, so two threads stepping one instance at once
// would interleave their updates. Each instance therefore carries a lock,
// taken for the whole of a step; separate instances never share one.
//
//     tmn::StepGuard guard(self);   // first thing in a method that reads or
//                                   // writes the instance's state
//
// The guard is re-entrant on the thread that holds it (the rotation base
// takes it around `compute`, which takes it again), and while another thread
// holds it the caller waits with the interpreter lock released, so the
// holder's kernel can finish. Owner and depth are only touched with the
// interpreter lock held, so a thread that finds itself the owner re-enters
// without touching the mutex. The mutex is a plain pthread one: taking it
// costs a compare-and-swap, where CPython's own lock also reads the clock.
//
// The lock lives in the instance's `__dict__` as `_step_lock`, an object of
// the type `_StepLock` of `tallowmere.functions.rotations._boilerplate`
// (created by the rotation base's constructor, or on first use); copies and
// pickles of an instance get a fresh, free lock.
#pragma once

#include <Python.h>
#include <pthread.h>
#include <pythread.h>

#include <pybind11/pybind11.h>

#include <string>

#include "py/pyobj.hpp"
#include "py/pyref.hpp"

namespace tmn {

namespace py = pybind11;

struct StepLockObject {
    PyObject_HEAD
    pthread_mutex_t lock;
    unsigned long owner;  // thread holding it, 0 when free
    long depth;           // re-entries by the owner
    StepLockObject *prev, *next;  // every live lock, for the reset in a forked child
};

inline constexpr const char* kStepLockModule = "tallowmere.functions.rotations._boilerplate";
inline constexpr const char* kStepLockAttr = "_step_lock";

// ------------------------------------------------------------ the type
// Defined once, by the rotation base's module; other modules find it there.

namespace step_lock_detail {

// The live locks, linked (changed with the interpreter lock held, by the
// defining module's own functions only).
inline StepLockObject*& live_locks() {
    static StepLockObject* head = nullptr;
    return head;
}

inline void link(StepLockObject* s) {
    StepLockObject*& head = live_locks();
    s->prev = nullptr;
    s->next = head;
    if (head) head->prev = s;
    head = s;
}

inline void unlink(StepLockObject* s) {
    if (s->prev) s->prev->next = s->next;
    else if (live_locks() == s) live_locks() = s->next;
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

// In a child just forked: a lock that a thread other than the forking one
// held (in a kernel, with the interpreter lock released, while the forking
// thread ran) has no thread left to give it back, and the child's first step
// of that instance waited for ever. Such locks start free; the forking
// thread's own stay held, and it gives them back as it would have.
inline void reset_in_child() {
    const unsigned long me = PyThread_get_thread_ident();
    for (StepLockObject* s = live_locks(); s; s = s->next) {
        if (s->owner == me) continue;
        pthread_mutex_init(&s->lock, nullptr);
        s->owner = 0;
        s->depth = 0;
    }
}

inline PyObject* make_fresh(PyTypeObject* type) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    auto* s = reinterpret_cast<StepLockObject*>(o);
    s->owner = 0;
    s->depth = 0;
    if (pthread_mutex_init(&s->lock, nullptr) != 0) {
        s->prev = s->next = nullptr;
        Py_DECREF(o);
        PyErr_SetString(PyExc_MemoryError, "cannot allocate a step lock");
        return nullptr;
    }
    link(s);
    return o;
}

inline PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if ((args && PyTuple_GET_SIZE(args) != 0) || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "_StepLock() takes no arguments");
        return nullptr;
    }
    return make_fresh(type);
}

inline void tp_dealloc(PyObject* o) {
    auto* s = reinterpret_cast<StepLockObject*>(o);
    unlink(s);
    pthread_mutex_destroy(&s->lock);
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
}

// A copy of an instance must not share (or inherit the state of) its lock.
inline PyObject* fresh_copy(PyObject* self, PyObject*) { return make_fresh(Py_TYPE(self)); }

inline PyObject* reduce(PyObject* self, PyObject*) {
    return Py_BuildValue("(O())", reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

// Taking and giving back the lock. Re-entrant on its owner; a thread that
// finds it held by another waits with the interpreter lock released.
inline void acquire(StepLockObject* s) {
    const unsigned long me = PyThread_get_thread_ident();
    if (s->owner == me) {
        ++s->depth;
        return;
    }
    if (pthread_mutex_trylock(&s->lock) != 0) {
        tmn::unlocked nogil;
        pthread_mutex_lock(&s->lock);
    }
    s->owner = me;
    s->depth = 1;
}

inline void release(StepLockObject* s) {
    if (--s->depth == 0) {
        s->owner = 0;
        pthread_mutex_unlock(&s->lock);
    }
}

inline bool held_here(StepLockObject* s) { return s->owner == PyThread_get_thread_ident(); }

// `with instance._step_lock:` gives operators written in Python the same
// serialisation as the native ones.
inline PyObject* lock_enter(PyObject* self, PyObject*) {
    acquire(reinterpret_cast<StepLockObject*>(self));
    Py_INCREF(self);
    return self;
}

inline PyObject* lock_exit(PyObject* self, PyObject* const*, Py_ssize_t) {
    auto* s = reinterpret_cast<StepLockObject*>(self);
    if (!held_here(s)) {
        PyErr_SetString(PyExc_RuntimeError, "step lock released by a thread that does not hold it");
        return nullptr;
    }
    release(s);
    Py_RETURN_FALSE;
}

// Whether the calling thread holds the lock: lets a test see that a method
// runs under it.
inline PyObject* held(PyObject* self, PyObject*) {
    return PyBool_FromLong(held_here(reinterpret_cast<StepLockObject*>(self)));
}

inline PyMethodDef methods[] = {
    {"__enter__", lock_enter, METH_NOARGS, "Take the lock (re-entrant), waiting without the interpreter lock."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lock_exit)), METH_FASTCALL,
     "Give the lock back."},
    {"held", held, METH_NOARGS, "Whether the calling thread holds this lock."},
    {"__copy__", fresh_copy, METH_NOARGS, "A new, free lock."},
    {"__deepcopy__", fresh_copy, METH_O, "A new, free lock."},
    {"__reduce__", reduce, METH_NOARGS, "Pickled as a new, free lock."},
    {nullptr, nullptr, 0, nullptr}};

inline PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("Lock that serialises the steps of one operator instance.")},
    {0, nullptr}};

inline PyType_Spec spec = {"tallowmere.functions.rotations._boilerplate._StepLock",
                           static_cast<int>(sizeof(StepLockObject)), 0, Py_TPFLAGS_DEFAULT, slots};

inline PyObject*& type_slot() {
    static PyObject* t = nullptr;  // module lifetime
    return t;
}

}  // namespace step_lock_detail

// Creates the type and publishes it as `_StepLock` on the rotation base's module.
inline void define_step_lock_type(py::module_& m) {
    PyObject* t = PyType_FromSpec(&step_lock_detail::spec);
    if (!t) throw py::error_already_set();
    step_lock_detail::type_slot() = t;
    m.attr("_StepLock") = py::reinterpret_borrow<py::object>(t);
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { step_lock_detail::reset_in_child(); }));
}

inline PyObject* step_lock_type() {
    PyObject*& t = step_lock_detail::type_slot();
    if (!t) {
        PyObject* mod = PyImport_ImportModule(kStepLockModule);
        if (!mod) throw py::error_already_set();
        t = PyObject_GetAttrString(mod, "_StepLock");
        Py_DECREF(mod);
        if (!t) throw py::error_already_set();
    }
    return t;
}

// A new lock, for a constructor to store on its instance.
inline py::object new_step_lock() {
    PyObject* o = PyObject_CallNoArgs(step_lock_type());
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The instance's lock, created on first use when its constructor did not
// (a subclass that skipped the base's __init__). Setting it through the
// instance dict's setdefault keeps two threads from installing two locks.
inline tmn::ref instance_step_lock_ref(PyObject* self) {
    static PyObject* name = PyUnicode_InternFromString(kStepLockAttr);
    if (!name) throw py::error_already_set();
    PyObject* v = PyObject_GetAttr(self, name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        py::object fresh = new_step_lock();
        PyObject* dict = PyObject_GenericGetDict(self, nullptr);
        if (!dict) throw py::error_already_set();
        PyObject* kept = PyDict_SetDefault(dict, name, fresh.ptr());  // borrowed
        Py_XINCREF(kept);
        Py_DECREF(dict);
        if (!kept) throw py::error_already_set();
        v = kept;
    }
    tmn::ref lock = tmn::ref::steal(v);
    if (Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(step_lock_type()))
        raise(PyExc_TypeError, std::string("operator attribute '") + kStepLockAttr +
                                   "' must hold the instance's step lock; got " + type_name(v));
    return lock;
}

inline py::object instance_step_lock(PyObject* self) {
    return py::reinterpret_steal<py::object>(instance_step_lock_ref(self).release());
}

class StepGuard {
public:
    explicit StepGuard(PyObject* self)
        : ref_(instance_step_lock_ref(self)), lock_(reinterpret_cast<StepLockObject*>(ref_.get())) {
        step_lock_detail::acquire(lock_);
    }
    explicit StepGuard(py::handle self) : StepGuard(self.ptr()) {}
    ~StepGuard() { step_lock_detail::release(lock_); }
    StepGuard(const StepGuard&) = delete;
    StepGuard& operator=(const StepGuard&) = delete;

private:
    tmn::ref ref_;  // the lock stays alive for the step, even if the attribute is replaced meanwhile
    StepLockObject* lock_;
};

}  // namespace tmn
