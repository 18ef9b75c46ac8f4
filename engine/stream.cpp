#include "engine/stream.hpp"

#include "engine/workers.hpp"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvane::engine {

namespace {

// Waits until `ready()` holds, in timed waits only. The untimed std::condition_variable::wait
// is a symbol of the C++ runtime of GCC 12 and later (GLIBCXX_3.4.30); the timed wait is inline
// and needs nothing newer than the C library, so the engine still loads beside the C++ runtime
// of GCC 11, the oldest one the wheel's platform tag admits. A notification wakes it at once;
// the timeout only bounds a wait whose notification it has already checked for.
template <class Ready>
void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& guard, Ready ready) {
    while (!ready()) changed.wait_for(guard, std::chrono::seconds(1));
}

using Consumer = std::function<void(unsigned worker, const std::vector<FrameBlock>& batch)>;

// A source that reads one block at a time (through the library, under its lock) is read by a
// thread of its own into one of two sets of buffers while the workers consume the batch in the
// other set: reading and consuming overlap instead of taking turns. The two sets hold as many
// blocks together as one batch of the parallel stream, so the memory is the same.
void streamPipelined(RawSource& raw, std::size_t channels, std::int64_t first, std::int64_t last, unsigned workers,
                     std::int64_t blockFrames, std::int64_t blocks, const Control& control, const Consumer& consume,
                     const std::function<void(std::int64_t framesDone)>& afterBatch) {
    struct Set {
        std::vector<std::unique_ptr<std::int16_t[]>> buffers;
        std::vector<FrameBlock> batch;
        bool full = false;  // read and not yet consumed; guarded by `lock`
    };
    const auto perSet = static_cast<std::size_t>(std::min<std::int64_t>(std::max(1u, workers / 2), blocks));
    Set sets[2];
    for (Set& set : sets) {
        set.buffers.resize(perSet);
        for (auto& buffer : set.buffers) buffer.reset(new std::int16_t[static_cast<std::size_t>(blockFrames) * channels]);
    }
    std::mutex lock;
    std::condition_variable changed;
    bool readerDone = false;
    std::atomic<bool> stop{false};
    std::mutex failureLock;
    std::exception_ptr failure;
    const auto fail = [&] {
        {
            const std::lock_guard<std::mutex> guard(failureLock);
            if (!failure) failure = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> guard(lock);
            stop.store(true);
        }
        changed.notify_all();
    };

    const auto read = [&] {
        try {
            std::int64_t next = 0;
            for (int s = 0; next < blocks; s ^= 1) {
                Set& set = sets[s];
                {
                    std::unique_lock<std::mutex> guard(lock);
                    waitUntil(changed, guard, [&] { return !set.full || stop.load(); });
                    if (stop.load()) break;
                }
                // The set is free: no worker looks at it until it is handed over as full.
                set.batch.clear();
                for (std::size_t k = 0; k < set.buffers.size() && next < blocks && !stop.load(); ++k, ++next) {
                    const std::int64_t f0 = first + next * blockFrames;
                    const std::int64_t count = std::min(blockFrames, last - f0);
                    raw.readFrames(f0, count, set.buffers[k].get());
                    set.batch.push_back({f0, count, set.buffers[k].get()});
                }
                {
                    const std::lock_guard<std::mutex> guard(lock);
                    set.full = true;
                }
                changed.notify_all();
            }
        } catch (...) {
            fail();
        }
        {
            const std::lock_guard<std::mutex> guard(lock);
            readerDone = true;
        }
        changed.notify_all();
    };

    const std::vector<FrameBlock> none;
    const std::vector<FrameBlock>* batch = &none;
    int current = -1;  // the set being consumed
    // The completion step, on one thread while every worker waits: hands the consumed set back
    // to the reader and waits for the next one.
    const auto advance = [&]() noexcept {
        if (current >= 0) {
            // Taken before the set goes back to the reader, which refills its batch at once.
            const std::int64_t done = batch->back().first + batch->back().count - first;
            {
                const std::lock_guard<std::mutex> guard(lock);
                sets[current].full = false;
            }
            changed.notify_all();
            if (!stop.load() && afterBatch) {
                try {
                    afterBatch(done);
                } catch (...) {
                    fail();
                }
            }
        }
        if (!stop.load() && control.cancelled.load()) {
            try {
                control.check();
            } catch (...) {
                fail();
            }
        }
        const int wanted = current < 0 ? 0 : current ^ 1;
        std::unique_lock<std::mutex> guard(lock);
        waitUntil(changed, guard, [&] { return sets[wanted].full || readerDone || stop.load(); });
        if (stop.load() || !sets[wanted].full) {
            batch = &none;
            return;
        }
        current = wanted;
        batch = &sets[wanted].batch;
    };

    std::thread reader(read);
    advance();
    std::barrier consumed(static_cast<std::ptrdiff_t>(workers), advance);
    const auto run = [&](unsigned k) {
        while (!batch->empty()) {
            if (!stop.load()) {
                try {
                    consume(k, *batch);
                } catch (...) {
                    fail();
                }
            }
            consumed.arrive_and_wait();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned k = 1; k < workers; ++k) threads.emplace_back(run, k);
    run(0);
    for (auto& thread : threads) thread.join();
    // The reader may still wait for a set to free when the stream ended early.
    {
        const std::lock_guard<std::mutex> guard(lock);
        stop.store(true);
    }
    changed.notify_all();
    reader.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void streamFrames(RawSource& raw, std::size_t channels, std::int64_t first, std::int64_t last, unsigned workers,
                  std::size_t blockBytes, const Control& control,
                  const std::function<void(unsigned worker, const std::vector<FrameBlock>& batch)>& consume,
                  const std::function<void(std::int64_t framesDone)>& afterBatch) {
    if (last <= first || channels == 0) return;
    workers = std::max(1u, workers);
    const std::int64_t blockFrames = framesPerBlock(channels, blockBytes);
    const std::int64_t blocks = (last - first + blockFrames - 1) / blockFrames;
    if (!raw.parallel() && workers > 1 && blocks > 1) {
        streamPipelined(raw, channels, first, last, workers, blockFrames, blocks, control, consume, afterBatch);
        return;
    }
    // Plain buffers, never zero-filled: every code in them is read from the file before use.
    // Every worker takes part in consuming (each owns a share of the work), but only as many
    // read as there are blocks.
    std::vector<std::unique_ptr<std::int16_t[]>> buffers(static_cast<std::size_t>(std::min<std::int64_t>(workers, blocks)));
    for (auto& buffer : buffers) {
        buffer.reset(new std::int16_t[static_cast<std::size_t>(blockFrames) * channels]);
    }

    std::vector<FrameBlock> batch;
    std::atomic<bool> stop{false};
    std::mutex failureLock;
    std::exception_ptr failure;
    std::int64_t nextBlock = 0;
    const auto fail = [&] {
        const std::lock_guard<std::mutex> guard(failureLock);
        if (!failure) failure = std::current_exception();
        stop.store(true);
    };
    // The completion step plans the next batch while every worker waits: it is the only writer
    // of `batch`, and the workers read it only between the barriers.
    const auto plan = [&]() noexcept {
        if (nextBlock > 0 && !stop.load() && afterBatch) {
            try {
                afterBatch(std::min(last, first + nextBlock * blockFrames) - first);
            } catch (...) {
                fail();
            }
        }
        if (!stop.load() && control.cancelled.load()) {
            try {
                control.check();
            } catch (...) {
                fail();
            }
        }
        batch.clear();
        if (stop.load()) return;
        for (std::size_t k = 0; k < buffers.size() && nextBlock < blocks; ++k, ++nextBlock) {
            const std::int64_t f0 = first + nextBlock * blockFrames;
            batch.push_back({f0, std::min(blockFrames, last - f0), buffers[k].get()});
        }
    };
    plan();
    const auto nothing = []() noexcept {};
    std::barrier read(static_cast<std::ptrdiff_t>(workers), nothing);
    std::barrier consumed(static_cast<std::ptrdiff_t>(workers), plan);

    // A source that reads one block at a time anyway is read by one worker: the others would
    // only queue for its lock.
    const bool parallelReads = raw.parallel();
    const auto readBlock = [&](std::size_t b) {
        if (stop.load()) return;
        try {
            raw.readFrames(batch[b].first, batch[b].count, buffers[b].get());
        } catch (...) {
            fail();
        }
    };
    const auto run = [&](unsigned k) {
        while (!batch.empty()) {
            if (parallelReads) {
                if (k < batch.size()) readBlock(k);
            } else if (k == 0) {
                for (std::size_t b = 0; b < batch.size(); ++b) readBlock(b);
            }
            read.arrive_and_wait();
            if (!stop.load()) {
                try {
                    consume(k, batch);
                } catch (...) {
                    fail();
                }
            }
            consumed.arrive_and_wait();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers);
    unsigned started = 1;
    try {
        for (; started < workers; ++started) threads.emplace_back(run, started);
    } catch (const std::system_error& e) {
        {
            const std::lock_guard<std::mutex> guard(failureLock);
            if (!failure) failure = std::make_exception_ptr(ThreadStartError(started, workers, e));
            stop.store(true);
        }
        // The workers that never started leave both barriers, so that those running are not
        // kept waiting for them; with stop set, every one of them leaves at the next batch.
        for (unsigned k = started; k < workers; ++k) {
            read.arrive_and_drop();
            consumed.arrive_and_drop();
        }
    }
    run(0);
    for (auto& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace korvane::engine
