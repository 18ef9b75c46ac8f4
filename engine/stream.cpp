#include "engine/stream.hpp"

#include "engine/workers.hpp"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvane::engine {

void streamFrames(RawSource& raw, std::size_t channels, std::int64_t first, std::int64_t last, unsigned workers,
                  std::size_t blockBytes, const Control& control,
                  const std::function<void(unsigned worker, const std::vector<FrameBlock>& batch)>& consume,
                  const std::function<void(std::int64_t framesDone)>& afterBatch) {
    if (last <= first || channels == 0) return;
    workers = std::max(1u, workers);
    const std::int64_t blockFrames = framesPerBlock(channels, blockBytes);
    const std::int64_t blocks = (last - first + blockFrames - 1) / blockFrames;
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
