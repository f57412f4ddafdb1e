// A request's whole-request deadline, watched by one thread for all the
// requests of a module (deadline_watch.cpp, a static library every module
// links; a module that arms none carries none of it). Plain C++: the watcher
// asks the interpreter nothing but whether it is finalizing.
#pragma once

#include <memory>

namespace tmn {

// Armed at construction. When the deadline passes, the watcher marks it
// expired and shuts down every socket given to watch_fd, which wakes a read
// blocked on one; a socket given after that is shut down at once. After
// disarm() no socket of the request is touched again, so the connection may
// serve the next request. The destructor disarms.
class RequestDeadline {
public:
    // A span no clock reaches (NaN, infinite, centuries) never expires; one
    // of zero or less expires at once.
    explicit RequestDeadline(double seconds);
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    // Watch the socket behind fd too (the caller still owns fd). Returns 0,
    // or the errno of a failed watch (no descriptor left to watch it with).
    int watch_fd(int fd);
    // Idempotent; never throws.
    void disarm() noexcept;
    bool expired() const noexcept;

    struct Entry;

private:
    std::unique_ptr<Entry> entry_;
};

}  // namespace tmn
