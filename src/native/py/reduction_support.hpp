// Python-side helpers shared by the reduction modules: fastcall argument
// parsing, checked access to state and input arrays, and the checkpoint
// file protocol (28-byte header, payload; durable write, validating
// read). Include once per module, after npy.hpp's rules: every
// module is one translation unit and calls tmn::import_numpy() at init.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/crc64.hpp"
#include "py/error_text.hpp"
#include "py/fastcall_args.hpp"
#include "py/npy.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"

namespace tmn {
namespace redpy {

namespace py = pybind11;

// ---------------------------------------------------------------- arguments

// The fastcall argument binder of py/fastcall_args.hpp, under the name the
// reduction modules use.
using tmn::bind_args;

// __call__(filtration_input, output=None, signal_pnl=None); self is args[0].
inline void bind_row_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** a) {
    static const char* const params[] = {"filtration_input", "output", "signal_pnl"};
    bind_args("__call__", args + 1, nargs - 1, kwnames, params, 3, 1, a);
}

// compute_weights(filtration_input, signal_pnl); self is args[0].
inline void bind_compute_weights(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                 PyObject** a) {
    static const char* const params[] = {"filtration_input", "signal_pnl"};
    bind_args("compute_weights", args + 1, nargs - 1, kwnames, params, 2, 2, a);
}

// ------------------------------------------------------------------ numbers

// An integer as a machine integer; `what`, when given, names the field in
// the error for one that does not fit.
inline long long as_ll(PyObject* obj, const char* what = nullptr) {
    PyObject* idx = PyNumber_Index(obj);
    if (!idx) {
        if (!what || !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string(what) + " must be an integer; got " + type_name(obj));
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    const tmn::ref held = tmn::ref::steal(idx);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) {
        if (what)
            raise(PyExc_OverflowError,
                  std::string(what) + " " + tmn::str(held.get()) + " does not fit a signed 64-bit integer");
        raise(PyExc_OverflowError, "Python int too large to convert to C long long");
    }
    return v;
}

inline long long as_ll(py::handle obj, const char* what = nullptr) { return as_ll(obj.ptr(), what); }

inline py::object attr(py::handle obj, const char* name) { return obj.attr(name); }

// obj.<name>, a new reference.
inline tmn::ref attr_ref(PyObject* obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj, name);
    if (!v) throw py::error_already_set();
    return tmn::ref::steal(v);
}

inline long long attr_ll(PyObject* obj, const char* name) { return as_ll(attr_ref(obj, name).get(), name); }
inline long long attr_ll(py::handle obj, const char* name) { return as_ll(obj.attr(name), name); }

// obj.<name> = int(v).
inline void set_attr_ll(PyObject* obj, const char* name, long long v) {
    PyObject* i = PyLong_FromLongLong(v);
    if (!i) throw py::error_already_set();
    const int rc = PyObject_SetAttrString(obj, name, i);
    Py_DECREF(i);
    if (rc != 0) throw py::error_already_set();
}

// bool(obj.<name>).
inline bool attr_true(PyObject* obj, const char* name) {
    const int t = PyObject_IsTrue(attr_ref(obj, name).get());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// A row counter's next value; one already at the top of its range is an
// error, never a wrapped (undefined) sum.
inline long long next_count(long long v, const char* what) {
    long long n;
    if (__builtin_add_overflow(v, 1LL, &n))
        raise(PyExc_OverflowError, std::string(what) + " cannot advance past " + std::to_string(v));
    return n;
}

// ------------------------------------------------------------------- arrays

inline PyArrayObject* arr(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }
inline PyArrayObject* arr(py::handle h) { return arr(h.ptr()); }

inline std::string shape_text(PyArrayObject* a) {
    std::string s = "(";
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        if (d) s += ", ";
        s += std::to_string(PyArray_DIM(a, d));
    }
    if (PyArray_NDIM(a) == 1) s += ",";
    return s + ")";
}

