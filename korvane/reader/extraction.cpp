#include "korvane/reader/extraction.hpp"

#include <algorithm>
#include <cmath>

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

}  // namespace

void extractChannels(const std::int16_t* raw, std::size_t frames, std::size_t channels, const Conversion& conversion,
                     const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                     std::vector<ChannelData>& out) {
    double sums[kChannelGroup];
    std::vector<double>* signals[kChannelGroup];
    for (std::size_t c0 = 0; c0 < channels; c0 += kChannelGroup) {
        const std::size_t group = std::min(kChannelGroup, channels - c0);
        for (std::size_t g = 0; g < group; ++g) {
            ChannelData channel;
            channel.signal.reserve(frames);
            channel.position = {rows[c0 + g], cols[c0 + g]};
            out.push_back(std::move(channel));
        }
        for (std::size_t g = 0; g < group; ++g) {
            signals[g] = &out[out.size() - group + g].signal;
            sums[g] = 0.0;
        }
        // Each channel's values are appended, and its sum accumulated from 0.0, in ascending
        // frame order, so every value and every mean equals the channel-by-channel walk's bit
        // for bit; only the order in which the channels of a group take turns differs.
        const std::int16_t* frame = raw + c0;
        for (std::size_t f = 0; f < frames; ++f, frame += channels) {
            for (std::size_t g = 0; g < group; ++g) {
                const double value = conversion(frame[g]);
                signals[g]->push_back(value);
                sums[g] += value;
            }
        }
        if (frames == 0) {
            continue;
        }
        const double count = static_cast<double>(frames);
        for (std::size_t g = 0; g < group; ++g) {
            const double mean = sums[g] / count;
            for (double& value : *signals[g]) {
                value -= mean;
            }
        }
    }
}

}  // namespace korvane::reader_detail
