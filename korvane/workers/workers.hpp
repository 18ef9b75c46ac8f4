#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace korvane::workers {

// The contiguous share [first, end) of `count` items that worker k of n takes: the first
// count % n workers take one item more than the others, and the shares follow each other in
// worker order. n = 0 counts as 1.
std::pair<std::size_t, std::size_t> shareOf(std::size_t count, unsigned k, unsigned n);

// What a pool does when one of its threads cannot be started.
struct StartPolicy {
    // The failure reported for thread k of n (k >= 1: the calling thread is worker 0) that the
    // system refused to start. Empty: the std::system_error itself.
    std::function<std::exception_ptr(unsigned k, unsigned n, const std::system_error& cause)> failure;
    // Called, once the pool is stopping, for every worker whose work will then never run: those
    // of the threads not started, then the calling thread's (0). Work whose workers wait for each
    // other (a barrier of n) lets the started ones go here. Must not throw.
    std::function<void(unsigned k)> abandon;
};

// How a pool starts one thread: std::thread unless a test refuses some.
using Launcher = std::function<std::thread(std::function<void()> body)>;

// A team of n workers (0 counts as 1) for one run: the calling thread and n - 1 threads.
class Pool {
public:
    explicit Pool(unsigned n, StartPolicy policy = {}, Launcher launch = {});
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    unsigned size() const noexcept { return n_; }

    // Runs work(k) for every worker k at once: 1 to n - 1 on threads of their own, in that
    // order, and 0 on the calling thread; returns once every thread is joined. The first failure
    // of a worker stops the pool (the others see stopping()) and is rethrown after the last join.
    // A thread that cannot be started stops the pool too: no work of the calling thread runs,
    // the policy's abandon hook is called, the threads already started are joined, and the
    // policy's failure is thrown (it takes the place of any failure of those threads).
    void run(const std::function<void(unsigned k)>& work);

    // True once a worker failed or stop() was called: work that can end early looks at it.
    bool stopping() const noexcept { return stop_.load(); }
    void stop() noexcept { stop_.store(true); }
    // Records the exception being handled (or `failure`) as the pool's failure unless one is
    // recorded already, and stops the pool.
    void fail() noexcept;
    void fail(std::exception_ptr failure) noexcept;

private:
    void startFailed(unsigned k, std::exception_ptr reported) noexcept;

    unsigned n_;
    StartPolicy policy_;
    Launcher launch_;
    std::atomic<bool> stop_{false};
    std::mutex failureLock_;
    std::exception_ptr failure_;
};

}  // namespace korvane::workers
