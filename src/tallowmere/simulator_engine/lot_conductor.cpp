// Batch orchestration: one expression graph evaluated over a whole era in
// time batches sized to the host's free memory, operator states carried from
// batch to batch, over era data files checked against the manifest's
// SHA-256 digests.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <time.h>

#include "py/module_entry.hpp"
#include "py/npy.hpp"
#include "py/posix_fs.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr double kSafetyMargin = 0.7;
constexpr long long kBytesPerElement = 8;
constexpr long long kNumContextArrays = 2;
const char* const kDefaultValidUniverseId = "hltop100";
constexpr size_t kHashChunk = 8192;
// The evaluator's fewest rows for its longitudinal shortcut, when its module
// does not say.
constexpr long long kLongitudinalFastMinRows = 100000;

// Bound once at module load; never released (see _boilerplate for why).
struct Bound {
    py::handle module;
    py::handle np;
    py::handle os_path;
    py::handle os;
    py::handle hashlib;
    py::handle ipc;
    py::handle host_sniffer;
    py::handle Metaparameters;
    py::handle StageData;
    py::handle EvaluationContext;
    py::handle evaluate_combined_graph;
    py::handle RunnerResult;  // the evaluator's own result, which unpacks as (weights, states)
    py::handle TRANSFORM_INPUT_FEATURE;
    py::handle combine_signal_and_transforms;
    py::handle extract_feature_leaf_names;
    py::handle ExpressionType;
    py::handle EvaluationResult;
    py::handle SignalStats;
    py::handle FeatureIntegrityError;
    py::handle UsefulSignal;
    py::handle formula_runner;  // the evaluator module, whose shortcut tests a batch asks
    py::handle SearchPlan;
    py::handle BatchPlan;
    py::handle TransformCycleCharter;
    py::handle PerPoolEvaluationResult;
    py::handle NO_ERA_CONTEXT;
};
Bound B;

py::handle leak(py::object o) { return o.release(); }

// Names the module imported are looked up on the module at call time, as a
// Python module's globals would be, so callers and tests can rebind them.
py::object global(const char* name) { return B.module.attr(tmn::pyname(name)); }

// str(v) for a message of numbers and fixed words; lone surrogates come out
// as backslash escapes rather than failing the message.
std::string text(py::handle v) { return tmn::str(v); }

// Texts that carry names from graphs, payloads and file systems (feature
// names, signal ids, rule ids, paths) are built as the interpreter's own
// strings: a name with a lone surrogate (an undecodable file name) stays
// that name, in a path as in a message.
py::str cat(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle p : parts) pieces.append(PyUnicode_Check(p.ptr()) ? tmn::borrow(p) : py::object(py::str(p)));
    return tmn::steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr()));
}

[[noreturn]] void raise_text(py::handle exc_type, std::initializer_list<py::handle> parts) {
    PyErr_SetObject(exc_type.ptr(), cat(parts).ptr());
    throw py::error_already_set();
}

bool has_char(py::handle s, Py_UCS4 c) {
    const Py_ssize_t at = PyUnicode_FindChar(s.ptr(), c, 0, PyUnicode_GET_LENGTH(s.ptr()), 1);
    if (at == -2) throw py::error_already_set();
    return at >= 0;
}

using tmn::is_instance;
using tmn::truthy;

bool equals(py::handle a, py::handle b) { return tmn::compare(a, b, Py_EQ); }

py::object strategy_member() { return B.ExpressionType.attr(tmn::pyname("STRATEGY")); }
py::object signal_member() { return B.ExpressionType.attr(tmn::pyname("SIGNAL")); }

void check_expression_type(py::handle expression_type) {
    if (!is_instance(expression_type, B.ExpressionType))
        tmn::raise(PyExc_ValueError, "Invalid expression_type=" + tmn::repr(expression_type) +
                                         ". Must be ExpressionType.SIGNAL or ExpressionType.STRATEGY.");
}

long long as_ll(py::handle v) { return py::int_(py::reinterpret_borrow<py::object>(v)).cast<long long>(); }

