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

// Frames per block: the block of raw samples (all channels) stays within about 64 KiB, so the
// column walk over it hits cache instead of fetching a new line from memory for every sample.
std::size_t framesPerBlock(std::size_t channels) {
    constexpr std::size_t blockBytes = 64 * 1024;
    return std::max<std::size_t>(1, blockBytes / (channels * sizeof(std::int16_t)));
}

}  // namespace

void extractChannels(const std::int16_t* raw, std::size_t frames, std::size_t channels, const Conversion& conversion,
                     const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                     std::vector<ChannelData>& out) {
    if (channels == 0) {
        return;
    }
    const std::size_t first = out.size();
    for (std::size_t c = 0; c < channels; ++c) {
        ChannelData channel;
        channel.signal.reserve(frames);
        channel.position = {rows[c], cols[c]};
        out.push_back(std::move(channel));
    }
    // Each channel's values are appended, and its sum accumulated, in ascending frame order
    // across and within blocks, so every value and every mean equals the channel-by-channel
    // walk's bit for bit; only the order in which channels take turns differs.
    std::vector<double> sums(channels, 0.0);
    const std::size_t block = framesPerBlock(channels);
    for (std::size_t f0 = 0; f0 < frames; f0 += block) {
        const std::size_t f1 = std::min(frames, f0 + block);
        for (std::size_t c = 0; c < channels; ++c) {
            std::vector<double>& signal = out[first + c].signal;
            double sum = sums[c];
            const std::int16_t* sample = raw + f0 * channels + c;
            for (std::size_t f = f0; f < f1; ++f, sample += channels) {
                const double value = conversion(*sample);
                signal.push_back(value);
                sum += value;
            }
            sums[c] = sum;
        }
    }
    if (frames == 0) {
        return;
    }
    const double count = static_cast<double>(frames);
    for (std::size_t c = 0; c < channels; ++c) {
        const double mean = sums[c] / count;
        for (double& value : out[first + c].signal) {
            value -= mean;
        }
    }
}

}  // namespace korvane::reader_detail
