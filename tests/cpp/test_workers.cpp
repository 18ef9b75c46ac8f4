// The worker pool: shares of a count, every worker run once, the first failure rethrown after
// every join, and threads the system refuses to start.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <latch>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "korvane/workers/workers.hpp"

namespace {

using korvane::workers::Launcher;
using korvane::workers::Pool;
using korvane::workers::shareOf;
using korvane::workers::StartPolicy;

// The blocks as the channel split has always made them: one after the other from 0, the first
// count % n one longer.
std::vector<std::pair<std::size_t, std::size_t>> cumulativeBlocks(std::size_t count, unsigned n) {
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    std::size_t first = 0;
    for (unsigned k = 0; k < n; ++k) {
        const std::size_t end = first + count / n + (k < count % n ? 1 : 0);
        blocks.emplace_back(first, end);
        first = end;
    }
    return blocks;
}

struct SharesCase {
    std::size_t count;
    unsigned n;
    std::vector<std::size_t> lengths;
};

TEST(WorkerShares, LengthsOfTheShares) {
    const std::vector<SharesCase> cases = {
        {0, 1, {0}},
        {0, 4, {0, 0, 0, 0}},
        {1, 1, {1}},
        {1, 3, {1, 0, 0}},
        {5, 5, {1, 1, 1, 1, 1}},
        {3, 8, {1, 1, 1, 0, 0, 0, 0, 0}},  // fewer items than workers
        {20, 8, {3, 3, 3, 3, 2, 2, 2, 2}},
        {7, 1, {7}},
        {7, 0, {7}},  // no workers counts as one
    };
    for (const auto& [count, n, lengths] : cases) {
        std::size_t expectedFirst = 0;
        for (unsigned k = 0; k < lengths.size(); ++k) {
            const auto [first, end] = shareOf(count, k, n);
            EXPECT_EQ(first, expectedFirst) << count << " items, worker " << k << " of " << n;
            EXPECT_EQ(end - first, lengths[k]) << count << " items, worker " << k << " of " << n;
            expectedFirst = end;
        }
        EXPECT_EQ(expectedFirst, count) << count << " items over " << n;
    }
}

TEST(WorkerShares, EqualTheCumulativeBlocks) {
    for (std::size_t count = 0; count <= 200; ++count) {
        for (unsigned n = 1; n <= 17; ++n) {
            const auto blocks = cumulativeBlocks(count, n);
            for (unsigned k = 0; k < n; ++k) ASSERT_EQ(shareOf(count, k, n), blocks[k]) << count << " " << k << " " << n;
        }
    }
    const std::size_t large = (std::size_t{1} << 40) + 12345;
    const auto blocks = cumulativeBlocks(large, 15);
    for (unsigned k = 0; k < 15; ++k) EXPECT_EQ(shareOf(large, k, 15), blocks[k]);
}

TEST(WorkerPool, EveryWorkerRunsOnceTheCallerAsWorkerZero) {
    for (const unsigned n : {0u, 1u, 2u, 7u}) {
        Pool pool(n);
        const unsigned size = n == 0 ? 1 : n;
        ASSERT_EQ(pool.size(), size);
        std::vector<std::atomic<int>> runs(size);
        std::vector<std::thread::id> ids(size);
        pool.run([&](unsigned k) {
            ++runs[k];
            ids[k] = std::this_thread::get_id();
        });
        for (unsigned k = 0; k < size; ++k) EXPECT_EQ(runs[k].load(), 1) << k;
        EXPECT_EQ(ids[0], std::this_thread::get_id());
        for (unsigned k = 1; k < size; ++k) EXPECT_NE(ids[k], ids[0]) << k;
        EXPECT_FALSE(pool.stopping());
    }
}

TEST(WorkerPool, OneFailureOfSeveralIsRethrownAfterEveryWorkerEnds) {
    constexpr unsigned n = 6;
    Pool pool(n);
    // Every worker but 4 fails, all at once (none fails before each is running); worker 4
    // keeps going until the pool stops, and is joined before the failure comes back.
    std::barrier together(static_cast<std::ptrdiff_t>(n));
    std::atomic<int> ended{0};
    try {
        pool.run([&](unsigned k) {
            together.arrive_and_wait();
            if (k == 4) {
                while (!pool.stopping()) std::this_thread::yield();
                ++ended;
                return;
            }
            ++ended;
            throw std::runtime_error("worker " + std::to_string(k));
        });
        FAIL() << "no failure rethrown";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what == "worker 0" || what == "worker 1" || what == "worker 2" || what == "worker 3" ||
                    what == "worker 5")
            << what;
    }
    EXPECT_EQ(ended.load(), static_cast<int>(n));
    EXPECT_TRUE(pool.stopping());
}