// Plan sizes come from the era configuration: their byte products are exact
// integers of any size, so they are taken on interpreter integers (a 64-bit
// product would wrap and plan a huge era as one small batch).
py::object as_int(py::handle v) {
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return tmn::steal(PyNumber_Long(v.ptr()));  // a bool or an int subclass as the plain integer it is
}
// A size, a worker count or a batch length given as a number; int() would
// also read text that spells one ("100"), which is no number to plan with.
void refuse_text(py::handle v, const char* what) {
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()))
        tmn::raise(PyExc_TypeError, std::string(what) + " must be a number; got " + tmn::repr(v));
}
py::object count_of(py::handle v, const char* what) {
    refuse_text(v, what);
    return as_int(v);
}
py::object floor_div(py::handle a, py::handle b) { return tmn::steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
bool less(py::handle a, py::handle b) { return tmn::compare(a, b, Py_LT); }
// The ceiling of a / b, the quotient taken in floating point.
py::object ceil_quotient(py::handle a, py::handle b) {
    py::object q = tmn::steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
    return tmn::steal(PyLong_FromDouble(std::ceil(q.cast<double>())));
}

// --- path segments --------------------------------------------------------------

// A name that becomes one component of a file path: no separators, no NUL,
// not "." or "..", not empty. Names of feature leaves and signal ids arrive
// from graphs and payloads, so they are checked before any path is joined.
bool is_safe_segment(const py::str& s) {
    if (PyUnicode_GET_LENGTH(s.ptr()) == 0 || tmn::str_eq(s, ".") || tmn::str_eq(s, "..")) return false;
    return !has_char(s, '/') && !has_char(s, '\\') && !has_char(s, 0);
}

// The directory name `prefix` + str(value), refused when it is not one safe
// segment. With a prefix, only a separator or a NUL in the value can make it
// unsafe: an empty id or one of dots still names a directory of its own.
py::str require_segment(py::handle value, const char* what, const char* prefix = "") {
    py::str s = cat({py::str(prefix), tmn::steal(PyObject_Str(value.ptr()))});
    if (!is_safe_segment(s))
        tmn::raise(PyExc_ValueError, std::string(what) + " must be a single safe path segment, got " +
                                         tmn::repr(value));
    return s;
}

py::object join(py::handle dir, py::handle leaf) { return B.os_path.attr(tmn::pyname("join"))(dir, leaf); }

// --- era data files and integrity ------------------------------------------------

// Only regular files and directories (whose read fails as the host's does)
// are read: a pipe or a device (a link to /dev/zero) has no end to read, and
// the open of a FIFO waits for a writer that may never come.
void refuse_other_kinds(const struct stat& st, py::handle file_path) {
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return;
    tmn::raise_instance(tmn::borrow(PyExc_OSError)(py::int_(EINVAL), py::str("Not a regular file"), file_path));
}

// The file is read natively, 8192 bytes at a time, into the host's hashing
// object; the reads and the hashing run without the interpreter lock.
py::object compute_sha256(py::object file_path) {
    py::object h = B.hashlib.attr(tmn::pyname("sha256"))();
    py::object update = h.attr(tmn::pyname("update"));
    const std::string path = tmn::posix::fs_bytes(file_path);
    int err = 0;
    // Opened without waiting, then refused unless a file or a directory.
    const int fd = tmn::posix::open_nogil(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, err);
    if (fd < 0) tmn::posix::raise_errno(err, file_path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) tmn::posix::raise_errno(errno, file_path);
    refuse_other_kinds(st, file_path);
    char buf[kHashChunk];
    while (true) {
        ssize_t got;
        {
            tmn::unlocked nogil;
            do {
                got = ::read(fd, buf, sizeof buf);
            } while (got < 0 && errno == EINTR);
            err = got < 0 ? errno : 0;
        }
        if (got < 0) tmn::posix::raise_errno(err, file_path);
        if (got == 0) break;
        py::object chunk = tmn::steal(PyMemoryView_FromMemory(buf, got, PyBUF_READ));
        update(chunk);
    }
    return h.attr(tmn::pyname("hexdigest"))();
}

// Digests of file states already hashed in this process, by path: a state is
// the device, inode, size and modification time. A file is hashed again only
// when its state changes, so the era's files are hashed once per era load,
// not at every evaluation; a state whose stat changed while it was hashed is
// not kept. The change time is part of the state: every write, and every
// setting of the times, moves it.
//
// Only a settled state is kept: one whose times lie far enough before the
// stat that took it that any later write is stamped later. File systems
// stamp times in steps: a clock tick (1-10 ms) where they keep nanoseconds,
// 10 ms on exFAT, 1 s on ext3, HFS+ and ext4 with small inodes, 2 s on FAT.
// A rewrite in place within one step of the hash could keep every field of
// the state, and the kept digest would pass bytes that were never hashed, at
// every later check. The change time, which only the kernel sets, shows the
// step: one on a whole millisecond marks a coarse file system, which gets
// 3 s; others 100 ms. A recent file is hashed at each check until then.
struct HashedState {
    long long dev = 0, ino = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
    long long seen_ns = 0;  // the wall clock just before the stat; not part of the state
    bool operator==(const HashedState& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
    }
    bool settled() const {
        const bool coarse = ctime_ns % kMillisecondNs == 0;
        const long long horizon = seen_ns - (coarse ? kCoarseSettledNs : kFineSettledNs);
        return seen_ns > 0 && ctime_ns <= horizon && mtime_ns <= horizon;
    }
    static constexpr long long kMillisecondNs = 1000000LL;
    static constexpr long long kFineSettledNs = 100000000LL;
    static constexpr long long kCoarseSettledNs = 3000000000LL;
};
constexpr size_t kMaxHashedStates = 65536;
std::unordered_map<std::string, std::pair<HashedState, py::object>>& hashed_states() {
    static auto* m = new std::unordered_map<std::string, std::pair<HashedState, py::object>>();  // process lifetime
    return *m;
}

bool file_state(const std::string& path, HashedState& out) {
    struct stat st;
    struct timespec now {};
    int rc;
    {
        tmn::unlocked nogil;
        if (::clock_gettime(CLOCK_REALTIME, &now) != 0) now = timespec{};
        rc = ::stat(path.c_str(), &st);
    }
    if (rc != 0) return false;
    out = HashedState{static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                      static_cast<long long>(st.st_size),
                      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                      static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec,
                      static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec};
    return true;
}

// The digest of `file_path` (encoded as `path`), whose state `before` was
// just taken.
py::object checked_digest(py::object file_path, const std::string& path, const HashedState& before) {
    auto& memo = hashed_states();
    auto it = memo.find(path);
    if (it != memo.end() && it->second.first == before) return it->second.second;
    py::object digest = compute_sha256(file_path);
    HashedState after;
    if (before.settled() && file_state(path, after) && after == before) {
        if (memo.size() >= kMaxHashedStates) memo.clear();
        memo[path] = {before, digest};
    }
    return digest;
}

// Identity of a file as the file system reports it; a changed identity after
// the runtime has read a file means the bytes it parsed may not be the bytes
// that were hashed. The change time counts: a rewrite in place that keeps the
// size and sets the modification time back still moves it, and reading a
// file never does.
bool same_identity(const HashedState& a, const HashedState& b) { return a == b; }

void raise_integrity(py::handle name, py::handle expected, py::handle actual) {
    tmn::raise_instance(py::reinterpret_borrow<py::object>(B.FeatureIntegrityError)(name, expected, actual));
}

// Checks the file against the manifest's digest; `state` is the file's state
// as it was hashed (or found hashed before), `digest` the digest that passed.
void check_integrity_state(py::object file_path, py::object name, py::object manifest, HashedState& state,
                           py::object& digest) {
    // A path the system cannot name (an embedded NUL, a surrogate the file
    // system encoding cannot carry) does not exist, as os.path.exists has it.
    std::string path;
    bool nameable = true;
    try {
        path = tmn::posix::fs_bytes(file_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        nameable = false;
    }
    if (!nameable || path.find('\0') != std::string::npos || !file_state(path, state))
        raise_text(PyExc_FileNotFoundError,
                   {py::str("Feature file not found: '"), name, py::str("' at path "), file_path});
    py::object expected = manifest.attr(tmn::pyname("get_checksum"))(name);
    py::object actual = checked_digest(file_path, path, state);
    // A file the manifest does not list is never used unchecked.
    if (expected.is_none()) raise_integrity(name, expected, actual);
    if (!equals(expected, actual)) raise_integrity(name, expected, actual);
    digest = actual;
}

void check_integrity(py::object file_path, py::object name, py::object manifest) {
    HashedState state;
    py::object digest;
    check_integrity_state(file_path, name, manifest, state, digest);
}

py::object reconstruct_feature(py::object backtester, py::object file_path, py::object valid_universe_id) {
    py::object op = backtester.attr(tmn::pyname("reconstruct_feature"));
    try {
        return op(file_path, valid_universe_id);
    } catch (py::error_already_set& first) {
        if (!first.matches(PyExc_TypeError)) throw;
        try {
            return op(file_path);
        } catch (py::error_already_set& second) {
            if (second.matches(PyExc_TypeError)) throw first;
            throw;
        }
    }
}

// Checks a file and has the runtime turn it into its matrix; the file must
// still be the one that was hashed once the runtime has read it. A state
// that has not settled may not show a rewrite made during the read (coarse
// file times), so such a file is hashed once more after the read.
py::object load_checked(py::object path, py::object name, py::object manifest, py::object backtester,
                        py::object valid_universe_id) {
    HashedState before, after;
    py::object digest;
    check_integrity_state(path, name, manifest, before, digest);
    py::object matrix = reconstruct_feature(backtester, path, valid_universe_id);
    if (!file_state(tmn::posix::fs_bytes(path), after) || !same_identity(before, after) ||
        (!before.settled() && !equals(compute_sha256(path), digest))) {
        py::object expected = manifest.attr(tmn::pyname("get_checksum"))(name);
        raise_integrity(name, expected, py::str("<file changed while it was read>"));
    }
    return matrix;
}

py::object resolve_valid_universe_id(py::object valid_universe_id, py::object universe_rule_id) {
    if (!valid_universe_id.is_none()) {
        py::str candidate = py::str(valid_universe_id).attr(tmn::pyname("strip"))();
        if (PyUnicode_GET_LENGTH(candidate.ptr()) > 0) {
            if (!is_safe_segment(candidate))
                tmn::raise(PyExc_ValueError, "valid_universe_id must be a single safe path segment, got " +
                                                 tmn::repr(valid_universe_id));
            return candidate;
        }
    }
    if (universe_rule_id.is(B.NO_ERA_CONTEXT) || universe_rule_id.is_none())
        return py::str(kDefaultValidUniverseId);
    return cat({py::str("universe_"), universe_rule_id});
}

// Refuses a path that names neither a regular file nor a directory, as the
// hash does. Anything the open itself refuses (no entry, no permission) is
// left to the reader, whose error it is.
void refuse_unreadable_kind(py::handle file_path) {
    const bool pathlike = PyUnicode_Check(file_path.ptr()) || PyBytes_Check(file_path.ptr()) ||
                          tmn::has_attr(file_path, "__fspath__");
    if (!pathlike) return;  // a buffer or an open file goes to the reader as it is
    std::string path;
    try {
        path = tmn::posix::fs_bytes(file_path);
    } catch (py::error_already_set& e) {
        // An interrupt or exit raised by a __fspath__ ends the read here: the
        // reader's own conversion would not raise it again.
        if (!e.matches(PyExc_Exception)) throw;
        return;  // the reader names what is wrong with the path
    }
    int err = 0;
    const int fd = tmn::posix::open_nogil(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, err);
    if (fd < 0) return;
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (known) refuse_other_kinds(st, file_path);
}

py::object read_wide_format_pnl(py::object file_path) {
    refuse_unreadable_kind(file_path);
    py::object table = B.ipc.attr(tmn::pyname("open_file"))(file_path).attr(tmn::pyname("read_all"))();
    py::list names = table.attr(tmn::pyname("column_names"));
    py::module_ np = py::reinterpret_borrow<py::module_>(B.np);
    if (py::len(names) == 0) return np.attr(tmn::pyname("empty"))(py::make_tuple(0, 0), "dtype"_a = np.attr(tmn::pyname("float64")));
    // Columns are taken by position: their names carry no meaning here, and
    // a file whose columns share a name (unnamed series) holds each of them.
    py::list cols;
    const size_t n_cols = py::len(names);
    for (size_t i = 0; i < n_cols; ++i)
        cols.append(table.attr(tmn::pyname("column"))(py::int_(i)).attr(tmn::pyname("to_numpy"))().attr(tmn::pyname("astype"))(np.attr(tmn::pyname("float64"))));
    return np.attr(tmn::pyname("column_stack"))(cols);
}

[[noreturn]] void raise_no_era_context(py::object attr) {
    raise_text(PyExc_ValueError,
               {py::str("LotConductor."), attr,
                py::str(" is NO_ERA_CONTEXT: this orchestrator was constructed from feature_dir= without an "
                        "era_id/universe_rule_id and must not participate in era-scoped path construction. "
                        "Reconstruct with (base_data_dir, era_id, universe_rule_id) for era-scoped work.")});
}

// --- stage data ----------------------------------------------------------------

py::object slice_stage_data(py::object stage_data, py::object t_start, py::object t_end) {
    // What the record gives for no stage data, without building it.
    if (stage_data.is_none() || (PyDict_CheckExact(stage_data.ptr()) && PyDict_GET_SIZE(stage_data.ptr()) == 0))
        return py::dict();
    py::object rec = B.StageData.attr(tmn::pyname("from_raw"))(stage_data);
    return rec.attr(tmn::pyname("slice_t"))(t_start, t_end).attr(tmn::pyname("to_dict"))();
}

py::set stage_data_feature_names(py::object stage_data) {
    py::set out;
    py::handle ndarray = B.np.attr(tmn::pyname("ndarray"));
    for (py::handle item : stage_data.attr(tmn::pyname("items"))()) {
        auto [key, value] = tmn::unpack2(item);
        if (is_instance(value, ndarray) && as_ll(value.attr(tmn::pyname("ndim"))) == 2) out.add(key);
    }
    return out;
}

py::object build_roster_veil_window(py::object valid_mask, py::object start_row_offset,
                                    py::object window_size) {
    // A row number is an integer: a fractional offset (2.7 rows) names no
    // mask row, and truncating it would window other rows than were asked.
    const py::object offset = start_row_offset.is_none() ? py::object(py::int_(0))
                                                         : tmn::steal(PyNumber_Index(start_row_offset.ptr()));
    py::tuple shape = valid_mask.attr(tmn::pyname("shape"));
    if (py::len(shape) != 2)
        tmn::raise(PyExc_ValueError, "valid_mask must be two-dimensional; got shape " + tmn::repr(shape));
    const py::object rows = as_int(shape[0]);
    py::module_ np = py::reinterpret_borrow<py::module_>(B.np);
    py::object window = np.attr(tmn::pyname("zeros"))(py::make_tuple(window_size, shape[1]), "dtype"_a = np.attr(tmn::pyname("uint8")));
    const py::object size = as_int(window_size);
    // The offset is the caller's integer, of any size: only the mask rows the
    // window overlaps are walked, so no row index is formed outside them.
    const py::object zero = py::int_(0);
    const py::object end = offset + size;
    const py::object lo = less(offset, zero) ? zero : offset;
    const py::object hi = less(end, rows) ? end : rows;
    if (!less(lo, hi)) return window;
    const long long first = as_ll(lo), last = as_ll(hi), i0 = as_ll(lo - offset);
    for (long long row_idx = first; row_idx < last; ++row_idx)
        window[py::int_(i0 + row_idx - first)] =
            valid_mask[py::int_(row_idx)].attr(tmn::pyname("astype"))(np.attr(tmn::pyname("uint8")));
    return window;
}

// --- graph identity ---------------------------------------------------------------

// How a caller's graph `a` stands to `b`, the private copy made of an
// evaluated graph (text keys starting with "_" left out of both), measured by
// the key text of the two (sorted-keys JSON, ASCII escapes, repr for anything
// else), without writing either text. Plain values are compared: dicts with
// text keys, lists and tuples, texts, integers, floats, booleans and None,
// each of exactly its type. kSame: the texts are equal; kDifferent: both are
// plain throughout and the texts differ; kUnknown otherwise (another type, a
// text with a surrogate, whose escapes two texts can share, an integer past
// 64 bits, whose text can fail, or a graph nested deeper than kPlainDepth):
// the caller keys the graphs in full. No interpreter code runs in the walk.
constexpr int kPlainDepth = 256;
constexpr int kDifferent = 0, kSame = 1, kUnknown = -1;

bool private_key(PyObject* k) { return PyUnicode_GET_LENGTH(k) > 0 && PyUnicode_READ_CHAR(k, 0) == '_'; }

bool is_sequence(PyTypeObject* t) { return t == &PyList_Type || t == &PyTuple_Type; }

bool no_surrogate(PyObject* s) {
    const int kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_1BYTE_KIND) return true;
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return false;
    }
    return true;
}