// A state attribute that the kernels write: a C-contiguous, aligned,
// writeable float64 array of `ndim` dimensions. Anything else (a foreign
// object put there by hand) is a clear error, never a stray pointer.
inline tmn::ref state_array_ref(PyObject* self, const char* name, int ndim) {
    PyObject* v = PyObject_GetAttrString(self, name);
    if (!v) throw py::error_already_set();
    tmn::ref a = tmn::ref::steal(v);
    if (!PyArray_Check(v) || PyArray_TYPE(arr(v)) != NPY_FLOAT64 || PyArray_NDIM(arr(v)) != ndim ||
        !PyArray_ISCARRAY(arr(v)))
        raise(PyExc_ValueError, std::string("state array ") + name + " must be a writeable, " +
                                    "C-contiguous float64 array with " + std::to_string(ndim) +
                                    " dimension(s)");
    return a;
}

inline py::object state_array(py::handle self, const char* name, int ndim) {
    return py::reinterpret_steal<py::object>(state_array_ref(self.ptr(), name, ndim).release());
}

inline double* f64(PyObject* a) { return static_cast<double*>(PyArray_DATA(arr(a))); }
inline npy_intp dim(PyObject* a, int d) { return PyArray_DIM(arr(a), d); }
inline double* f64(py::handle a) { return f64(a.ptr()); }
inline npy_intp dim(py::handle a, int d) { return dim(a.ptr(), d); }

// A read-only float64 view of an input: the caller's array when it already
// is C-contiguous float64, else a converted copy. `ndim` must match.
inline tmn::ref input_f64_ref(PyObject* obj, int ndim, const char* what) {
    PyObject* c = PyArray_FROMANY(obj, NPY_FLOAT64, 0, 0,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST);
    if (!c) throw py::error_already_set();
    tmn::ref a = tmn::ref::steal(c);
    if (PyArray_NDIM(arr(c)) != ndim)
        raise(PyExc_ValueError, std::string(what) + " must be " + std::to_string(ndim) +
                                    "-dimensional; got shape " + shape_text(arr(c)));
    return a;
}

inline py::object input_f64(py::handle obj, int ndim, const char* what) {
    return py::reinterpret_steal<py::object>(input_f64_ref(obj.ptr(), ndim, what).release());
}

// The row's output vector: the caller's (a writeable C-contiguous float64
// vector of at least c entries, never a copy) or, when absent, a new one.
inline tmn::ref output_vec_ref(PyObject* out, npy_intp c) {
    if (!out || out == Py_None) {
        npy_intp n = c;
        PyObject* a = PyArray_SimpleNew(1, &n, NPY_FLOAT64);
        if (!a) throw py::error_already_set();
        return tmn::ref::steal(a);
    }
    if (!PyArray_Check(out) || PyArray_TYPE(arr(out)) != NPY_FLOAT64 ||
        PyArray_NDIM(arr(out)) != 1 || !PyArray_ISCARRAY(arr(out)))
        raise(PyExc_TypeError, "output must be a writeable, C-contiguous float64 vector");
    if (PyArray_DIM(arr(out), 0) < c)
        raise(PyExc_ValueError, "output has " + std::to_string(PyArray_DIM(arr(out), 0)) +
                                    " entries; the row has " + std::to_string(c) + " columns");
    return tmn::ref::borrow(out);
}

inline py::object output_vec(PyObject* out, npy_intp c) {
    return py::reinterpret_steal<py::object>(output_vec_ref(out, c).release());
}

inline py::object new_f64(std::vector<npy_intp> shape, double fill) {
    PyObject* a = PyArray_SimpleNew(static_cast<int>(shape.size()), shape.data(), NPY_FLOAT64);
    if (!a) throw py::error_already_set();
    double* p = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)));
    const npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(a));
    for (npy_intp i = 0; i < n; ++i) p[i] = fill;
    return py::reinterpret_steal<py::object>(a);
}

inline py::object copy_array(py::handle a) {
    PyObject* c = PyArray_NewCopy(arr(a), NPY_CORDER);
    if (!c) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(c);
}

// state[key] of a restored mapping; a missing key is a KeyError that says so.
inline py::object state_value(py::handle state, const char* key) {
    PyObject* v = PyObject_GetItem(state.ptr(), py::str(key).ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_KeyError, std::string("State is missing key '") + key + "'");
}