// Starts threads until the `refused`-th, which fails as the system fails it.
Launcher refusing(unsigned refused, std::atomic<unsigned>& starts) {
    return [refused, &starts](std::function<void()> body) {
        if (++starts == refused) throw std::system_error(EAGAIN, std::generic_category(), "thread");
        return std::thread(std::move(body));
    };
}

TEST(WorkerPool, AThreadThatCannotStartIsReportedByThePolicy) {
    // Threads 1 and 2 start, 3 is refused: the caller's own work never runs, the two started
    // are joined, the policy names the refused thread and hears of every worker left out.
    std::atomic<unsigned> starts{0};
    std::vector<unsigned> abandoned;
    StartPolicy policy{[](unsigned k, unsigned n, const std::system_error& cause) {
                           return std::make_exception_ptr(std::runtime_error(
                               "thread " + std::to_string(k) + " of " + std::to_string(n) + ": " +
                               std::to_string(cause.code().value())));
                       },
                       [&](unsigned k) { abandoned.push_back(k); }};
    Pool pool(5, policy, refusing(3, starts));
    std::vector<std::atomic<int>> runs(5);
    try {
        pool.run([&](unsigned k) {
            ++runs[k];
            while (!pool.stopping()) std::this_thread::yield();
        });
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "thread 3 of 5: " + std::to_string(EAGAIN));
    }
    EXPECT_EQ(starts.load(), 3u);
    EXPECT_EQ(runs[0].load(), 0);
    EXPECT_EQ(runs[1].load(), 1);
    EXPECT_EQ(runs[2].load(), 1);
    EXPECT_EQ(abandoned, (std::vector<unsigned>{3, 4, 0}));
}

TEST(WorkerPool, WithoutAPolicyTheSystemErrorItselfComesBack) {
    std::atomic<unsigned> starts{0};
    Pool pool(4, {}, refusing(1, starts));
    std::atomic<int> runs{0};
    try {
        pool.run([&](unsigned) { ++runs; });
        FAIL() << "no failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EAGAIN, std::generic_category()));
    }
    EXPECT_EQ(runs.load(), 0);
}

TEST(WorkerPool, StartedWorkersWaitingForTheOthersAreLetGo) {
    // Workers that meet at a barrier of n: the started ones would wait for ever for the two
    // that never start and for the caller, unless abandoning them drops them from the barrier.
    constexpr unsigned n = 5;
    std::barrier meet(static_cast<std::ptrdiff_t>(n));
    std::atomic<unsigned> starts{0};
    std::atomic<int> met{0};
    Pool pool(n, {{}, [&](unsigned) { meet.arrive_and_drop(); }}, refusing(3, starts));
    EXPECT_THROW(pool.run([&](unsigned) {
        meet.arrive_and_wait();
        ++met;
    }),
                 std::system_error);
    EXPECT_EQ(met.load(), 2);
}

TEST(WorkerPool, TheStartFailureTakesThePlaceOfAFailureBeforeIt) {
    // Worker 1 fails before thread 2 is refused: the refusal is what the caller hears of.
    std::latch failed(1);
    std::atomic<unsigned> starts{0};
    const Launcher launch = [&](std::function<void()> body) {
        if (++starts == 2) {
            failed.wait();
            throw std::system_error(EAGAIN, std::generic_category(), "thread");
        }
        return std::thread(std::move(body));
    };
    Pool pool(3, {}, launch);
    EXPECT_THROW(pool.run([&](unsigned) {
        failed.count_down();
        throw std::runtime_error("worker");
    }),
                 std::system_error);
}

}  // namespace