// Whether `a` is plain throughout (the values of "_" keys aside), so that
// a difference from another plain value is a difference of their key texts.
bool plain_throughout(PyObject* a, int depth) {
    if (depth > kPlainDepth) return false;
    PyTypeObject* t = Py_TYPE(a);
    if (t == &PyDict_Type) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(a, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k) || !no_surrogate(k)) return false;
            if (!private_key(k) && !plain_throughout(v, depth + 1)) return false;
        }
        return true;
    }
    if (is_sequence(t)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(a);
        PyObject** items = PySequence_Fast_ITEMS(a);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!plain_throughout(items[i], depth + 1)) return false;
        return true;
    }
    if (t == &PyUnicode_Type) return no_surrogate(a);
    if (t == &PyLong_Type) {  // an integer too long for its text (the digit limit) fails the key
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(a, &overflow);
        return overflow == 0;
    }
    return t == &PyFloat_Type || t == &PyBool_Type || a == Py_None;
}

// Two plain scalars the same as their texts are: texts and integers by value,
// floats by their bits (every NaN alike), booleans and None by identity; any
// other type is not compared.
bool same_plain_scalar(PyObject* a, PyObject* b) {
    PyTypeObject* ta = Py_TYPE(a);
    if (ta != Py_TYPE(b)) return false;
    if (ta == &PyUnicode_Type) return a == b || PyUnicode_Compare(a, b) == 0;
    if (ta == &PyLong_Type) return a == b || PyObject_RichCompareBool(a, b, Py_EQ) == 1;
    if (ta == &PyFloat_Type) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));  // every NaN reads "NaN"
    }
    return a == b && (ta == &PyBool_Type || a == Py_None);
}

// Whether the key texts of `a` and `b` are known to be equal.
bool same_plain(PyObject* a, PyObject* b, int depth) {
    if (depth > kPlainDepth) return false;
    PyTypeObject* ta = Py_TYPE(a);
    PyTypeObject* tb = Py_TYPE(b);
    if (ta == &PyDict_Type) {
        if (tb != &PyDict_Type) return false;
        Py_ssize_t pos = 0, shown = 0;
        PyObject *k, *v;
        while (PyDict_Next(a, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) return false;
            if (private_key(k)) continue;
            ++shown;
            PyObject* w = PyDict_GetItemWithError(b, k);  // borrowed; a text's hash and equality run no code
            if (w == nullptr) {
                PyErr_Clear();
                return false;
            }
            if (!same_plain(v, w, depth + 1)) return false;
        }
        Py_ssize_t kept = 0;
        pos = 0;
        while (PyDict_Next(b, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) return false;
            if (!private_key(k)) ++kept;
        }
        return kept == shown;
    }
    if (is_sequence(ta)) {
        if (!is_sequence(tb)) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(a);
        if (PySequence_Fast_GET_SIZE(b) != n) return false;
        PyObject** ia = PySequence_Fast_ITEMS(a);
        PyObject** ib = PySequence_Fast_ITEMS(b);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same_plain(ia[i], ib[i], depth + 1)) return false;
        return true;
    }
    return same_plain_scalar(a, b);
}

// The private copy of a graph that the runtime evaluates: each dict without
// its "_" text keys, lists for lists and tuples, every other value itself.
// Only graphs of dicts with text keys, lists, tuples and plain values are
// copied here; for anything else `ok` turns false, and the caller copies the
// graph itself.
py::object plain_copy(PyObject* a, int depth, bool& ok) {
    if (depth > kPlainDepth) {
        ok = false;
        return py::object();
    }
    PyTypeObject* t = Py_TYPE(a);
    if (t == &PyDict_Type) {
        py::dict out;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(a, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) {
                ok = false;
                return py::object();
            }
            if (private_key(k)) continue;
            py::object c = plain_copy(v, depth + 1, ok);
            if (!ok) return py::object();
            if (PyDict_SetItem(out.ptr(), k, c.ptr()) < 0) throw py::error_already_set();
        }
        return std::move(out);
    }
    if (is_sequence(t)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(a);
        PyObject** items = PySequence_Fast_ITEMS(a);
        py::list out(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object c = plain_copy(items[i], depth + 1, ok);
            if (!ok) return py::object();
            PyList_SET_ITEM(out.ptr(), i, c.release().ptr());
        }
        return std::move(out);
    }
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || a == Py_None)
        return py::reinterpret_borrow<py::object>(a);
    ok = false;
    return py::object();
}

