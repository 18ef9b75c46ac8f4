#include "korvane/workers/workers.hpp"

#include <algorithm>
#include <vector>

namespace korvane::workers {

std::pair<std::size_t, std::size_t> shareOf(std::size_t count, unsigned k, unsigned n) {
    n = std::max(1u, n);
    const std::size_t chunk = count / n, rest = count % n;
    const std::size_t begin = k * chunk + std::min<std::size_t>(k, rest);
    return {begin, begin + chunk + (k < rest ? 1 : 0)};
}

Pool::Pool(unsigned n, StartPolicy policy, Launcher launch)
    : n_(std::max(1u, n)), policy_(std::move(policy)), launch_(std::move(launch)) {}

void Pool::fail() noexcept { fail(std::current_exception()); }

void Pool::fail(std::exception_ptr failure) noexcept {
    {
        const std::lock_guard<std::mutex> guard(failureLock_);
        if (!failure_) failure_ = std::move(failure);
    }
    stop_.store(true);
}

void Pool::startFailed(unsigned k, std::exception_ptr reported) noexcept {
    {
        const std::lock_guard<std::mutex> guard(failureLock_);
        failure_ = std::move(reported);
    }
    stop_.store(true);
    if (policy_.abandon) {
        for (unsigned j = k; j < n_; ++j) policy_.abandon(j);
        policy_.abandon(0);
    }
}

void Pool::run(const std::function<void(unsigned k)>& work) {
    const auto guarded = [this, &work](unsigned k) {
        try {
            work(k);
        } catch (...) {
            fail();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(n_ - 1);
    bool started = true;
    unsigned k = 1;
    try {
        for (; k < n_; ++k) {
            std::function<void()> body = [&guarded, k] { guarded(k); };
            threads.push_back(launch_ ? launch_(std::move(body)) : std::thread(std::move(body)));
        }
    } catch (const std::system_error& e) {
        started = false;
        std::exception_ptr reported;
        if (policy_.failure) {
            try {
                reported = policy_.failure(k, n_, e);
            } catch (...) {
                reported = std::current_exception();
            }
        }
        startFailed(k, reported ? reported : std::current_exception());
    } catch (...) {
        started = false;
        startFailed(k, std::current_exception());
    }
    if (started) guarded(0);
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace korvane::workers