// A state value for set_state: must be array-like float64 of exactly
// `shape`; returns an owned C-contiguous copy in native byte order (the
// kernels read the raw values).
inline py::object checked_state_array(py::handle state, const char* key,
                                      const std::vector<npy_intp>& shape) {
    py::object v = state_value(state, key);
    py::object a = py::module_::import("numpy").attr("asarray")(v);
    PyArrayObject* pa = arr(a);
    bool ok = PyArray_TYPE(pa) == NPY_FLOAT64 && PyArray_NDIM(pa) == static_cast<int>(shape.size());
    for (size_t d = 0; ok && d < shape.size(); ++d) ok = PyArray_DIM(pa, d) == shape[d];
    if (!ok) {
        std::string want = "(";
        for (size_t d = 0; d < shape.size(); ++d) {
            if (d) want += ", ";
            want += std::to_string(shape[d]);
        }
        want += shape.size() == 1 ? ",)" : ")";
        raise(PyExc_ValueError, std::string("State ") + key + " must be a float64 array of shape " +
                                    want + "; got " +
                                    py::str(a.attr("dtype")).cast<std::string>() +
                                    " array of shape " + shape_text(pa));
    }
    PyObject* c = PyArray_FROMANY(a.ptr(), NPY_FLOAT64, 0, 0,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY);
    if (!c) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(c);
}

// The range of a restored counter: it grows by one per row, so its largest
// value could not take the next row.
inline void check_counter_value(const char* key, long long n) {
    if (n < 0) raise(PyExc_ValueError, std::string("State ") + key + " must be >= 0; got " + std::to_string(n));
    if (n == std::numeric_limits<long long>::max())
        raise(PyExc_ValueError, std::string("State ") + key + " must be < " + std::to_string(n) + "; got " +
                                    std::to_string(n));
}

// A counter for set_state: a non-negative integer (bool refused) that can
// still advance.
inline py::object checked_state_counter(py::handle state, const char* key) {
    py::object v = state_value(state, key);
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()) || PyArray_Check(v.ptr()))
        raise(PyExc_ValueError, std::string("State ") + key + " must be an integer; got " +
                                    type_name(v));
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow)
        raise(PyExc_ValueError, std::string("State ") + key + (overflow < 0 ? " must be >= 0" : " must be < ") +
                                    (overflow < 0 ? "" : std::to_string(std::numeric_limits<long long>::max())) +
                                    "; got " + tmn::str(idx));
    check_counter_value(key, n);
    return py::int_(n);
}

// -------------------------------------------------------- checkpoint files

constexpr size_t kHeaderSize = 28;
// Files written by earlier versions ended their payload with a record of
// the writer's windows (windows as int64, their count as uint32, then this
// tag). Files carry no such record now; the reader only uses one it finds.
constexpr char kTrailerTag[9] = "RDCNWNDS";

inline void put_u32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_u64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t get_u32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}
inline uint64_t get_u64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

inline py::object struct_error() { return py::module_::import("struct").attr("error"); }

inline uint32_t pack_u32(py::handle value) {
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow || v < 0 || v > 0xFFFFFFFFLL)
        raise(struct_error(), "'I' format requires 0 <= number <= 4294967295");
    return static_cast<uint32_t>(v);
}

inline int32_t pack_i32(py::handle value) {
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        raise(struct_error(), "'i' format requires -2147483648 <= number <= 2147483647");
    return static_cast<int32_t>(v);
}

// A checkpoint path: the text (for messages, as the caller wrote it) and
// the bytes the file system gets. Only text and path objects name a file;
// anything else (a number, None, an object whose repr would become a file
// name) is a type error, and a NUL, which would cut the name short, a value
// error.
struct CheckpointPath {
    py::object text;
    std::string fs;
};