// Whether `a` keys as exactly the text `b` was read back from: `b` is what
// json.loads made of a key text (dicts, lists, texts, numbers, booleans,
// None), `a` a caller's value. True only where `a` is plain throughout, each
// value of exactly its type and dicts with text keys, and equal to `b` item
// by item and type by type, so that its text is that text again; anything
// else is false, and the caller writes the text. No interpreter code runs.
bool same_key_value(PyObject* a, PyObject* b, int depth) {
    if (depth > kPlainDepth) return false;
    PyTypeObject* ta = Py_TYPE(a);
    PyTypeObject* tb = Py_TYPE(b);
    if (ta == &PyDict_Type) {
        if (tb != &PyDict_Type || PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(a, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) return false;
            PyObject* w = PyDict_GetItemWithError(b, k);  // borrowed; a text's hash and equality run no code
            if (w == nullptr) {
                PyErr_Clear();
                return false;
            }
            if (!same_key_value(v, w, depth + 1)) return false;
        }
        return true;
    }
    if (is_sequence(ta)) {
        if (tb != &PyList_Type) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(a);
        if (PyList_GET_SIZE(b) != n) return false;
        PyObject** ia = PySequence_Fast_ITEMS(a);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same_key_value(ia[i], PyList_GET_ITEM(b, i), depth + 1)) return false;
        return true;
    }
    return same_plain_scalar(a, b);
}

int compare_plain(PyObject* a, PyObject* b) {
    if (same_plain(a, b, 0)) return kSame;
    return plain_throughout(a, 0) && plain_throughout(b, 0) ? kDifferent : kUnknown;
}

// --- transform pipeline ----------------------------------------------------------

bool is_per_pool_metaparameters(py::object metaparameters) {
    return !B.Metaparameters.attr(tmn::pyname("from_raw"))(metaparameters).is_none();
}

py::object build_transform_cycle_charter(py::object stage_data, py::object pool_id,
                                         py::object expression_type) {
    py::str epoch = equals(expression_type, strategy_member()) ? py::str("strategy_is") : py::str("signal_is");
    return py::reinterpret_borrow<py::object>(B.TransformCycleCharter)(
        "pool_id"_a = pool_id, "universe_tag"_a = pool_id, "factor_epoch"_a = epoch,
        "stage_data"_a = stage_data);
}

py::list sorted_names(py::handle names) { return py::module_::import("builtins").attr(tmn::pyname("sorted"))(names); }

py::object as_f64c(py::handle a) {
    return B.np.attr(tmn::pyname("ascontiguousarray"))(a, "dtype"_a = B.np.attr(tmn::pyname("float64")));
}

// Combines one pool's pipeline over the transform input leaf and gathers the
// stage features the combined graph needs; shared by the pre-flight check
// and the evaluation so both see the same graph and the same error.
std::pair<py::object, py::list> transform_graph_and_features(py::object transform_pipeline, py::object pool_mp,
                                                             py::object registry, py::object stage_data,
                                                             py::object expression_type) {
    py::dict input;
    input["type"] = "feature";
    input["node"] = B.TRANSFORM_INPUT_FEATURE;
    py::object ctx = build_transform_cycle_charter(stage_data, py::none(), expression_type);
    py::object combined = global("combine_signal_and_transforms")(input, transform_pipeline, pool_mp, registry, ctx);
    py::list names = sorted_names(global("extract_feature_leaf_names")(combined));
    py::handle ndarray = B.np.attr(tmn::pyname("ndarray"));
    for (py::handle name : names) {
        if (equals(name, B.TRANSFORM_INPUT_FEATURE)) continue;
        py::object v = stage_data.attr(tmn::pyname("get"))(name);
        if (!(is_instance(v, ndarray) && as_ll(v.attr(tmn::pyname("ndim"))) == 2))
            raise_text(PyExc_ValueError, {py::str("Transform feature '"), name,
                                          py::str("' is not available in stage_data for batch evaluation")});
    }
    return {combined, names};
}

py::object evaluate_transform_pipeline_dag(py::object raw_weights, py::object transform_pipeline,
                                           py::object pool_mp, py::object registry, py::object universe,
                                           py::object stage_data, py::object expression_type) {
    auto [combined, names] =
        transform_graph_and_features(transform_pipeline, pool_mp, registry, stage_data, expression_type);
    py::dict arrays;
    arrays[B.TRANSFORM_INPUT_FEATURE] = as_f64c(raw_weights);
    for (py::handle name : names) {
        if (equals(name, B.TRANSFORM_INPUT_FEATURE)) continue;
        arrays[name] = as_f64c(stage_data.attr(tmn::pyname("get"))(name));
    }
    py::dict index;
    py::list feats;
    long long pos = 0;
    for (py::handle name : names) {
        index[name] = py::int_(pos++);
        feats.append(arrays[name]);
    }
    py::object ctx = global("EvaluationContext")(
        "features"_a = py::tuple(feats), "feature_index"_a = index, "useful_signals"_a = py::dict(),
        "registry"_a = registry, "universe"_a = universe, "metaparameters"_a = py::dict(),
        "transform_pipeline"_a = py::list(), "stage_data"_a = stage_data);
    py::object result = global("evaluate_combined_graph")(combined, ctx);
    return tmn::unpack2(result).first;
}

// --- search and batch plans ------------------------------------------------------

long long ceil_div(long long a, long long b) {
    return static_cast<long long>(std::ceil(static_cast<double>(a) / static_cast<double>(b)));
}

py::object compute_search_plan(py::object expression_type, py::object cycle_charter,
                               py::object requested_n_jobs, py::object reduction_has_state) {
    check_expression_type(expression_type);
    // The count is judged as given, before it is made a whole number: -1.5
    // is below -1 and refused, not read as -1 (every core), and -inf is
    // refused as the count below -1 it is, not failed in the conversion.
    refuse_text(requested_n_jobs, "n_jobs");
    if (equals(requested_n_jobs, py::int_(0)) || less(requested_n_jobs, py::int_(-1)))
        tmn::raise(PyExc_ValueError,
                   "Invalid n_jobs=" + text(requested_n_jobs) + ". Valid values: -1 (auto) or >= 1.");
    // Any integer is a request: one past 64 bits asks for at least every core.
    const py::object jobs = as_int(requested_n_jobs);
    const long long n_jobs = tmn::clamp_ll(jobs);
    py::object T_obj = cycle_charter.attr(tmn::pyname("T"));
    py::object N_obj = cycle_charter.attr(tmn::pyname("N_alloc"));
    py::object P_obj = cycle_charter.attr(tmn::pyname("P"));
    // Arithmetic on a field that is still None raises the interpreter's own type error.
    py::object feats = cycle_charter.attr(tmn::pyname("max_features_per_signal"));
    const bool is_signal = equals(expression_type, signal_member());
    py::object arrays = feats + py::int_(kNumContextArrays);
    py::object sigs = py::none();
    if (!is_signal) {
        sigs = cycle_charter.attr(tmn::pyname("max_signals_per_strategy"));
        arrays = feats + sigs + py::int_(kNumContextArrays);
    }
    const py::object T = count_of(T_obj * py::int_(1), "T");
    const py::object N = count_of(N_obj * py::int_(1), "N_alloc");
    const py::object P = count_of(P_obj * py::int_(1), "P");
    const py::object num_arrays = as_int(arrays);
    const py::object bytes_per = py::int_(kBytesPerElement);
    // An era without rows cannot be batched (the batch count would divide by zero).
    if (less(T, py::int_(1)))
        tmn::raise(PyExc_ValueError, "Cannot plan a search over an era with T=" + text(T) +
                                         " time rows; T must be at least 1.");
    py::object full_batch_bytes = num_arrays * T * N * bytes_per;
    // A stateful strategy reduction's P&L rows count in the full-range
    // estimate only; the tiers below size the arrays alone, as the platform
    // plans them (a plan is the platform's, row for row).
    if (equals(expression_type, strategy_member()) && truthy(reduction_has_state))
        full_batch_bytes = full_batch_bytes + as_int(sigs) * T * P * bytes_per;
    // The probes' answers are the interpreter's numbers, of any size: the
    // usable share is their product with the margin, floored, as an integer.
    py::object available = B.host_sniffer.attr(tmn::pyname("get_available_memory_bytes"))();
    py::object share = tmn::steal(PyNumber_Multiply(available.ptr(), py::float_(kSafetyMargin).ptr()));
    const py::object usable_obj = tmn::steal(PyLong_FromDouble(std::floor(share.cast<double>())));
    const py::object cpu_cores = as_int(B.host_sniffer.attr(tmn::pyname("get_cpu_count"))());
    const py::object effective = n_jobs == -1 ? cpu_cores : jobs;
    const py::object max_workers_full = less(py::int_(0), full_batch_bytes)
                                            ? floor_div(usable_obj, full_batch_bytes)
                                            : effective;
    py::object n_workers, t_batch;
    long long tier_level;
    if (!less(max_workers_full, py::int_(1))) {
        // At most `usable` (or the job count), so it fits.
        py::object fewest = less(cpu_cores, effective) ? cpu_cores : effective;
        if (less(max_workers_full, fewest)) fewest = max_workers_full;
        n_workers = less(fewest, py::int_(1)) ? py::object(py::int_(1)) : fewest;
        t_batch = T;
        tier_level = 0;
    } else {
        t_batch = T;
        tier_level = 0;
        while (true) {
            t_batch = floor_div(t_batch, py::int_(2));
            if (less(t_batch, py::int_(1))) {
                const py::object min_required = num_arrays * py::int_(1) * N * bytes_per;
                tmn::raise(PyExc_MemoryError,
                           "Insufficient memory: " + text(usable_obj) + " bytes available, " +
                               text(min_required) + " bytes needed for minimum 1-row batch with " +
                               text(num_arrays) + " arrays of " + text(N) + " instruments.");
            }
            const py::object batch_bytes = num_arrays * t_batch * N * bytes_per;
            tier_level += 1;
            if (!less(usable_obj, batch_bytes)) {
                n_workers = py::int_(1);
                break;
            }
        }
    }
    const py::object num_batches = ceil_quotient(T, t_batch);
    return py::reinterpret_borrow<py::object>(B.SearchPlan)(n_workers, t_batch, num_batches, full_batch_bytes,
                                                            tier_level, expression_type, T_obj, P_obj, N_obj);
}

