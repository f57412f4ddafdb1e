// One thread watches the whole-request deadlines of a module's HTTP requests.
// A timer thread per request cost the search's process (one interpreter,
// several worker threads) a few per cent of its throughput.
//
// - The watcher shuts a late request's sockets down by descriptor and never
//   calls into the interpreter: it needs no interpreter lock, so it cannot
//   deadlock with a caller that holds it, nor hold up the interpreter's exit
//   (it is detached and its state is never destroyed). It only reads the
//   interpreter's finalizing flag (a lock-free read) and fires nothing once
//   the interpreter finalizes: a request thread woken then would find the
//   lock gone and be ended by the interpreter mid-call, its native frames
//   unwound without the lock (a crash), where left blocked it ends quietly
//   with the process.
// - Each socket is watched through a duplicate of its descriptor, closed
//   when the request disarms: the socket's owner may close it before that
//   (a response read to its end closes a connection the server ends), and
//   the number may by then belong to another connection, which a shutdown
//   by the owner's number would cut. shutdown() acts on the socket itself,
//   so through the duplicate it wakes a read on the owner's descriptor.
// - Deadlines sit in an ordered map: arm and disarm are O(log n), and the
//   watcher sleeps until the earliest. Requests of one span arm ever later
//   deadlines, so an arm wakes the watcher only when it was idle.
// - A forked child has no watcher thread, and the parent's lock or condition
//   may have been in use by a thread the child does not have: the child
//   starts afresh and its first request starts its own watcher.
#include "py/deadline_watch.hpp"

#include <Python.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tmn {

namespace {

using Clock = std::chrono::steady_clock;

// About thirty years: a span beyond it never expires (and would overflow the clock).
constexpr double kNeverSeconds = 1e9;

struct Watch {
    std::mutex mu;
    std::condition_variable wake;
    std::multimap<Clock::time_point, RequestDeadline::Entry*> queue;
    RequestDeadline::Entry* armed = nullptr;  // every entry armed and not yet disarmed, linked
    Clock::time_point sleeps_until = Clock::time_point::max();  // while the watcher waits
    bool started = false;
};

std::atomic<Watch*> current_watch{nullptr};

}  // namespace

struct RequestDeadline::Entry {
    Watch* home = nullptr;  // the watch it was armed on
    std::multimap<Clock::time_point, Entry*>::iterator at;
    bool queued = false;    // in home's queue: neither expired nor disarmed
    bool linked = false;    // on home's armed list: not disarmed
    Entry* prev = nullptr;
    Entry* next = nullptr;
    std::vector<int> fds;   // duplicates, owned here
    std::atomic<bool> expired{false};
};

namespace {

void before_fork() { current_watch.load()->mu.lock(); }

void after_fork_in_parent() { current_watch.load()->mu.unlock(); }

void after_fork_in_child() {
    Watch* left = current_watch.load();  // locked by before_fork: consistent, and left so
    // Its armed requests ran on threads the child does not have (or, on the
    // forking thread, are disarmed in the child without it).
    for (RequestDeadline::Entry* e = left->armed; e; e = e->next) {
        for (int fd : e->fds) ::close(fd);
        e->fds.clear();
    }
    current_watch.store(new Watch);
}

Watch* watch() {
    static std::once_flag once;
    // Registered outside any lock of the watch: fork runs its prepare
    // handlers under the lock that registration takes.
    std::call_once(once, [] {
        current_watch.store(new Watch);
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    });
    return current_watch.load();
}

bool interpreter_exiting() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

void run(Watch* w) {
    pthread_setname_np(pthread_self(), "deadline-watch");
    std::unique_lock<std::mutex> hold(w->mu);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (!w->queue.empty() && w->queue.begin()->first <= now && interpreter_exiting()) {
            w->started = false;  // an interpreter initialised again starts a new one
            return;
        }
        while (!w->queue.empty() && w->queue.begin()->first <= now) {
            RequestDeadline::Entry* e = w->queue.begin()->second;
            w->queue.erase(w->queue.begin());
            e->queued = false;
            e->expired.store(true);
            for (int fd : e->fds) ::shutdown(fd, SHUT_RDWR);
        }
        if (w->queue.empty()) {
            w->sleeps_until = Clock::time_point::max();
            w->wake.wait(hold);
        } else {
            w->sleeps_until = w->queue.begin()->first;
            w->wake.wait_until(hold, w->sleeps_until);
        }
    }
}

// Under w->mu. Signals stay with the interpreter's threads.
void start(Watch* w) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread(run, w).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    w->started = true;
}

}  // namespace

RequestDeadline::RequestDeadline(double seconds) : entry_(std::make_unique<Entry>()) {
    Watch* w = watch();
    entry_->home = w;
    if (!(seconds < kNeverSeconds)) return;
    const Clock::time_point when =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
    std::lock_guard<std::mutex> hold(w->mu);
    if (!w->started) start(w);
    entry_->at = w->queue.emplace(when, entry_.get());
    entry_->queued = true;
    entry_->next = w->armed;
    if (w->armed) w->armed->prev = entry_.get();
    w->armed = entry_.get();
    entry_->linked = true;
    if (when < w->sleeps_until) w->wake.notify_one();
}

RequestDeadline::~RequestDeadline() { disarm(); }

int RequestDeadline::watch_fd(int fd) {
    Entry* e = entry_.get();
    Watch* w = e->home;
    if (w != current_watch.load()) return 0;  // armed before a fork, on a thread the child does not have
    std::lock_guard<std::mutex> hold(w->mu);
    if (e->expired.load()) {
        ::shutdown(fd, SHUT_RDWR);
        return 0;
    }
    if (!e->queued) return 0;  // disarmed, or without a deadline
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errno;
    try {
        e->fds.push_back(own);
    } catch (...) {
        ::close(own);
        return ENOMEM;
    }
    return 0;
}

void RequestDeadline::disarm() noexcept {
    Entry* e = entry_.get();
    Watch* w = e->home;
    std::vector<int> fds;
    if (w == current_watch.load()) {
        std::lock_guard<std::mutex> hold(w->mu);
        if (e->queued) {
            w->queue.erase(e->at);
            e->queued = false;
        }
        if (e->linked) {
            (e->prev ? e->prev->next : w->armed) = e->next;
            if (e->next) e->next->prev = e->prev;
            e->linked = false;
        }
        fds.swap(e->fds);
    }
    // (Armed before a fork: the child closed its duplicates.)
    for (int fd : fds) ::close(fd);
}

bool RequestDeadline::expired() const noexcept { return entry_->expired.load(); }

}  // namespace tmn