inline std::string fs_encoded(py::handle text) {
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

inline py::object fs_decoded(const std::string& fs) {
    PyObject* t = PyUnicode_DecodeFSDefaultAndSize(fs.data(), static_cast<Py_ssize_t>(fs.size()));
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

// Whether o's type offers __fspath__, as os.fspath looks it up. Only
// AttributeError means it does not: an interrupt or exit raised by the
// lookup propagates rather than turning the path into "not a path".
inline bool type_has_fspath(PyObject* o) {
    PyObject* f = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__");
    if (f) {
        Py_DECREF(f);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

inline CheckpointPath checkpoint_path(py::handle utility) {
    py::object text;
    if (PyUnicode_Check(utility.ptr())) {
        text = py::reinterpret_borrow<py::object>(utility);
    } else if (!PyBytes_Check(utility.ptr()) && type_has_fspath(utility.ptr())) {
        py::object p = py::reinterpret_steal<py::object>(PyOS_FSPath(utility.ptr()));
        if (!p) throw py::error_already_set();
        if (PyBytes_Check(p.ptr())) {
            PyObject* t = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(p.ptr()), PyBytes_GET_SIZE(p.ptr()));
            if (!t) throw py::error_already_set();
            p = py::reinterpret_steal<py::object>(t);
        }
        text = p;
    } else {
        raise(PyExc_TypeError, "checkpoint path must be a str or os.PathLike; got " + type_name(utility));
    }
    if (PyUnicode_FindChar(text.ptr(), 0, 0, PyUnicode_GET_LENGTH(text.ptr()), 1) != -1)
        raise(PyExc_ValueError, "checkpoint path must not contain a NUL character");
    return CheckpointPath{text, fs_encoded(text)};
}

[[noreturn]] inline void raise_errno(int err, py::handle file, py::handle file2 = py::handle()) {
    errno = err;
    if (file2)
        PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, file.ptr(), file2.ptr());
    else
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file.ptr());
    throw py::error_already_set();
}

// Writes header + payload to `path` durably: a sibling ".tmp"
// file is written in one go, flushed to stable storage, atomically renamed
// over the target, and the directory entry is synced too. A temporary file
// that could not be completed or moved is removed again.
inline void write_checkpoint(const CheckpointPath& path, py::bytes magic, uint32_t version,
                             uint32_t A, uint32_t n_alloc, py::handle payload) {
    if (!PyBytes_Check(payload.ptr()))
        raise(PyExc_TypeError, "_serialize_state() must return bytes");
    std::string mg = magic;
    if (mg.size() != 8) raise(struct_error(), "checkpoint magic must be 8 bytes");
    const unsigned char* pay = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(payload.ptr()));
    const size_t plen = static_cast<size_t>(PyBytes_GET_SIZE(payload.ptr()));
    const std::string fs_path = path.fs, fs_tmp = path.fs + ".tmp";
    const size_t cut = fs_path.find_last_of('/');
    const std::string fs_dir =
        cut == std::string::npos ? std::string(".") : (cut == 0 ? std::string("/") : fs_path.substr(0, cut));

    int err = 0;
    int stage = 0;  // 1 open/write/sync tmp, 2 rename, 3 directory sync
    bool created = false;
    {
        tmn::unlocked nogil;
        const uint64_t c = crc64_update(~0ULL, pay, plen);
        unsigned char header[kHeaderSize];
        std::memcpy(header, mg.data(), 8);
        put_u32(header + 8, version);
        put_u32(header + 12, A);
        put_u32(header + 16, n_alloc);
        put_u64(header + 20, c ^ ~0ULL);

        stage = 1;
        int fd = ::open(fs_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            err = errno;
        } else {
            created = true;
            struct iovec iov[2] = {{header, kHeaderSize}, {const_cast<unsigned char*>(pay), plen}};
            int first = 0;
            while (first < 2 && !err) {
                ssize_t w = ::writev(fd, iov + first, 2 - first);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                size_t left = static_cast<size_t>(w);
                while (first < 2 && left >= iov[first].iov_len) {
                    left -= iov[first].iov_len;
                    ++first;
                }
                if (first < 2) {
                    iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                    iov[first].iov_len -= left;
                }
            }
            if (!err && ::fsync(fd) != 0) err = errno;
            if (::close(fd) != 0 && !err) err = errno;
        }
        if (!err) {
            stage = 2;
            if (::rename(fs_tmp.c_str(), fs_path.c_str()) != 0) err = errno;
        }
        // Nothing half-written stays behind: a temporary file this call
        // created (or truncated) but could not complete or move goes.
        if (err && stage <= 2 && (stage == 2 || created)) ::unlink(fs_tmp.c_str());
        if (!err) {
            stage = 3;
            int dfd = ::open(fs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd < 0) {
                err = errno;
            } else {
                // Some file systems cannot sync a directory; the rename stands.
                if (::fsync(dfd) != 0 && errno != EINVAL && errno != ENOTSUP) err = errno;
                ::close(dfd);
            }
        }
    }
    if (err) {
        py::object tmp = fs_decoded(fs_tmp);
        if (stage == 2) raise_errno(err, tmp, path.text);
        if (stage == 3) raise_errno(err, fs_decoded(fs_dir));
        raise_errno(err, tmp);
    }
}