// --- the conductor ---------------------------------------------------------------

void conductor_init(py::object self, py::object search_plan, py::object feature_dir, py::object signal_dir,
                    py::object manifest, py::object backtester, py::object formula_runner,
                    py::object base_data_dir, py::object era_id, py::object universe_rule_id,
                    py::object roster_veil, py::object valid_universe_id) {
    self.attr(tmn::pyname("search_plan")) = search_plan;
    self.attr(tmn::pyname("manifest")) = manifest;
    self.attr(tmn::pyname("backtester")) = backtester;
    self.attr(tmn::pyname("_formula_runner")) = formula_runner;
    self.attr(tmn::pyname("valid_universe_id")) = resolve_valid_universe_id(valid_universe_id, universe_rule_id);
    self.attr(tmn::pyname("_roster_veil")) = roster_veil;
    if (base_data_dir.is_none()) {
        if (feature_dir.is_none())
            tmn::raise(PyExc_ValueError, "Either (base_data_dir, era_id, universe_rule_id) or feature_dir must be provided");
        self.attr(tmn::pyname("feature_dir")) = feature_dir;
        self.attr(tmn::pyname("signal_dir")) = signal_dir.is_none() ? feature_dir : signal_dir;
        self.attr(tmn::pyname("base_data_dir")) = py::none();
        self.attr(tmn::pyname("era_id")) = B.NO_ERA_CONTEXT;
        self.attr(tmn::pyname("universe_rule_id")) = universe_rule_id.is_none() ? py::reinterpret_borrow<py::object>(B.NO_ERA_CONTEXT)
                                                                   : universe_rule_id;
        return;
    }
    if (era_id.is_none()) tmn::raise(PyExc_ValueError, "era_id is required when base_data_dir is provided");
    // Both ids become directory names, after their prefixes.
    py::str era_part = require_segment(era_id, "era_id", "era");
    py::str universe_part = require_segment(universe_rule_id, "universe_rule_id", "universe_");
    self.attr(tmn::pyname("base_data_dir")) = base_data_dir;
    self.attr(tmn::pyname("era_id")) = era_id;
    self.attr(tmn::pyname("universe_rule_id")) = universe_rule_id;
    py::object dir = B.os_path.attr(tmn::pyname("join"))(base_data_dir, era_part, universe_part);
    self.attr(tmn::pyname("feature_dir")) = dir;
    self.attr(tmn::pyname("signal_dir")) = dir;
}

py::object conductor_compute_batch_plan(py::object self, py::object graph, py::object expression_type,
                                        py::object useful_signals) {
    check_expression_type(expression_type);
    if (useful_signals.is_none()) useful_signals = py::dict();
    py::object plan = self.attr(tmn::pyname("search_plan"));
    const py::object t_batch_obj = plan.attr(tmn::pyname("t_batch"));
    const py::object t_batch = count_of(t_batch_obj, "search_plan.t_batch");
    py::object T_obj = plan.attr(tmn::pyname("T"));
    const py::object T = count_of(T_obj, "search_plan.T");
    const py::object N = count_of(plan.attr(tmn::pyname("N_alloc")), "search_plan.N_alloc");
    // The same refusal as evaluate's: a batch of no rows covers nothing.
    if (less(t_batch, py::int_(1)) && less(py::int_(0), T))
        tmn::raise(PyExc_ValueError, "search_plan.t_batch must be at least 1; got " + text(t_batch_obj));
    const py::object num_batches = less(t_batch, py::int_(1)) ? py::object(py::int_(0)) : ceil_quotient(T, t_batch);
    py::list feature_refs = sorted_names(global("extract_feature_leaf_names")(graph));
    py::list signal_refs;
    if (equals(expression_type, strategy_member()))
        signal_refs = py::list(useful_signals.attr(tmn::pyname("keys"))());
    const py::object num_arrays =
        py::int_(static_cast<long long>(py::len(feature_refs) + py::len(signal_refs)) + kNumContextArrays);
    return py::reinterpret_borrow<py::object>(B.BatchPlan)(t_batch, num_batches, feature_refs, signal_refs,
                                                           num_arrays * t_batch * N * py::int_(kBytesPerElement),
                                                           T_obj);
}

// A plain, writable, C-contiguous float64 array that owns its data and that
// only the caller's reference holds.
bool sole_owned_f64(py::handle a) {
    if (!PyArray_CheckExact(a.ptr()) || Py_REFCNT(a.ptr()) != 1) return false;
    PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(a.ptr());
    return PyArray_TYPE(arr) == NPY_FLOAT64 && PyArray_ISCARRAY(arr) && PyArray_BASE(arr) == nullptr &&
           (PyArray_FLAGS(arr) & NPY_ARRAY_OWNDATA) != 0 && PyArray_ISNOTSWAPPED(arr);
}

