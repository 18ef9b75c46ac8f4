#include "korvane/reader/extraction.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <sys/mman.h>

namespace korvane::reader_detail {

Conversion attributeConversion(double minAnalog, double maxAnalog, double minDigital, double maxDigital) {
    const double scale = (maxAnalog - minAnalog) / (maxDigital - minDigital);
    const double offset = minAnalog - minDigital * scale;
    return {scale, offset, 1000.0};
}

Conversion fallbackConversion(double maxVolt, double minVolt, double signalInversion, double bitDepth) {
    // Truncating in floating point gives the same power of two as truncating to an integer for
    // every depth an integer holds, and stays defined for NaN and huge depths (NaN or inf).
    const double levels = std::pow(2.0, std::trunc(bitDepth));
    const double gain = ((maxVolt - minVolt) / levels) * signalInversion;
    const double base = signalInversion * minVolt;
    return {gain, base, 1000000.0};
}

namespace {

// Channels taken together over all frames: 32 samples of 2 bytes fill one 64-byte cache line
// of a frame, so every line of the raw buffer is fetched once, while each channel's values are
// still written as one sequential stream.
constexpr std::size_t kChannelGroup = 32;

// Asks the kernel to back a large fresh buffer with 2 MiB pages where it can: filling a
// recording's channels otherwise costs one page fault per 4 KiB, which is most of the time of
// the extraction. Only whole huge pages inside the buffer are advised; the advice changes no
// value and its failure is harmless.
void adviseHugePages(void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const auto first = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

}  // namespace

void extractChannels(const std::int16_t* raw, std::size_t frames, std::size_t channels, const Conversion& conversion,
                     const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                     std::vector<ChannelData>& out) {
    // A sample has only 65536 possible codes: the conversion of each, done once with the very
    // same arithmetic, replaces a multiplication, an addition and a division per sample.
    std::vector<double> converted(65536);
    for (std::int32_t code = -32768; code < 32768; ++code) {
        converted[static_cast<std::size_t>(code + 32768)] = conversion(static_cast<std::int16_t>(code));
    }
    const double* table = converted.data() + 32768;

    double sums[kChannelGroup];
    double* signals[kChannelGroup];
    for (std::size_t c0 = 0; c0 < channels; c0 += kChannelGroup) {
        const std::size_t group = std::min(kChannelGroup, channels - c0);
        // Each channel's sum is accumulated from 0.0 in ascending frame order, as the
        // channel-by-channel walk adds it; only the order in which the channels of a group take
        // turns differs.
        for (std::size_t g = 0; g < group; ++g) {
            sums[g] = 0.0;
        }
        const std::int16_t* frame = raw + c0;
        for (std::size_t f = 0; f < frames; ++f, frame += channels) {
            for (std::size_t g = 0; g < group; ++g) {
                sums[g] += table[frame[g]];
            }
        }
        // The mean is known before any value is stored, so each value is written once, as
        // converted minus mean, the same difference the walk forms in place afterwards.
        double means[kChannelGroup];
        const double count = static_cast<double>(frames);
        for (std::size_t g = 0; g < group; ++g) {
            ChannelData channel;
            channel.signal.reserve(frames);
            adviseHugePages(channel.signal.data(), frames * sizeof(double));
            channel.signal.resize(frames);
            channel.position = {rows[c0 + g], cols[c0 + g]};
            out.push_back(std::move(channel));
            means[g] = frames == 0 ? 0.0 : sums[g] / count;
        }
        for (std::size_t g = 0; g < group; ++g) {
            signals[g] = out[out.size() - group + g].signal.data();
        }
        frame = raw + c0;
        for (std::size_t f = 0; f < frames; ++f, frame += channels) {
            for (std::size_t g = 0; g < group; ++g) {
                signals[g][f] = table[frame[g]] - means[g];
            }
        }
    }
}

}  // namespace korvane::reader_detail
