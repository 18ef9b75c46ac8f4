// Channel extraction from the frame-ordered raw buffer: the reader's extraction (sums in storage order,
// then the values written block of frames by block) against the channel-by-channel strided walk, on a
// full 64 x 64 grid and on small channel counts. ./dev bench prints its lines below the table.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "korvane/reader/extraction.hpp"

namespace {

using korvane::ChannelData;
using korvane::reader_detail::Conversion;

// Reference for the comparison: for each channel it reads all frames, then takes the mean of its
// values and subtracts it. Channel c of frame f lies at f * channels + c, so with 4096 channels
// two successive reads are 4096 codes, or 8 KiB, apart.
std::vector<ChannelData> strided(const std::vector<std::int16_t>& raw, std::size_t frames, std::size_t channels,
                                 const Conversion& k, const std::vector<std::int32_t>& rows,
                                 const std::vector<std::int32_t>& cols) {
    std::vector<ChannelData> out;
    out.reserve(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        ChannelData channel;
        channel.signal.reserve(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            channel.signal.push_back(k(raw[f * channels + c]));
        }
        double sum = 0.0;
        for (double v : channel.signal) {
            sum += v;
        }
        const double mean = sum / static_cast<double>(frames);
        for (double& v : channel.signal) {
            v -= mean;
        }
        channel.position = {rows[c], cols[c]};
        out.push_back(std::move(channel));
    }
    return out;
}

// Wall time of one call to f, on a clock that never runs backwards. Whatever f allocates and frees
// inside itself is part of the figure.
template <class F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const Conversion k = korvane::reader_detail::attributeConversion(-4125.0, 4125.0, 0.0, 4095.0);
    // The shapes run from 4096 channels down to 3, so the stride of the plain walk shrinks from 8
    // KiB to 6 bytes.
    for (const auto [channels, frames] : {std::pair<std::size_t, std::size_t>{4096, 5000}, {4096, 20000}, {64, 300000}, {3, 2000000}}) {
        std::vector<std::int16_t> raw(channels * frames);
        std::mt19937 rng(1);
        for (auto& r : raw) {
            // The remainder keeps codes within 0 to 4095, the same span as the last two arguments
            // of the conversion above.
            r = static_cast<std::int16_t>(rng() % 4096);
        }
        const std::vector<std::int32_t> rows(channels, 1), cols(channels, 2);
        double reader = 1e9, plain = 1e9;
        for (int round = 0; round < 3; ++round) {
            // The output vector is built and destroyed inside the timed call, as the one returned
            // by strided is, so both sides pay for their allocations. The smallest of three rounds
            // is kept, which drops rounds slowed by other load.
            reader = std::min(reader, seconds([&] {
                std::vector<ChannelData> out;
                out.reserve(channels);
                korvane::reader_detail::extractChannels(raw.data(), frames, channels, k, rows, cols, out);
            }));
            plain = std::min(plain, seconds([&] { strided(raw, frames, channels, k, rows, cols); }));
        }
        // The ratio is strided over reader: 0.9 s against 0.3 s prints 3.0x, and a value below 1
        // means the strided walk was faster.
        std::printf("%5zu channels x %7zu frames: reader %.3f s, strided %.3f s (%.1fx)\n", channels, frames, reader,
                    plain, plain / reader);
    }
}