// Whether the evaluator module's own dispatch would answer this batch with
// its longitudinal whole-matrix shortcut, asked with what that dispatch
// passes: the rows of the first feature matrix and no data-NaN features. The
// dispatch asks the leaf shortcut first, which takes every leaf graph that
// the longitudinal test accepts (no simple-rank graph passes that test). The
// tests are looked up on the module at call time, as the dispatch does; a
// test that cannot read the graph or the context decides nothing here, and
// the batch goes to the evaluator, which reports what is wrong.
bool takes_longitudinal_shortcut(py::handle graph, py::handle ctx, py::handle states) {
    py::handle fr = B.formula_runner;
    try {
        if (!tmn::has_attr(fr, "_can_use_longitudinal_fast_path") || !tmn::has_attr(fr, "_evaluate_longitudinal_fast"))
            return false;
        py::object features = ctx.attr(tmn::pyname("features"));
        if (py::len(features) == 0) return false;  // refused before any shortcut
        py::object shape = py::getattr(features[py::int_(0)], tmn::pyname("shape"), py::none());
        if (shape.is_none() || py::len(shape) != 2) return false;
        py::object rows = tmn::steal(PyNumber_Index(shape[py::int_(0)].ptr()));
        py::dict kw;
        kw["data_nan_features"] = py::none();
        if (!truthy(fr.attr(tmn::pyname("_can_use_longitudinal_fast_path"))(graph, ctx, states, rows, **kw)))
            return false;
        if (tmn::has_attr(fr, "_can_use_leaf_fast_path") && tmn::has_attr(fr, "_evaluate_leaf_fast") &&
            truthy(fr.attr(tmn::pyname("_can_use_leaf_fast_path"))(graph, ctx, states, **kw)))
            return false;
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Rows of a batch too short for the longitudinal shortcut.
long long longitudinal_sub_batch_rows() {
    long long min_rows = kLongitudinalFastMinRows;
    if (tmn::has_attr(B.formula_runner, "_LONGITUDINAL_FAST_MIN_ROWS")) {
        py::object v = B.formula_runner.attr(tmn::pyname("_LONGITUDINAL_FAST_MIN_ROWS"));
        int overflow = 0;
        const long long got = PyLong_Check(v.ptr()) ? PyLong_AsLongLongAndOverflow(v.ptr(), &overflow) : -1;
        if (got == -1 && PyErr_Occurred()) PyErr_Clear();
        if (overflow == 0 && got > 1) min_rows = got;
    }
    return std::max<long long>(min_rows - 1, 1);
}

py::object conductor_evaluate(py::object self, py::object graph, py::object expression_type, py::object registry,
                              py::object useful_signals, py::object universe, py::object metaparameters,
                              py::object transform_pipeline, py::object stage_data, py::object column_labels,
                              py::object signal_universe_rule_ids, py::object roster_veil, py::object /*current_day_index*/,
                              py::object /*minutes_per_day*/) {
    // 1. Argument checks, before any file is read.
    check_expression_type(expression_type);
    if (universe.is_none())
        tmn::raise(PyExc_ValueError, "universe is required for evaluate(). Pass a (T, N_alloc) float64 array.");
    const bool is_strategy = equals(expression_type, strategy_member());
    py::object own_rule = self.attr(tmn::pyname("universe_rule_id"));
    if (!signal_universe_rule_ids.is_none() && is_strategy && !own_rule.is(B.NO_ERA_CONTEXT) && !own_rule.is_none()) {
        py::list mismatched;
        for (py::handle item : signal_universe_rule_ids.attr(tmn::pyname("items"))()) {
            auto [signal_id, rule_id] = tmn::unpack2(item);
            if (!equals(rule_id, own_rule)) mismatched.append(py::make_tuple(signal_id, rule_id));
        }
        if (py::len(mismatched) > 0) {
            py::list ordered = py::module_::import("builtins").attr(tmn::pyname("sorted"))(
                mismatched, "key"_a = py::module_::import("operator").attr(tmn::pyname("itemgetter"))(0));
            py::list details;
            for (py::handle item : ordered) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                details.append(cat({kv[0], py::str("="), kv[1]}));
            }
            py::str joined = tmn::steal(PyUnicode_Join(py::str(", ").ptr(), details.ptr()));
            raise_text(PyExc_ValueError, {py::str("universe_rule_id mismatch: orchestrator has universe_rule_id="),
                                          own_rule, py::str(" but signals have mismatched universes: "), joined});
        }
    }
    // 2. Defaults.
    if (useful_signals.is_none()) useful_signals = py::dict();
    if (metaparameters.is_none()) metaparameters = py::dict();
    if (stage_data.is_none()) stage_data = py::dict();
    if (transform_pipeline.is_none()) transform_pipeline = py::list();
    if (column_labels.is_none()) column_labels = py::list();
    // 3-4. Transform path.
    py::object eff_mp = py::dict();
    py::object eff_pipeline = py::list();
    py::object per_pool = py::none();
    py::object eval_graph = graph;
    if (is_per_pool_metaparameters(metaparameters)) {
        // A Metaparameters record carries its pools in by_pool; reading them
        // here lets the per-pool results be built instead of failing after
        // every batch has run.
        per_pool = tmn::has_attr(metaparameters, tmn::pyname("items")) ? metaparameters : metaparameters.attr(tmn::pyname("by_pool"));
        // Each pool's transform graph must be buildable before the batches run.
        for (py::handle item : per_pool.attr(tmn::pyname("items"))()) {
            transform_graph_and_features(transform_pipeline, tmn::unpack2(item).second, registry, stage_data,
                                         expression_type);
        }
    } else if (truthy(transform_pipeline)) {
        eff_mp = metaparameters;
        eff_pipeline = transform_pipeline;
        py::object tctx = build_transform_cycle_charter(stage_data, py::none(), expression_type);
        eval_graph = global("combine_signal_and_transforms")(graph, transform_pipeline, metaparameters, registry, tctx);
    }
    const bool combined = truthy(eff_pipeline);
    // 5. Sizes.
    py::object plan = self.attr(tmn::pyname("search_plan"));
    py::tuple ushape = universe.attr(tmn::pyname("shape"));
    const long long T = as_ll(ushape[0]);
    const long long N = as_ll(ushape[1]);
    // The plan's length is an integer of any size: one of at least T rows is
    // the whole era as one batch, so it is held at T (no row index past T).
    const py::object t_batch_obj = plan.attr(tmn::pyname("t_batch"));
    const py::object t_batch = count_of(t_batch_obj, "search_plan.t_batch");
    if (less(t_batch, py::int_(1)) && T > 0)
        tmn::raise(PyExc_ValueError, "search_plan.t_batch must be at least 1; got " + text(t_batch_obj));
    const long long t_len = T == 0 || less(py::int_(T), t_batch) ? T : as_ll(t_batch);
    const long long n_batches = T == 0 ? 0 : ceil_div(T, t_len);
    // 6. Feature names and positions.
    py::set stage_names = stage_data_feature_names(stage_data);
    py::object referenced = global("extract_feature_leaf_names")(eval_graph);
    py::list file_names, stage_used;
    for (py::handle n : sorted_names(referenced)) {
        if (stage_names.contains(n)) stage_used.append(n);
        else file_names.append(n);
    }
    py::dict feature_index;
    long long pos = 0;
    for (py::handle n : file_names) feature_index[n] = py::int_(pos++);
    for (py::handle n : stage_used) feature_index[n] = py::int_(pos++);
    // 7. Strategy signal ids (a snapshot of the caller's mapping).
    py::dict snapshot;
    py::list signal_ids;
    if (is_strategy) {
        snapshot = py::dict(useful_signals);
        for (auto kv : snapshot) signal_ids.append(kv.first);
    }
    // Each file's name is the text that was checked, not the object again: a
    // str subclass whose str() differs from its characters must not pass the
    // check as one name and name another file.
    py::list feature_files, signal_files;
    for (py::handle n : file_names) feature_files.append(cat({require_segment(n, "feature name"), py::str(".arrow")}));
    for (py::handle s : signal_ids) signal_files.append(cat({require_segment(s, "signal id"), py::str(".arrow")}));
    // 8-9. Load checked data files.
    py::object manifest = self.attr(tmn::pyname("manifest"));
    py::object backtester = self.attr(tmn::pyname("backtester"));
    py::object vuid = self.attr(tmn::pyname("valid_universe_id"));
    py::object feature_dir = self.attr(tmn::pyname("feature_dir"));
    py::object signal_dir = self.attr(tmn::pyname("signal_dir"));
    py::list features;
    for (size_t k = 0; k < py::len(file_names); ++k)
        features.append(load_checked(join(feature_dir, feature_files[k]), file_names[k], manifest, backtester, vuid));
    for (py::handle n : stage_used) features.append(stage_data[n]);
    py::list signal_weights, signal_meta;
    for (size_t k = 0; k < py::len(signal_ids); ++k) {
        py::object sid = signal_ids[k];
        signal_weights.append(load_checked(join(signal_dir, signal_files[k]), sid, manifest, backtester, vuid));
        signal_meta.append(snapshot[sid]);
    }
    // 10. Batch set-up.
    py::module_ np = py::reinterpret_borrow<py::module_>(B.np);
    py::object result;  // allocated by the first batch that must be copied into it
    py::object runner = self.attr(tmn::pyname("_formula_runner"));
    py::object mask = roster_veil.is_none() ? self.attr(tmn::pyname("_roster_veil")) : roster_veil;
    py::object mask_source;
    bool row_mode;
    if (mask.is_none()) {
        mask_source = universe;
        row_mode = true;
    } else {
        // The evaluator reads mask row t for a batch's row t, counted from the
        // batch's first row: a mask that covers every row of the era is cut to
        // the batch's rows, so batch b reads rows t_start... as one whole-range
        // batch does. Handed whole, every batch read the mask's first rows
        // again, and the weights depended on the batch length (the host's
        // free memory).
        row_mode = as_ll(mask.attr(tmn::pyname("ndim"))) == 2 && as_ll(py::tuple(mask.attr(tmn::pyname("shape")))[0]) >= T;
        mask_source = mask;
    }
    py::object states = py::none();
    // 11. Batches. The context of the rows [t0, t1), as every batch gets it.
    auto batch_context = [&](long long t0, long long t1) -> py::object {
        py::slice rows(t0, t1, 1);
        py::list bf;
        for (py::handle f : features) bf.append(f[rows]);
        py::object batch_universe = universe[rows];
        py::object batch_mask;
        long long day_index = 0;
        if (row_mode) {
            batch_mask = mask_source[rows];
        } else {
            batch_mask = mask_source;
            const long long last = std::max<long long>(as_ll(py::tuple(mask_source.attr(tmn::pyname("shape")))[0]) - 1, 0);
            day_index = std::min(t0, last);
        }
        py::object batch_stage = slice_stage_data(stage_data, py::int_(t0), py::int_(t1));
        py::dict batch_signals;
        for (size_t k = 0; k < py::len(signal_ids); ++k) {
            py::object meta = signal_meta[k];
            if (meta.is_none()) meta = py::reinterpret_borrow<py::object>(B.SignalStats)();
            batch_signals[signal_ids[k]] = py::reinterpret_borrow<py::object>(B.UsefulSignal)(
                "weights"_a = signal_weights[k][rows], "pnl"_a = py::none(), "metadata"_a = meta);
        }
        return global("EvaluationContext")(
            "features"_a = py::tuple(bf), "feature_index"_a = feature_index, "useful_signals"_a = batch_signals,
            "registry"_a = registry, "universe"_a = batch_universe, "metaparameters"_a = eff_mp,
            "transform_pipeline"_a = eff_pipeline, "stage_data"_a = batch_stage, "column_labels"_a = column_labels,
            "roster_veil"_a = batch_mask, "current_day_index"_a = day_index,
            "transforms_already_combined"_a = py::bool_(combined));
    };
    // One evaluator call over the rows [t0, t1); its states replace the states.
    auto run_batch = [&](py::object ctx, long long t0, long long t1) {
        py::object weights;
        {
            py::object out = runner.attr(tmn::pyname("evaluate"))(eval_graph, ctx, states);
            if (PyTuple_CheckExact(out.ptr()) && PyTuple_GET_SIZE(out.ptr()) == 2) {
                weights = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(out.ptr(), 0));
                states = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(out.ptr(), 1));
            } else if (Py_TYPE(out.ptr()) == reinterpret_cast<PyTypeObject*>(B.RunnerResult.ptr())) {
                // What its iterator yields, read without the iterator.
                weights = out.attr(tmn::pyname("weights"));
                states = out.attr(tmn::pyname("states"));
            } else {
                std::tie(weights, states) = tmn::unpack2(out);
            }
        }
        py::tuple expected = py::make_tuple(t1 - t0, N);
        py::object got = weights.attr(tmn::pyname("shape"));
        if (!equals(got, expected))
            tmn::raise(PyExc_ValueError, "Evaluator returned wrong shape: expected " + text(expected) + ", got " + text(got));
        if (n_batches == 1 && sole_owned_f64(weights)) {
            result = weights;  // the whole window, held by nothing else: the copy would be the same bits
            return;
        }
        if (!result) result = np.attr(tmn::pyname("empty"))(py::make_tuple(T, N), "dtype"_a = np.attr(tmn::pyname("float64")));
        result[py::slice(t0, t1, 1)] = weights;
    };
    for (long long b = 0; b < n_batches; ++b) {
        const long long t0 = b * t_len;
        const long long t1 = std::min(t0 + t_len, T);
        py::object ctx = batch_context(t0, t1);
        // The longitudinal shortcut hands on no states, from which the next
        // batch's stateful operators cannot go on: a batch that another
        // follows and that the evaluator would answer so runs as shorter
        // consecutive batches, each too short for the shortcut, chained like
        // any others. The last batch (a single one too) runs as planned.
        if (b + 1 < n_batches && takes_longitudinal_shortcut(eval_graph, ctx, states)) {
            ctx = py::object();
            const long long step = longitudinal_sub_batch_rows();
            for (long long s0 = t0; s0 < t1; s0 += step) {
                const long long s1 = std::min(s0 + step, t1);
                run_batch(batch_context(s0, s1), s0, s1);
            }
        } else {
            run_batch(std::move(ctx), t0, t1);
        }
    }
    if (!result) result = np.attr(tmn::pyname("empty"))(py::make_tuple(T, N), "dtype"_a = np.attr(tmn::pyname("float64")));
    // 12. Release the loaded matrices before the per-pool pass.
    features = py::list();
    signal_weights = py::list();
    // 13-15.
    if (states.is_none()) states = py::dict();
    if (per_pool.is_none())
        return py::reinterpret_borrow<py::object>(B.EvaluationResult)("weights"_a = result, "function_states"_a = states);
    py::dict pool_weights;
    for (py::handle item : per_pool.attr(tmn::pyname("items"))()) {
        auto [pool_id, pool_mp] = tmn::unpack2(item);
        pool_weights[pool_id] = evaluate_transform_pipeline_dag(result, transform_pipeline, pool_mp, registry,
                                                                universe, stage_data, expression_type);
    }
    return py::reinterpret_borrow<py::object>(B.PerPoolEvaluationResult)(
        "weights"_a = result, "function_states"_a = states, "per_pool_weights"_a = pool_weights);
}

