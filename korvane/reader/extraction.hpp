#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvane/reader/reader.hpp"

namespace korvane::reader_detail {

// A raw sample r becomes (r * coefficient + constant) / divisor, in exactly that order.
struct Conversion {
    double coefficient = 0.0;
    double constant = 0.0;
    double divisor = 1.0;

    double operator()(std::int16_t raw) const { return (static_cast<double>(raw) * coefficient + constant) / divisor; }
};

// scale = (Amax - Amin) / (Dmax - Dmin), offset = Amin - Dmin * scale; result in millivolts.
Conversion attributeConversion(double minAnalog, double maxAnalog, double minDigital, double maxDigital);

// levels = 2^trunc(bitDepth), gain = ((maxVolt - minVolt) / levels) * inversion,
// base = inversion * minVolt; divisor 1e6.
Conversion fallbackConversion(double maxVolt, double minVolt, double signalInversion, double bitDepth);

// Channel c of the frame-ordered buffer (element f * channels + c), `frames` values each,
// converted and with its mean (the sum from first to last, from 0.0, over the count)
// subtracted. rows and cols hold one entry per channel; the buffer at least frames * channels.
// The result is appended to `out`, which the caller has reserved.
void extractChannels(const std::int16_t* raw, std::size_t frames, std::size_t channels, const Conversion& conversion,
                     const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                     std::vector<ChannelData>& out);

}  // namespace korvane::reader_detail
