// The local runtime's backtest arithmetic in native code: the booking of a
// weight window against its returns, the window's statistics, correlation
// and MI (kernels/backtest_kernels.hpp). tallowmere._runtime.backtest calls
// it and keeps the numpy formulation, which gives the same bits, as its
// reference. Arrays are checked here; the kernels run without the
// interpreter lock.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "py/npy.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "kernels/backtest_kernels.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_runtime_backtest_core {

namespace py = pybind11;
namespace bt = tmn::bt;

namespace {

PyArrayObject* f64_array(py::handle o, int ndim, bool writeable, const char* what) {
    if (!PyArray_Check(o.ptr())) tmn::raise(PyExc_TypeError, std::string(what) + " must be a numpy array");
    PyArrayObject* a = tmn::as_pyarray(o);
    if (PyArray_TYPE(a) != NPY_FLOAT64 || PyArray_NDIM(a) != ndim || !PyArray_ISCARRAY_RO(a) ||
        (writeable && !PyArray_ISWRITEABLE(a)))
        tmn::raise(PyExc_ValueError, std::string(what) + " must be a C-contiguous float64 array of " +
                                         std::to_string(ndim) + " dimension(s)");
    return a;
}

const double* data(PyArrayObject* a) { return static_cast<const double*>(PyArray_DATA(a)); }

py::object new_vector(npy_intp n) { return tmn::npy_empty_f64(n); }
double* data_of(py::handle a) { return static_cast<double*>(PyArray_DATA(tmn::as_pyarray(a))); }

// book(weights, returns, nets, cost_rate, annualization, primary, source=None):
// `weights` (rows, n) is cleaned in place (non-finite entries 0), or, given
// `source` (the same shape, not overlapping it), is filled with `source`
// cleaned, in the same pass; `returns` the same shape; nets[c] whether column c is a net column. Returns
// (series, infinite, first, book, columns, primary_sum): series one PnL vector
// per column, first the first row with a position (-1 for none); book the
// window's statistics and columns one (sharpe, mean, drawdown) per column,
// both None unless the window holds two rows of PnL after the first position.
py::tuple book(py::object weights, py::object returns, py::sequence nets, double cost_rate, double annualization,
               Py_ssize_t primary, py::object source) {
    PyArrayObject* w = f64_array(weights, 2, true, "weights");
    PyArrayObject* r = f64_array(returns, 2, false, "returns");
    const npy_intp rows = PyArray_DIM(w, 0), n = PyArray_DIM(w, 1);
    if (PyArray_DIM(r, 0) != rows || PyArray_DIM(r, 1) != n)
        tmn::raise(PyExc_ValueError, "returns do not match the weights' shape");
    const double* src = static_cast<const double*>(PyArray_DATA(w));
    if (!source.is_none()) {
        PyArrayObject* s = f64_array(source, 2, false, "source");
        if (PyArray_DIM(s, 0) != rows || PyArray_DIM(s, 1) != n)
            tmn::raise(PyExc_ValueError, "source does not match the weights' shape");
        // The pass reads each source row after writing the rows before it.
        const char* s0 = static_cast<const char*>(PyArray_DATA(s));
        const char* w0 = static_cast<const char*>(PyArray_DATA(w));
        const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(n) * sizeof(double);
        if (bytes > 0 && s0 < w0 + bytes && w0 < s0 + bytes)
            tmn::raise(PyExc_ValueError, "source overlaps the weights");
        src = reinterpret_cast<const double*>(s0);
    }
    const Py_ssize_t cols = py::len(nets);
    if (primary < 0 || primary >= cols) tmn::raise(PyExc_ValueError, "primary column out of range");
    std::vector<char> net(static_cast<size_t>(cols));
    for (Py_ssize_t c = 0; c < cols; ++c) net[static_cast<size_t>(c)] = tmn::truthy(nets[c]);
    std::vector<double> gross(static_cast<size_t>(rows)), trades(static_cast<size_t>(rows)),
        pnl(static_cast<size_t>(rows));
    py::list series;
    std::vector<double*> sp;
    for (Py_ssize_t c = 0; c < cols; ++c) {
        py::object v = new_vector(rows);
        sp.push_back(data_of(v));
        series.append(v);
    }
    double* wp = static_cast<double*>(PyArray_DATA(w));
    const double* rp = data(r);
    bool infinite;
    npy_intp first = -1;
    bool stats = false;
    bt::BookStats bs;
    struct Column {
        double sharpe, mean, drawdown;
    };
    std::vector<Column> per(static_cast<size_t>(cols));
    double primary_sum = 0.0;
    {
        tmn::unlocked nogil;
        std::vector<double> scratch;
        infinite = bt::book(src, wp, rp, rows, n, gross.data(), trades.data(), pnl.data(), scratch);
        for (Py_ssize_t c = 0; c < cols; ++c)
            for (npy_intp t = 0; t < rows; ++t)
                sp[static_cast<size_t>(c)][t] = net[static_cast<size_t>(c)] ? pnl[t] - cost_rate * trades[t] : pnl[t];
        for (npy_intp t = 0; t < rows && first < 0; ++t)
            if (gross[t] > 0.0) first = t;
        stats = !infinite && first >= 0 && first + 2 <= rows;
        if (stats) {
            bs = bt::book_stats(wp, gross.data(), trades.data(), rows, n, first, scratch);
            const npy_intp m = rows - first - 1;
            for (Py_ssize_t c = 0; c < cols; ++c) {
                const double* s = sp[static_cast<size_t>(c)] + first + 1;
                per[static_cast<size_t>(c)] = {bt::sharpe(s, m, annualization, scratch), bt::mean(s, m), bt::drawdown(s, m)};
            }
            primary_sum = bt::sum(sp[static_cast<size_t>(primary)] + first + 1, m);
        }
    }
    py::object book_out = py::none(), columns_out = py::none();
    if (stats) {
        book_out = py::make_tuple(bs.turnover, bs.delta_exposure, bs.max_weight, bs.long_count, bs.short_count,
                                  bs.abs_weight_sum_mean, bs.traded);
        py::list cl;
        for (const Column& c : per) cl.append(py::make_tuple(c.sharpe, c.mean, c.drawdown));
        columns_out = cl;
    }
    return py::make_tuple(series, infinite, first, book_out, columns_out, primary_sum);
}

// correlation(candidate, others, start): the largest absolute correlation.
double correlation(py::object candidate, py::sequence others, Py_ssize_t start) {
    PyArrayObject* c = f64_array(candidate, 1, false, "candidate");
    std::vector<py::object> held;
    std::vector<PyArrayObject*> o;
    for (py::handle x : others) {
        held.push_back(py::reinterpret_borrow<py::object>(x));
        o.push_back(f64_array(x, 1, false, "series"));
    }
    double best = 0.0;
    tmn::unlocked nogil;
    std::vector<double> scratch;
    for (PyArrayObject* x : o) {
        const double r = bt::abs_correlation(data(c), PyArray_DIM(c, 0), data(x), PyArray_DIM(x, 0),
                                             start < 0 ? 0 : start, scratch);
        if (r > best) best = r;
    }
    return 1.0 < best ? 1.0 : best;
}

// mi(candidate, pool, annualization, start).
double mi(py::object candidate, py::sequence pool, double annualization, Py_ssize_t start) {
    PyArrayObject* c = f64_array(candidate, 1, false, "candidate");
    std::vector<py::object> held;
    std::vector<const double*> ptrs;
    std::vector<bt::i64> sizes;
    for (py::handle x : pool) {
        held.push_back(py::reinterpret_borrow<py::object>(x));
        PyArrayObject* a = f64_array(x, 1, false, "series");
        ptrs.push_back(data(a));
        sizes.push_back(PyArray_DIM(a, 0));
    }
    tmn::unlocked nogil;
    std::vector<double> scratch;
    return bt::pnl_mi(data(c), PyArray_DIM(c, 0), ptrs.data(), sizes.data(), static_cast<bt::i64>(ptrs.size()),
                      annualization, start < 0 ? 0 : start, scratch);
}

}  // namespace

void install(py::module_& m) {
    m.doc() = "Native arithmetic of the local runtime's backtest (tallowmere._runtime.backtest).";
    m.def("book", &book, py::arg("weights"), py::arg("returns"), py::arg("nets"), py::arg("cost_rate"),
          py::arg("annualization"), py::arg("primary"), py::arg("source") = py::none(),
          "Book a cleaned weight window against its returns; the series, the first position and the statistics.");
    m.def("correlation", &correlation, py::arg("candidate"), py::arg("others"), py::arg("start"),
          "The largest absolute Pearson correlation of the candidate with the others (0.0 for none).");
    m.def("mi", &mi, py::arg("candidate"), py::arg("pool"), py::arg("annualization"), py::arg("start"),
          "How much the candidate lifts the pool's annualised Sharpe ratio.");
}

const host_native::Registered registered{"tallowmere._runtime._backtest_core", &install};

}  // namespace host_runtime_backtest_core
