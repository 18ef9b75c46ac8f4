#pragma once

#include <cstddef>
#include <cstdint>

#include "korvane/detect/baseline.hpp"

namespace korvane::detect_detail {

// The detector's passes whose running sums chain every sample to the one before (the mean and
// spread of |x|, the moving variance), done for kLanes channels of one length at once: lane k
// carries channel k's own chain, with the same operations in the same order as the one-channel
// form, so every lane's values are that form's, bit for bit (no fused multiply-add: each
// product is rounded before it is added). The chains then overlap instead of waiting on each
// other's additions.
inline constexpr std::size_t kLanes = 4;

// Generic: four-wide vectors the compiler builds from the baseline instruction set (two SSE2
// halves); Avx2: the same code compiled for AVX2, used only where the processor has it.
enum class LaneKernel { Generic, Avx2 };

// Avx2 when the processor running this code supports it, else Generic.
LaneKernel bestLaneKernel();

// For k < kLanes, on channels of n samples and 1 <= w <= n: stats[k] = absStats(x[k], 0, n - 1)
// and movvarInto(x[k], w, out[k]). The sum of |x| rides along the moving variance's walk, which
// reads every sample in index order as it leaves the window. With quiet (a grid of n samples
// or fewer whose step is at most its length), starts[k] is also the first position of
// quietestWindow of channel k, whose running sums ride along the same walk, in their own order.
void statsAndMovvarLanes(const double* const* x, std::size_t n, std::int32_t w, AbsStats* stats, double* const* out,
                         LaneKernel kernel, const QuietGrid* quiet = nullptr, std::int64_t* starts = nullptr);

// For k < kLanes: stats[k] = absStats(x[k], 0, n - 1), for n >= 1.
void absStatsLanes(const double* const* x, std::size_t n, AbsStats* stats, LaneKernel kernel);

}  // namespace korvane::detect_detail
