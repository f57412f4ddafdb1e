// The local runtime's backtest arithmetic in native code: the booking of a
// weight window against its returns, the window's statistics, correlation
// and MI (kernels/backtest_kernels.hpp). tallowmere._runtime.backtest calls
// it and keeps the numpy formulation, which gives the same bits, as its
// reference. Arrays are checked here; the kernels run without the
// interpreter lock.
//
// It also carries the framing of the evaluation processes' channel
// (tallowmere._runtime.workers): an 8-byte big-endian length, then the
// message. A request is sent and its reply read in one call that gives the
// interpreter lock up once for the whole round trip, where the socket
// module's calls gave it up and took it back at each send and read.
#include <pybind11/pybind11.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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

// book(weights, returns, nets, cost_rate, annualization, primary):
// `weights` (rows, n) is cleaned in place (non-finite entries 0); `returns`
// the same shape; nets[c] whether column c is a net column. Returns
// (series, infinite, first, book, columns, primary_sum): series one PnL vector
// per column, first the first row with a position (-1 for none); book the
// window's statistics and columns one (sharpe, mean, drawdown) per column,
// both None unless the window holds two rows of PnL after the first position.
py::tuple book(py::object weights, py::object returns, py::sequence nets, double cost_rate, double annualization,
               Py_ssize_t primary) {
    PyArrayObject* w = f64_array(weights, 2, true, "weights");
    PyArrayObject* r = f64_array(returns, 2, false, "returns");
    const npy_intp rows = PyArray_DIM(w, 0), n = PyArray_DIM(w, 1);
    if (PyArray_DIM(r, 0) != rows || PyArray_DIM(r, 1) != n)
        tmn::raise(PyExc_ValueError, "returns do not match the weights' shape");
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
        infinite = bt::book(wp, rp, rows, n, gross.data(), trades.data(), pnl.data(), scratch);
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

// ---------------------------------------------------------------- channel frames

constexpr size_t kHead = 8;
constexpr uint64_t kMost = uint64_t{1} << 32;  // a length beyond it is a garbled header (as the Python side's _MOST)

// A signal that ends a blocking call runs its handler, as the socket
// module's calls do (PEP 475): an exception from it ends the exchange.
void signals_checked() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

[[noreturn]] void raise_errno(int err) {
    py::gil_scoped_acquire gil;
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

[[noreturn]] void raise_closed() {
    py::gil_scoped_acquire gil;
    tmn::raise(PyExc_EOFError, "the other end closed the channel");
}

// The channel's socket and the descriptor the call started with. Another
// thread may close the socket while a call waits (a process stopped without
// its lock), and the descriptor's number goes to the next file opened, the
// socket of a process started in its place say: a call that went on reading
// by number would take that channel's bytes. Every system call after the
// first send and the first read looks the socket's descriptor up again, as
// each call of the socket module does, and finds it closed (EBADF, the
// socket module's error for a closed socket).
struct Stream {
    PyObject* sock;  // borrowed: the caller's argument, alive for the call
    int fd;
    bool sent = false;
    bool read = false;

    void still_open() const {
        py::gil_scoped_acquire gil;
        const int now = py::cast<int>(py::reinterpret_borrow<py::object>(sock).attr("fileno")());
        if (now != fd) {
            errno = EBADF;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
    }
};

int descriptor(py::handle sock) {
    return py::cast<int>(sock.attr("fileno")());
}

void send_all(Stream& s, const char* head, const char* body, size_t size) {
    size_t sent = 0;
    const size_t total = kHead + size;
    while (sent < total) {
        if (s.sent) s.still_open();
        s.sent = true;
        iovec iov[2];
        int n = 0;
        if (sent < kHead) {
            iov[n++] = {const_cast<char*>(head + sent), kHead - sent};
            if (size) iov[n++] = {const_cast<char*>(body), size};
        } else {
            iov[n++] = {const_cast<char*>(body + (sent - kHead)), total - sent};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n);
        const ssize_t got = ::sendmsg(s.fd, &msg, MSG_NOSIGNAL);
        if (got < 0) {
            if (errno == EINTR) {
                signals_checked();
                continue;
            }
            raise_errno(errno);
        }
        sent += static_cast<size_t>(got);
    }
}

// One read into buf[have, cap), at least one byte; EOFError at the end of
// the stream.
size_t read_some(Stream& s, char* buf, size_t cap, size_t have, int flags) {
    for (;;) {
        if (s.read) s.still_open();
        s.read = true;
        const ssize_t got = ::recv(s.fd, buf + have, cap - have, flags);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) raise_closed();
        if (errno == EINTR) {
            signals_checked();
            continue;
        }
        raise_errno(errno);
    }
}

void put_head(unsigned char* head, size_t size) {
    for (size_t i = 0; i < kHead; ++i) head[i] = static_cast<unsigned char>(size >> (8 * (kHead - 1 - i)));
}

// The bytearray's storage, held still for the call: a resize while the lock
// is given up would move it under the reads.
class Exported {
public:
    explicit Exported(py::handle buffer) {
        if (PyObject_GetBuffer(buffer.ptr(), &view_, PyBUF_WRITABLE) != 0) throw py::error_already_set();
    }
    ~Exported() { PyBuffer_Release(&view_); }
    Exported(const Exported&) = delete;
    Exported& operator=(const Exported&) = delete;
    char* data() const { return static_cast<char*>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

// frame_exchange(sock, message, buffer, have): send `message` (bytes, or
// None to send nothing) framed on the socket `sock`, then read the next
// frame. `buffer` (a bytearray of at least 8 bytes) holds in its first
// `have` bytes what was read of the stream beyond the last frame returned.
// Returns (body, have, size): body the next frame's bytes and have the bytes
// left in `buffer` after it; body None for an announced size past any reply
// (the stream is out of step).
py::tuple frame_exchange(py::object sock, py::object message, py::object buffer, Py_ssize_t have) {
    if (!PyByteArray_Check(buffer.ptr())) tmn::raise(PyExc_TypeError, "buffer must be a bytearray");
    const char* body = nullptr;
    size_t size = 0;
    if (!message.is_none()) {
        if (!PyBytes_Check(message.ptr())) tmn::raise(PyExc_TypeError, "message must be bytes");
        body = PyBytes_AS_STRING(message.ptr());
        size = static_cast<size_t>(PyBytes_GET_SIZE(message.ptr()));
    }
    Exported held_buffer(buffer);
    char* buf = held_buffer.data();
    const size_t cap = held_buffer.size();
    if (cap < kHead) tmn::raise(PyExc_ValueError, "buffer must hold a frame header");
    if (have < 0 || static_cast<size_t>(have) > cap) tmn::raise(PyExc_ValueError, "have out of range of the buffer");
    Stream s{sock.ptr(), descriptor(sock)};
    size_t held = static_cast<size_t>(have);
    uint64_t announced = 0;
    {
        tmn::unlocked nogil;
        if (body != nullptr) {
            unsigned char head[kHead];
            put_head(head, size);
            send_all(s, reinterpret_cast<const char*>(head), body, size);
        }
        while (held < kHead) held += read_some(s, buf, cap, held, 0);
        for (size_t i = 0; i < kHead; ++i) announced = (announced << 8) | static_cast<unsigned char>(buf[i]);
        if (announced <= kMost && kHead + announced > held && kHead + announced <= cap) {
            // The whole frame fits the buffer: read on until it is in.
            while (held < kHead + announced) held += read_some(s, buf, cap, held, 0);
        }
    }
    if (announced > kMost) return py::make_tuple(py::none(), py::int_(held), py::int_(announced));
    const size_t end = kHead + static_cast<size_t>(announced);
    if (end <= held) {
        py::object out = py::reinterpret_steal<py::object>(
            PyBytes_FromStringAndSize(buf + kHead, static_cast<Py_ssize_t>(announced)));
        if (!out) throw py::error_already_set();
        const size_t rest = held - end;
        if (rest) std::memmove(buf, buf + end, rest);
        return py::make_tuple(out, py::int_(rest), py::int_(announced));
    }
    // Larger than the buffer: the body goes straight into its bytes object.
    py::object out = py::reinterpret_steal<py::object>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(announced)));
    if (!out) throw py::error_already_set();
    char* dst = PyBytes_AS_STRING(out.ptr());
    const size_t got = held - kHead;
    std::memcpy(dst, buf + kHead, got);
    {
        tmn::unlocked nogil;
        size_t filled = got;
        while (filled < announced)
            filled += read_some(s, dst, static_cast<size_t>(announced), filled, MSG_WAITALL);
    }
    return py::make_tuple(out, py::int_(0), py::int_(announced));
}

// frame_send(sock, message): send `message` (bytes) framed on `sock`.
void frame_send(py::object sock, py::object message) {
    if (!PyBytes_Check(message.ptr())) tmn::raise(PyExc_TypeError, "message must be bytes");
    const char* body = PyBytes_AS_STRING(message.ptr());
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(message.ptr()));
    Stream s{sock.ptr(), descriptor(sock)};
    unsigned char head[kHead];
    put_head(head, size);
    tmn::unlocked nogil;
    send_all(s, reinterpret_cast<const char*>(head), body, size);
}

}  // namespace

void install(py::module_& m) {
    m.doc() = "Native arithmetic of the local runtime's backtest (tallowmere._runtime.backtest).";
    m.def("book", &book, py::arg("weights"), py::arg("returns"), py::arg("nets"), py::arg("cost_rate"),
          py::arg("annualization"), py::arg("primary"),
          "Book a cleaned weight window against its returns; the series, the first position and the statistics.");
    m.def("correlation", &correlation, py::arg("candidate"), py::arg("others"), py::arg("start"),
          "The largest absolute Pearson correlation of the candidate with the others (0.0 for none).");
    m.def("mi", &mi, py::arg("candidate"), py::arg("pool"), py::arg("annualization"), py::arg("start"),
          "How much the candidate lifts the pool's annualised Sharpe ratio.");
    m.def("frame_exchange", &frame_exchange, py::arg("sock"), py::arg("message"), py::arg("buffer"), py::arg("have"),
          "Send a framed message (None: none) and read the next frame: (body, have, size); body None for a size "
          "past any reply.");
    m.def("frame_send", &frame_send, py::arg("sock"), py::arg("message"), "Send a framed message.");
}

const host_native::Registered registered{"tallowmere._runtime._backtest_core", &install};

}  // namespace host_runtime_backtest_core