// Reads a whole file; false when it does not exist. Other errors (a
// directory, no permission) raise the host's OSError. Only a regular file
// is read: opened without waiting, since a FIFO at the path would block the
// open for good, and a device (a link to /dev/zero) has no end.
inline bool read_whole_file(const CheckpointPath& path, std::string& data) {
    const std::string& fs = path.fs;
    int err = 0;
    bool missing = false, is_dir = false, no_memory = false;
    {
        tmn::unlocked nogil;
        int fd = ::open(fs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            err = errno;
            missing = err == ENOENT;
        } else {
            struct stat st;
            if (::fstat(fd, &st) != 0) {
                err = errno;
            } else if (S_ISDIR(st.st_mode)) {
                is_dir = true;
            } else if (!S_ISREG(st.st_mode)) {
                err = EINVAL;
            } else {
                // A file larger than memory is a MemoryError, raised once the
                // file is closed again.
                try {
                    data.clear();
                    if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
                    char buf[1 << 16];
                    for (;;) {
                        ssize_t r = ::read(fd, buf, sizeof buf);
                        if (r < 0) {
                            if (errno == EINTR) continue;
                            err = errno;
                            break;
                        }
                        if (r == 0) break;
                        data.append(buf, static_cast<size_t>(r));
                    }
                } catch (const std::bad_alloc&) {
                    no_memory = true;
                } catch (const std::length_error&) {
                    no_memory = true;
                }
                if (no_memory) std::string().swap(data);
            }
            ::close(fd);
        }
    }
    if (missing) return false;
    if (no_memory)
        raise(PyExc_MemoryError, "checkpoint file " + py::repr(path.text).cast<std::string>() +
                                     " does not fit in memory");
    if (is_dir) raise_errno(EISDIR, path.text);
    if (err) raise_errno(err, path.text);
    return true;
}

// What a reduction gives the read protocol.
struct RecoverSpec {
    py::bytes magic;
    uint32_t version;
    const char* logger;          // module logger for the failure warning
    std::vector<int64_t> windows;  // the reader's windows
};

inline void cold_start(py::handle self) { self.attr("_cold_start")(); }

// str(o) as a Python string.
inline py::str text_of(py::handle o) {
    PyObject* t = PyObject_Str(o.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(t);
}

// The reduction's name as Python text: its _reduction_name, else its class name.
inline py::str reduction_label_text(py::handle self) {
    PyObject* v = PyObject_GetAttrString(self.ptr(), "_reduction_name");
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::str(type_name(self));
    }
    return text_of(py::reinterpret_steal<py::object>(v));
}

inline std::string reduction_label(py::handle self) { return utf8_text(reduction_label_text(self)); }

// The checks after the file is read; returns the payload to restore, or
// None for a silent refusal (short, foreign, stale, damaged, or recorded
// with other windows).
inline py::object accept_payload(py::handle self, const std::string& file, const RecoverSpec& spec) {
    if (file.size() < kHeaderSize) return py::none();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    std::string mg = spec.magic;
    if (std::memcmp(p, mg.data(), 8) != 0 || get_u32(p + 8) != spec.version) return py::none();
    if (static_cast<long long>(get_u32(p + 12)) != attr_ll(self, "A") ||
        static_cast<long long>(get_u32(p + 16)) != attr_ll(self, "N_alloc"))
        return py::none();
    const unsigned char* pay = p + kHeaderSize;
    const size_t plen = file.size() - kHeaderSize;
    if (crc64_ringsum(pay, plen) != get_u64(p + 20)) return py::none();
    // The file does not say which windows cut its payload: bytes past the
    // reader's blocks are the payload's own and the decoder ignores them.
    // Only a window record left by an earlier version is checked: one that
    // names other windows would have its blocks cut wrongly.
    if (plen >= 12 && std::memcmp(pay + plen - 8, kTrailerTag, 8) == 0) {
        const uint32_t k = get_u32(pay + plen - 12);
        if (k == spec.windows.size() && plen >= 12 + 8ull * k) {
            const unsigned char* w = pay + plen - 12 - 8 * k;
            for (uint32_t i = 0; i < k; ++i)
                if (static_cast<int64_t>(get_u64(w + 8 * i)) != spec.windows[i]) return py::none();
        }
    }
    return py::bytes(reinterpret_cast<const char*>(pay), plen);
}