py::object namedtuple(const char* name, std::vector<const char*> fields, py::handle module_name) {
    py::list f;
    for (const char* s : fields) f.append(py::str(s));
    return py::module_::import("collections").attr(tmn::pyname("namedtuple"))(py::str(name), f, "module"_a = module_name);
}

const char* const kSentinelDoc =
    "Marks the absence of an era context.\n\n"
    "A LotConductor is built either from a (base_data_dir, era_id, universe_rule_id)\n"
    "triple or from a bare feature_dir holding staged artifacts without an era\n"
    "context. A None in era_id and universe_rule_id would let path-building code\n"
    "silently build wrong paths, so this marker takes its place; code that needs an\n"
    "era context rejects it with an identity test (`is NO_ERA_CONTEXT`).";

}  // namespace

// Host names are bound as `from module import name` binds them: a missing
// module or name is the ImportError of that statement, and a dependency that
// is there but fails to load (a broken psutil behind the host probes) fails
// this load with its own error; callers that fall back when this module is
// absent must not take a broken one for an absent one.
TMN_MODULE(lot_conductor, m) {
    tmn::import_numpy();
    m.doc() = "Time-batched evaluation of one expression graph over an era's data files.";
    B.module = m.inc_ref();
    py::module_ np = py::module_::import("numpy");
    m.attr(tmn::pyname("np")) = np;
    B.np = leak(np);
    B.os = leak(py::module_::import("os"));
    B.os_path = leak(py::module_::import("os.path"));
    B.hashlib = leak(py::module_::import("hashlib"));
    B.ipc = leak(py::module_::import("pyarrow.ipc"));
    py::object host_sniffer = py::module_::import("tallowmere.simulator_engine.host_sniffer");
    m.attr(tmn::pyname("host_sniffer")) = host_sniffer;
    B.host_sniffer = leak(host_sniffer);
    m.attr(tmn::pyname("EmptyFiltrationError")) =
        tmn::import_name("tallowmere.functions.filtrations_evaluation", "EmptyFiltrationError");
    const char* const kKinded = "tallowmere.functions._kinded_forms";
    B.Metaparameters = leak(tmn::import_name(kKinded, "Metaparameters"));
    B.StageData = leak(tmn::import_name(kKinded, "StageData"));
    m.attr(tmn::pyname("Metaparameters")) = B.Metaparameters;
    m.attr(tmn::pyname("StageData")) = B.StageData;
    const char* const kRunner = "tallowmere.simulator_engine.formula_runner";
    B.EvaluationContext = leak(tmn::import_name(kRunner, "EvaluationContext"));
    B.evaluate_combined_graph = leak(tmn::import_name(kRunner, "evaluate"));
    B.RunnerResult = leak(tmn::import_name(kRunner, "EvaluationResult"));
    B.formula_runner = leak(py::module_::import(kRunner));
    m.attr(tmn::pyname("EvaluationContext")) = B.EvaluationContext;
    m.attr(tmn::pyname("evaluate_combined_graph")) = B.evaluate_combined_graph;
    const char* const kCombine = "tallowmere.simulator_engine._combine";
    B.TRANSFORM_INPUT_FEATURE = leak(tmn::import_name(kCombine, "TRANSFORM_INPUT_FEATURE"));
    B.combine_signal_and_transforms = leak(tmn::import_name(kCombine, "combine_signal_and_transforms"));
    m.attr(tmn::pyname("TRANSFORM_INPUT_FEATURE")) = B.TRANSFORM_INPUT_FEATURE;
    m.attr(tmn::pyname("combine_signal_and_transforms")) = B.combine_signal_and_transforms;
    B.extract_feature_leaf_names =
        leak(tmn::import_name("tallowmere.simulator_engine._dag_aids", "extract_feature_leaf_names"));
    m.attr(tmn::pyname("extract_feature_leaf_names")) = B.extract_feature_leaf_names;
    const char* const kTypes = "tallowmere.simulator_engine._types";
    for (const char* name : {"ExpressionType", "EvaluationResult", "SignalStats", "Manifest",
                             "FeatureIntegrityError", "UsefulSignal", "TransformStage"})
        m.attr(name) = tmn::import_name(kTypes, name);
    B.ExpressionType = leak(m.attr(tmn::pyname("ExpressionType")));
    B.EvaluationResult = leak(m.attr(tmn::pyname("EvaluationResult")));
    B.SignalStats = leak(m.attr(tmn::pyname("SignalStats")));
    B.FeatureIntegrityError = leak(m.attr(tmn::pyname("FeatureIntegrityError")));
    B.UsefulSignal = leak(m.attr(tmn::pyname("UsefulSignal")));

    // Constants.
    m.attr(tmn::pyname("SAFETY_MARGIN")) = py::float_(kSafetyMargin);
    m.attr(tmn::pyname("BYTES_PER_ELEMENT")) = py::int_(kBytesPerElement);
    m.attr(tmn::pyname("NUM_CONTEXT_ARRAYS")) = py::int_(kNumContextArrays);
    m.attr(tmn::pyname("DEFAULT_VALID_UNIVERSE_ID")) = py::str(kDefaultValidUniverseId);

    // The no-era marker: one falsy instance, compared by identity.
    py::dict sns = tmn::class_namespace(m, kSentinelDoc);
    sns["_instance"] = py::none();
    sns["__new__"] = tmn::builtins().attr(tmn::pyname("staticmethod"))(py::cpp_function(
        [](py::object cls) {
            if (cls.attr(tmn::pyname("_instance")).is_none())
                py::setattr(cls, tmn::pyname("_instance"), tmn::builtins().attr(tmn::pyname("object")).attr(tmn::pyname("__new__"))(cls));
            return cls.attr(tmn::pyname("_instance"));
        },
        py::name("__new__"), py::arg("cls")));
    sns["__bool__"] = tmn::method_object("__bool__", [](py::object) { return false; });
    sns["__repr__"] = tmn::method_object("__repr__", [](py::object) { return py::str("NO_ERA_CONTEXT"); });
    py::object sentinel_cls = tmn::make_class(m, "_NoEraContextSentinel", py::make_tuple(), sns);
    py::object sentinel = sentinel_cls();
    m.attr(tmn::pyname("NO_ERA_CONTEXT")) = sentinel;
    B.NO_ERA_CONTEXT = leak(sentinel);

    py::object modname = m.attr(tmn::pyname("__name__"));
    py::object search_plan = namedtuple("SearchPlan", {"n_workers", "t_batch", "num_batches", "full_batch_bytes",
                                                       "tier_level", "expression_type", "T", "P", "N_alloc"}, modname);
    m.attr(tmn::pyname("SearchPlan")) = search_plan;
    B.SearchPlan = leak(search_plan);
    py::object batch_plan = namedtuple("BatchPlan", {"t_batch", "num_batches", "feature_refs", "signal_refs",
                                                     "estimated_memory_bytes", "t_epoch"}, modname);
    m.attr(tmn::pyname("BatchPlan")) = batch_plan;
    B.BatchPlan = leak(batch_plan);
    py::object tcc = namedtuple("_TransformCycleCharter", {"pool_id", "universe_tag", "factor_epoch", "stage_data"},
                                modname);
    m.attr(tmn::pyname("_TransformCycleCharter")) = tcc;
    B.TransformCycleCharter = leak(tcc);

    // Functions.
    m.def("compute_search_plan", &compute_search_plan, py::arg("expression_type"), py::arg("cycle_charter"),
          py::arg("requested_n_jobs") = -1, py::arg("reduction_has_state") = true,
          "Compute the batch tier and worker count for a search.");
    m.def("_compute_sha256", &compute_sha256, py::arg("file_path"));
    m.def("_check_integrity", &check_integrity, py::arg("file_path"), py::arg("name"), py::arg("manifest"));
    m.def("_reconstruct_feature", &reconstruct_feature, py::arg("backtester"), py::arg("file_path"),
          py::arg("valid_universe_id"));
    m.def("_resolve_reconstruction_valid_universe_id", &resolve_valid_universe_id, py::arg("valid_universe_id"),
          py::arg("universe_rule_id"));
    m.def("_read_wide_format_pnl", &read_wide_format_pnl, py::arg("file_path"));
    m.def("_raise_no_era_context", &raise_no_era_context, py::arg("attr"));
    m.def("_slice_stage_data", &slice_stage_data, py::arg("stage_data"), py::arg("t_start"), py::arg("t_end"));
    m.def("_stage_data_feature_names", &stage_data_feature_names, py::arg("stage_data"));
    m.def("build_roster_veil_window", &build_roster_veil_window, py::arg("valid_mask"),
          py::arg("start_row_offset") = py::none(), py::arg("window_size") = 5);
    m.def("_is_per_pool_metaparameters", &is_per_pool_metaparameters, py::arg("metaparameters"));
    m.def(
        "_plain_graph_copy",
        [](py::handle graph) -> py::object {
            bool ok = true;
            py::object copy = plain_copy(graph.ptr(), 0, ok);
            return ok ? copy : py::object(py::none());
        },
        py::arg("graph"));
    m.def(
        "_compare_plain_graph", [](py::handle graph, py::handle copy) { return compare_plain(graph.ptr(), copy.ptr()); },
        py::arg("graph"), py::arg("copy"));
    m.def(
        "_same_key_parts", [](py::handle value, py::handle read_back) { return same_key_value(value.ptr(), read_back.ptr(), 0); },
        py::arg("value"), py::arg("read_back"));
    m.def("_build_transform_cycle_charter", &build_transform_cycle_charter, py::arg("stage_data"),
          py::arg("pool_id") = py::none(), py::arg("expression_type") = py::none());
    m.def("_evaluate_transform_pipeline_dag", &evaluate_transform_pipeline_dag, py::arg("raw_weights"),
          py::arg("transform_pipeline"), py::arg("pool_mp"), py::arg("registry"), py::arg("universe"),
          py::arg("stage_data"), py::arg("expression_type"));

    // PerPoolEvaluationResult: three plain attributes.
    py::dict pns = tmn::class_namespace(m, "Stitched raw weights, the last operator states and each pool's transformed weights.");
    pns["__init__"] = tmn::method_object(
        "__init__",
        [](py::object self, py::object weights, py::object function_states, py::object per_pool_weights) {
            self.attr(tmn::pyname("weights")) = weights;
            self.attr(tmn::pyname("function_states")) = function_states;
            self.attr(tmn::pyname("per_pool_weights")) = per_pool_weights;
        },
        py::arg("weights"), py::arg("function_states"), py::arg("per_pool_weights"));
    py::object ppr = tmn::make_class(m, "PerPoolEvaluationResult", py::make_tuple(), pns);
    B.PerPoolEvaluationResult = leak(ppr);

    // LotConductor.
    py::dict cns = tmn::class_namespace(m, "Manages batched evaluation of expressions.");
    cns["__init__"] = tmn::method_object(
        "__init__", &conductor_init, py::arg("search_plan"), py::arg("feature_dir") = py::none(),
        py::arg("signal_dir") = py::none(), py::arg("manifest") = py::none(), py::arg("backtester") = py::none(),
        py::arg("formula_runner") = py::none(), py::kw_only(), py::arg("base_data_dir") = py::none(),
        py::arg("era_id") = py::none(), py::arg("universe_rule_id") = py::none(), py::arg("roster_veil") = py::none(),
        py::arg("valid_universe_id") = py::none());
    cns["evaluate"] = tmn::method_object(
        "evaluate", &conductor_evaluate, py::arg("graph"), py::arg("expression_type"), py::arg("registry") = py::none(),
        py::arg("useful_signals") = py::none(), py::arg("universe") = py::none(), py::arg("metaparameters") = py::none(),
        py::arg("transform_pipeline") = py::none(), py::arg("stage_data") = py::none(),
        py::arg("column_labels") = py::none(), py::arg("signal_universe_rule_ids") = py::none(),
        py::arg("roster_veil") = py::none(), py::arg("current_day_index") = 0, py::arg("minutes_per_day") = 1440,
        py::doc("Evaluate a graph using T-dimension batching"));
    cns["compute_batch_plan"] = tmn::method_object("compute_batch_plan", &conductor_compute_batch_plan,
                                                   py::arg("graph"), py::arg("expression_type"),
                                                   py::arg("useful_signals") = py::none());
    tmn::make_class(m, "LotConductor", py::make_tuple(), cns);
}
