#include "korvane/reader/extraction.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>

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

// Frames per block of the second pass: the block of raw samples (all channels) stays within
// about 256 KiB, so the column walk over it finds its lines in cache, while each channel still
// receives a run of consecutive values per block.
std::size_t framesPerBlock(std::size_t channels) {
    constexpr std::size_t blockBytes = 256 * 1024;
    return std::max<std::size_t>(1, blockBytes / (channels * sizeof(std::int16_t)));
}

// The values table[*p] - mean of one channel's column of the frame-ordered buffer, one frame
// after another: a random-access iterator over p, p + stride, p + 2 * stride, ...
struct ConvertedColumn {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;

    const std::int16_t* sample;
    std::size_t stride;
    const double* table;
    double mean;

    double operator*() const { return table[*sample] - mean; }
    double operator[](difference_type k) const { return *(*this + k); }
    ConvertedColumn& operator++() {
        sample += stride;
        return *this;
    }
    ConvertedColumn operator++(int) {
        ConvertedColumn before = *this;
        ++*this;
        return before;
    }
    ConvertedColumn& operator--() {
        sample -= stride;
        return *this;
    }
    ConvertedColumn operator--(int) {
        ConvertedColumn before = *this;
        --*this;
        return before;
    }
    ConvertedColumn& operator+=(difference_type k) {
        sample += k * static_cast<difference_type>(stride);
        return *this;
    }
    ConvertedColumn& operator-=(difference_type k) { return *this += -k; }
    friend ConvertedColumn operator+(ConvertedColumn it, difference_type k) { return it += k; }
    friend ConvertedColumn operator+(difference_type k, ConvertedColumn it) { return it += k; }
    friend ConvertedColumn operator-(ConvertedColumn it, difference_type k) { return it -= k; }
    friend difference_type operator-(const ConvertedColumn& a, const ConvertedColumn& b) {
        return (a.sample - b.sample) / static_cast<difference_type>(a.stride);
    }
    friend bool operator==(const ConvertedColumn& a, const ConvertedColumn& b) { return a.sample == b.sample; }
    friend auto operator<=>(const ConvertedColumn& a, const ConvertedColumn& b) { return a.sample <=> b.sample; }
};

}  // namespace

// Filling a recording's channels with 4 KiB pages costs one page fault per 4 KiB, which is
// most of the time of the extraction. Only whole huge pages inside the buffer are advised; the
// advice changes no value and its failure is harmless.
void adviseHugePages(void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const auto first = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

std::vector<double> conversionTable(const Conversion& conversion) {
    // A sample has only 65536 possible codes: the conversion of each, done once, replaces a
    // multiplication, an addition and a division per sample.
    std::vector<double> converted(65536);
    for (std::int32_t code = -32768; code < 32768; ++code) {
        converted[static_cast<std::size_t>(code + 32768)] = conversion(static_cast<std::int16_t>(code));
    }
    return converted;
}

void extractChannelRange(const std::int16_t* raw, std::size_t frames, std::size_t channels, const double* table,
                         std::size_t first, std::size_t end, std::vector<double>* const* signals) {
    if (end <= first) return;
    const std::size_t width = end - first;
    // First pass, straight through the buffer in storage order: every channel's sum from 0.0
    // in ascending frame order, as the channel-by-channel walk adds it; only the order in which
    // the channels take turns differs.
    std::vector<double> sums(width, 0.0);
    const std::int16_t* frame = raw + first;
    for (std::size_t f = 0; f < frames; ++f, frame += channels) {
        for (std::size_t c = 0; c < width; ++c) {
            sums[c] += table[frame[c]];
        }
    }
    const double count = static_cast<double>(frames);
    for (std::size_t c = 0; c < width; ++c) {
        signals[c]->reserve(frames);
        adviseHugePages(signals[c]->data(), frames * sizeof(double));
    }
    // Second pass, block of frames by block: the mean is known before any value is stored, so
    // each value is written once, as converted minus mean, the same difference the walk forms
    // in place afterwards.
    const std::size_t block = framesPerBlock(channels);
    for (std::size_t f0 = 0; f0 < frames; f0 += block) {
        const std::size_t f1 = std::min(frames, f0 + block);
        for (std::size_t c = 0; c < width; ++c) {
            std::vector<double>& signal = *signals[c];
            const double mean = sums[c] / count;
            const std::int16_t* sample = raw + f0 * channels + first + c;
            // Appended as one range, so the values are constructed in place without a capacity
            // check per value (the room was reserved).
            signal.insert(signal.end(), ConvertedColumn{sample, channels, table, mean},
                          ConvertedColumn{sample + (f1 - f0) * channels, channels, table, mean});
        }
    }
}

void extractChannels(const std::int16_t* raw, std::size_t frames, std::size_t channels, const Conversion& conversion,
                     const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                     std::vector<ChannelData>& out) {
    const std::vector<double> converted = conversionTable(conversion);
    if (channels == 0) {
        return;
    }
    const std::size_t first = out.size();
    std::vector<std::vector<double>*> signals;
    signals.reserve(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        ChannelData channel;
        channel.position = {rows[c], cols[c]};
        out.push_back(std::move(channel));
    }
    for (std::size_t c = 0; c < channels; ++c) signals.push_back(&out[first + c].signal);
    extractChannelRange(raw, frames, channels, converted.data() + 32768, 0, channels, signals.data());
}

}  // namespace korvane::reader_detail
