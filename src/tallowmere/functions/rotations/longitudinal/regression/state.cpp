// State operations of the regression rotations: the saved mapping over the
// class's state keys, its restore (all entries converted and checked before
// the first attribute changes), reset in place, growth of the instrument
// capacity (the checkpoint hooks are the family's own).
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "module.hpp"
#include "py/ordinary_error.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/state_staging.hpp"
#include "py/step_lock.hpp"

namespace tmn::regression {

namespace {


bool is_array(py::handle v) { return py::isinstance(v, numpy().attr("ndarray")); }

std::string attr_of(const std::string& key) { return "_" + key; }

std::vector<std::string> class_keys(py::handle self, const char* which) {
    std::vector<std::string> keys;
    for (py::handle k : py::tuple(py::getattr(py::type::handle_of(self), which))) keys.push_back(tmn::str(k));
    return keys;
}

std::vector<std::string> base_keys() {
    std::vector<std::string> keys;
    for (const Field& f : kBase) keys.emplace_back(f.key);
    keys.emplace_back("head");
    keys.emplace_back("count");
    return keys;
}

template <size_t K>
std::vector<std::string> field_keys(const Field (&fields)[K]) {
    std::vector<std::string> keys;
    for (const Field& f : fields) keys.emplace_back(f.key);
    return keys;
}

// The instance's window as the restore checks "count" against it, taken by
// the rule the step reads it with (any integer by __index__, not a bool):
// a window the constructor and the step accept, such as a numpy integer of
// no dimensions, must not make its own saved state unrestorable.
long long instance_window(py::handle self) {
    py::object w = py::getattr(self, "window");
    PyObject* index = nullptr;
    if (!PyBool_Check(w.ptr()) && PyIndex_Check(w.ptr())) {
        index = PyNumber_Index(w.ptr());  // a float array has the slot but refuses
        if (index == nullptr && !tmn::clear_ordinary_error()) throw py::error_already_set();
    }
    if (index == nullptr)
        tmn::raise(PyExc_TypeError, "Operator window must be an integer; got " + tmn::type_name(w));
    py::int_ v = py::reinterpret_steal<py::int_>(index);
    if (v < py::int_(1) || v > py::int_(10080))
        tmn::raise(PyExc_ValueError, "Operator window " + tmn::str(v) + " out of valid range [1, 10080]");
    return v.cast<long long>();
}

void stage(py::handle self, py::handle state, const std::vector<std::string>& keys, long long window,
           py::dict& staged) {
    std::vector<const char*> names;
    for (const std::string& k : keys) names.push_back(k.c_str());
    py::dict part = tmn::staging::entries(self, state, names, window, /*number_fills=*/true);
    for (auto item : part) staged[item.first] = item.second;
}

// All of `keys` in `state`, tested in order up to the first one missing.
bool has_all(py::handle state, const std::vector<std::string>& keys) {
    for (const std::string& k : keys)
        if (!tmn::contains(state, py::str(k))) return false;
    return true;
}

py::object copy_value(py::handle v) {
    if (is_array(v)) return v.attr("copy")();
    if (tmn::staging::is_integer(v)) return py::int_(py::reinterpret_borrow<py::object>(v));
    return py::reinterpret_borrow<py::object>(v);
}

// `arr` grown to `n` along its last axis (Ax::NW arrays: its first), new
// entries `fill`, in element type `dtype`.
py::object grown(py::handle arr, py::handle n, py::handle fill, py::handle dtype, bool rows) {
    py::tuple shape(arr.attr("shape"));
    const size_t nd = shape.size();
    py::list new_shape;
    for (size_t d = 0; d < nd; ++d) new_shape.append((rows ? d == 0 : d + 1 == nd) ? py::object(py::reinterpret_borrow<py::object>(n)) : py::object(shape[d]));
    py::object out = numpy().attr("full")(py::tuple(new_shape), fill, dtype);
    py::tuple idx(nd);
    const size_t axis = rows ? 0 : nd - 1;
    for (size_t d = 0; d < nd; ++d)
        idx[d] = d == axis ? py::slice(py::none(), shape[d], py::none()) : py::slice(py::none(), py::none(), py::none());
    out[idx] = arr;
    return out;
}

}  // namespace

py::dict get_state(Kind kind, py::object self) {
    tmn::StepGuard step(self);  // a snapshot never catches a step half done
    // The extreme ratios' steps leave the sorted windows as they were; a
    // saved state carries them up to date.
    if (kind == Kind::Extreme) {
        if (own_hook(self, Native::RebuildSortedExtrema))
            rebuild_sorted_windows(self);
        else
            self.attr("_rebuild_sorted_extrema")();
    }
    py::dict out;
    for (const std::string& key : class_keys(self, "_STATE_KEYS"))
        out[py::str(key)] = copy_value(py::getattr(self, attr_of(key).c_str()));
    if (kind == Kind::Forward)
        for (const char* key : kForwardKeys) out[key] = copy_value(py::getattr(self, attr_of(key).c_str()));
    return out;
}

void set_state(Kind kind, py::object self, py::object state) {
    tmn::StepGuard step(self);
    tmn::staging::require_mapping(state);
    const long long window = instance_window(self);
    py::dict staged;
    // The extreme and rank operators restore the base's keys and complete
    // their own from the rings; the others follow their class's keys.
    const bool own_keys = kind != Kind::Extreme && kind != Kind::Amgm;
    stage(self, state, own_keys ? class_keys(self, "_STATE_KEYS") : base_keys(), window, staged);
    bool sorted_given = false, deques_given = false;
    if (kind == Kind::Forward) {
        // A state fits an instance of the same window and lag only; the two
        // are taken from the state when present and must agree.
        for (const char* key : {"total_window", "window_fwd"}) {
            py::str k(key);
            if (!tmn::contains(state, k)) continue;
            py::object given = tmn::staging::item(state, k);
            py::object mine = py::getattr(self, attr_of(key).c_str());
            if (!tmn::staging::is_integer(given))
                tmn::raise(PyExc_TypeError, tmn::staging::key_text(k) + " must be an integer; got " +
                                                tmn::type_name(given));
            if (!given.equal(mine))
                tmn::raise(PyExc_ValueError, tmn::staging::key_text(k) + " is " + tmn::str(given) +
                                                 "; this operator's is " + tmn::str(mine));
        }
        stage(self, state, {"delay_ring", "delay_head", "delay_count"}, window, staged);
    }
    if (kind == Kind::Extreme || kind == Kind::Amgm) {
        const std::vector<std::string> sorted = field_keys(kSorted);
        sorted_given = has_all(state, sorted);
        if (sorted_given) stage(self, state, sorted, window, staged);
    }
    if (kind == Kind::Extreme) {
        const std::vector<std::string> deques = field_keys(kDeques);
        deques_given = has_all(state, deques);
        if (deques_given) stage(self, state, deques, window, staged);
    }
    complete_and_validate(kind, self, staged, sorted_given, deques_given);
    // A derived group the state lacks is rebuilt by the instance's own
    // helper where it brings one: the live arrays are left for it, and it
    // runs once the rest of the state is in place.
    const char* sorted_hook = nullptr;
    if (!sorted_given && kind == Kind::Extreme && !own_hook(self, Native::RebuildSortedExtrema))
        sorted_hook = "_rebuild_sorted_extrema";
    if (!sorted_given && kind == Kind::Amgm && !own_hook(self, Native::RebuildSortedInputs))
        sorted_hook = "_rebuild_sorted_inputs";
    const bool deque_hook = kind == Kind::Extreme && !deques_given &&
                            !(own_hook(self, Native::RebuildExtremeDeques) && own_hook(self, Native::PushExtremeDeque));
    auto leave = [&](const auto& fields) {
        for (const Field& f : fields)
            if (PyDict_DelItemString(staged.ptr(), f.key) < 0) PyErr_Clear();
    };
    if (sorted_hook) leave(kSorted);
    if (deque_hook) leave(kDeques);
    py::object copyto = numpy().attr("copyto");
    for (auto item : staged) {
        const std::string name = attr_of(tmn::str(item.first));
        py::object current = py::getattr(self, name.c_str());
        if (is_array(current))
            copyto(current, item.second);
        else
            py::setattr(self, name.c_str(), item.second);
    }
    if (sorted_hook) self.attr(sorted_hook)();
    if (deque_hook) self.attr("_rebuild_extreme_deques")();
}

void reset(Kind kind, py::object self) {
    tmn::StepGuard step(self);
    auto zero = [&](const Field& f) { py::getattr(self, f.attr).attr("fill")(0); };
    if (kind == Kind::Slope) {
        for (const Field& f : kSlope) zero(f);
    } else {
        for (const Field& f : kBase) zero(f);
    }
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
    if (kind == Kind::Forward) {
        self.attr("_delay_ring").attr("fill")(numpy().attr("nan"));
        self.attr("_delay_head") = py::int_(0);
        self.attr("_delay_count") = py::int_(0);
    }
    if (kind == Kind::Extreme || kind == Kind::Amgm)
        for (const Field& f : kSorted) zero(f);
    if (kind == Kind::Extreme)
        for (const Field& f : kDeques) zero(f);
}

// Every new array is built before the first replaces an old one, so a
// failure leaves the instance as it was.
void resize(Kind kind, py::object self, py::object new_n_alloc) {
    tmn::StepGuard step(self);
    py::object old = py::getattr(self, "_n_alloc");
    if (new_n_alloc <= old)
        tmn::raise(PyExc_ValueError, "resize() only supports growth. Current N_alloc=" + tmn::str(old) +
                                         ", requested=" + tmn::str(new_n_alloc) + ".");
    py::object n = tmn::steal(PyNumber_Index(new_n_alloc.ptr()));
    py::module_ np = numpy();
    py::object zero = py::int_(0);
    std::vector<std::pair<std::string, py::object>> plan;
    for (const std::string& key : class_keys(self, "_ARRAY_KEYS")) {
        py::object arr = py::getattr(self, attr_of(key).c_str());
        plan.emplace_back(attr_of(key), grown(arr, n, zero, arr.attr("dtype"), false));
    }
    if (kind == Kind::Forward) {
        py::object ring = self.attr("_delay_ring");
        plan.emplace_back("_delay_ring", grown(ring, n, np.attr("nan"), ring.attr("dtype"), false));
    }
    auto grow_fields = [&](const auto& fields) {
        for (const Field& f : fields)
            plan.emplace_back(f.attr, grown(py::getattr(self, f.attr), n, zero, np.attr(dtype_name(f.dt)),
                                            f.ax == Ax::NW));
    };
    if (kind == Kind::Extreme || kind == Kind::Amgm) grow_fields(kSorted);
    if (kind == Kind::Extreme) grow_fields(kDeques);
    py::object buf = np.attr("empty")(n, np.attr("float64"));
    for (auto& [name, arr] : plan) py::setattr(self, name.c_str(), arr);
    self.attr("_output_buf") = buf;
    self.attr("_n_alloc") = n;
}

}  // namespace tmn::regression