inline bool recover_checkpoint(py::handle self, py::handle utility, const RecoverSpec& spec) {
    if (utility.is_none()) {
        cold_start(self);
        return false;
    }
    const CheckpointPath path = checkpoint_path(utility);
    std::string file;
    if (!read_whole_file(path, file)) {
        cold_start(self);
        return false;
    }
    try {
        py::object payload = accept_payload(self, file, spec);
        if (payload.is_none()) {
            cold_start(self);
            return false;
        }
        self.attr("_deserialize_state")(payload);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError) || e.matches(PyExc_OSError) || !e.matches(PyExc_Exception))
            throw;
        // The texts stay Python strings: a message or name holding a lone
        // surrogate has no UTF-8 form, and the warning must not fail the cold start.
        const py::str msg = error_text(e.value());
        const py::object name = reduction_label_text(self);
        py::module_::import("logging")
            .attr("getLogger")(spec.logger)
            .attr("warning")("recover() failed for %s: %s \xE2\x80\x94 cold starting", name, msg);
        cold_start(self);
        return false;
    }
}

// ------------------------------------------------------------ payload codec

// Products and sums of array sizes, held at the top of the range instead of
// overflowing: sizes from capacities set by hand can be any int64, and a
// size that large fits no payload anyway.
inline long long size_mul(long long a, long long b) {
    long long r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<long long>::max() : r;
}
inline long long size_add(long long a, long long b) {
    long long r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<long long>::max() : r;
}
inline long long shape_elems(const std::vector<npy_intp>& shape) {
    long long elems = 1;
    for (npy_intp s : shape) elems = size_mul(elems, static_cast<long long>(s));
    return elems;
}

// Sequential reader of a payload; block sizes are checked in signed 32-bit
// arithmetic, as the format supports no larger payload.
struct PayloadReader {
    const char* data;
    long long len;
    long long off = 0;

    static long long block_bytes(long long elems) {
        const long long b = size_mul(elems, 8);
        if (elems < 0 || b > std::numeric_limits<int32_t>::max())
            raise(PyExc_OverflowError, "checkpoint block of " + std::to_string(elems) +
                                           " float64 values exceeds the 32-bit payload limit");
        return b;
    }
    void counters(int n, long long* out) {
        if (len < 4LL * n)
            raise(PyExc_ValueError, "checkpoint payload of " + std::to_string(len) +
                                        " bytes is too short for its counters");
        for (int i = 0; i < n; ++i) {
            int32_t v;
            std::memcpy(&v, data + 4 * i, 4);
            out[i] = v;
        }
        off = 4LL * n;
    }
    py::object block(const char* name, std::vector<npy_intp> shape) {
        const long long b = block_bytes(shape_elems(shape));
        if (off + b > std::numeric_limits<int32_t>::max())
            raise(PyExc_OverflowError, "checkpoint offset exceeds the 32-bit payload limit");
        if (off + b > len)
            raise(PyExc_ValueError, std::string("checkpoint payload ends inside block ") + name +
                                        " (needs " + std::to_string(off + b) + " bytes, has " +
                                        std::to_string(len) + ")");
        py::object a = new_f64(shape, 0.0);
        if (b) std::memcpy(f64(a), data + off, static_cast<size_t>(b));
        off += b;
        return a;
    }
};

inline void append_array(std::string& out, py::handle a) {
    // Row-major bytes whatever the array's layout.
    py::object c = py::reinterpret_steal<py::object>(
        PyArray_FROMANY(a.ptr(), NPY_FLOAT64, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    if (!c) throw py::error_already_set();
    const size_t n = static_cast<size_t>(PyArray_NBYTES(arr(c)));
    out.append(static_cast<const char*>(PyArray_DATA(arr(c))), n);
}

inline void append_i32(std::string& out, int32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

}  // namespace redpy
}  // namespace tmn
