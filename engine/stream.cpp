#include "engine/stream.hpp"

#include "engine/workers.hpp"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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
                     const std::function<void(std::int64_t framesDone)>& afterBatch,
                     const workers::Launcher& launch) {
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
    // Workers 0 to workers - 1 consume; the last of the pool is the reader.
    const unsigned readerIndex = workers;
    std::function<void()> leaveBarrier;  // set once the barrier is made
    workers::Pool pool(workers + 1, threadStartPolicy([&](unsigned k) {
                           // A thread that could not start: the reader's waiters see the pool
                           // stopping, and a consumer never started leaves the barrier.
                           {
                               const std::lock_guard<std::mutex> guard(lock);
                               if (k == readerIndex) readerDone = true;
                           }
                           changed.notify_all();
                           if (k != readerIndex) leaveBarrier();
                       }),
                       launch);
    // Waiters check the stop under `lock`: it is taken between the stop and the notification.
    const auto fail = [&] {
        pool.fail();
        { const std::lock_guard<std::mutex> guard(lock); }
        changed.notify_all();
    };

    const auto read = [&] {
        try {
            std::int64_t next = 0;
            for (int s = 0; next < blocks; s ^= 1) {
                Set& set = sets[s];
                {
                    std::unique_lock<std::mutex> guard(lock);
                    waitUntil(changed, guard, [&] { return !set.full || pool.stopping(); });
                    if (pool.stopping()) break;
                }
                // The set is free: no worker looks at it until it is handed over as full.
                set.batch.clear();
                for (std::size_t k = 0; k < set.buffers.size() && next < blocks && !pool.stopping(); ++k, ++next) {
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
            if (!pool.stopping() && afterBatch) {
                try {
                    afterBatch(done);
                } catch (...) {
                    fail();
                }
            }
        }
        if (!pool.stopping() && control.cancelled.load()) {
            try {
                control.check();
            } catch (...) {
                fail();
            }
        }
        const int wanted = current < 0 ? 0 : current ^ 1;
        std::unique_lock<std::mutex> guard(lock);
        waitUntil(changed, guard, [&] { return sets[wanted].full || readerDone || pool.stopping(); });
        if (pool.stopping() || !sets[wanted].full) {
            batch = &none;
            return;
        }
        current = wanted;
        batch = &sets[wanted].batch;
    };

    std::barrier consumed(static_cast<std::ptrdiff_t>(workers), advance);
    leaveBarrier = [&] { consumed.arrive_and_drop(); };
    const auto run = [&](unsigned k) {
        consumed.arrive_and_wait();  // the completion step takes the first set
        while (!batch->empty()) {
            if (!pool.stopping()) {
                try {
                    consume(k, *batch);
                } catch (...) {
                    fail();
                }
            }
            consumed.arrive_and_wait();
        }
    };
    // The reader never waits past the end of the stream: the consumers stop only once it is
    // done or the pool is stopping, which every waiter of `lock` is told of.
    pool.run([&](unsigned k) {
        if (k == readerIndex) {
            read();
        } else {
            run(k);
        }
    });
}

}  // namespace

void streamFrames(RawSource& raw, std::size_t channels, std::int64_t first, std::int64_t last, unsigned workers,
                  std::size_t blockBytes, const Control& control,
                  const std::function<void(unsigned worker, const std::vector<FrameBlock>& batch)>& consume,
                  const std::function<void(std::int64_t framesDone)>& afterBatch,
                  const workers::Launcher& launch) {
    if (last <= first || channels == 0) return;
    workers = std::max(1u, workers);
    const std::int64_t blockFrames = framesPerBlock(channels, blockBytes);
    const std::int64_t blocks = (last - first + blockFrames - 1) / blockFrames;
    if (!raw.parallel() && workers > 1 && blocks > 1) {
        streamPipelined(raw, channels, first, last, workers, blockFrames, blocks, control, consume, afterBatch, launch);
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
    std::int64_t nextBlock = 0;
    std::function<void()> leaveBarriers;  // set once the barriers are made
    // A worker that could not start leaves both barriers, so that those running are not kept
    // waiting for it; with the pool stopping, every one of them leaves at the next batch.
    workers::Pool pool(workers, threadStartPolicy([&](unsigned) { leaveBarriers(); }), launch);
    const auto fail = [&] { pool.fail(); };
    // The completion step plans the next batch while every worker waits: it is the only writer
    // of `batch`, and the workers read it only between the barriers.
    const auto plan = [&]() noexcept {
        if (nextBlock > 0 && !pool.stopping() && afterBatch) {
            try {
                afterBatch(std::min(last, first + nextBlock * blockFrames) - first);
            } catch (...) {
                fail();
            }
        }
        if (!pool.stopping() && control.cancelled.load()) {
            try {
                control.check();
            } catch (...) {
                fail();
            }
        }
        batch.clear();
        if (pool.stopping()) return;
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
        if (pool.stopping()) return;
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
            if (!pool.stopping()) {
                try {
                    consume(k, batch);
                } catch (...) {
                    fail();
                }
            }
            consumed.arrive_and_wait();
        }
    };
    leaveBarriers = [&] {
        read.arrive_and_drop();
        consumed.arrive_and_drop();
    };
    pool.run(run);
}

}  // namespace korvane::engine
