#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/source.hpp"
#include "korvane/workers/workers.hpp"

namespace korvane::engine {

// One block of frames held in a read buffer: frames [first, first + count), all channels.
struct FrameBlock {
    std::int64_t first = 0;
    std::int64_t count = 0;
    const std::int16_t* codes = nullptr;
};

// Streams frames [first, last) of the raw data in order, in batches of one block per worker.
// After each batch is read, consume(worker, batch) runs on every worker at once, with the
// batch's blocks in frame order; the workers split the work between them, each taking what
// its index gives it, so that a channel handled by one worker sees its frames in order.
// `afterBatch(framesDone)` runs on one thread between batches. Read buffers: workers x
// blockBytes. A failure or a cancellation ends the stream on every worker and is rethrown.
// A source that reads one block at a time is read by a thread of its own, a batch ahead of
// the workers (batches of half as many blocks, in two sets of buffers), so that reading and
// consuming overlap. A thread that cannot be started ends the stream as a ThreadStartError;
// `launch` starts the threads (std::thread unless a test refuses some).
void streamFrames(RawSource& raw, std::size_t channels, std::int64_t first, std::int64_t last, unsigned workers,
                  std::size_t blockBytes, const Control& control,
                  const std::function<void(unsigned worker, const std::vector<FrameBlock>& batch)>& consume,
                  const std::function<void(std::int64_t framesDone)>& afterBatch = {},
                  const workers::Launcher& launch = {});

// The contiguous share [first, end) of `count` items that worker k of n takes.
using workers::shareOf;

// Read buffers for a stream: one block per worker.
inline std::size_t streamScratchBytes(unsigned workers, std::size_t blockBytes) {
    return static_cast<std::size_t>(workers) * blockBytes;
}

}  // namespace korvane::engine
