#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "korvane/reader/channel_data.hpp"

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

// Every code's converted value: element code + 32768 is conversion(code), computed with the very
// same arithmetic, so a lookup gives the bits the conversion itself gives.
std::vector<double> conversionTable(const Conversion& conversion);

// Channels [first, end) of the frame-ordered buffer, `frames` values each, converted through
// `table` (conversionTable + 32768) and with their means subtracted, appended to signals[0 ..
// end - first), which are empty. Each channel's values are those extractChannels gives it,
// whatever range it is converted in.
void extractChannelRange(const std::int16_t* raw, std::size_t frames, std::size_t channels, const double* table,
                         std::size_t first, std::size_t end, std::vector<double>* const* signals);

// Asks the kernel to back a large fresh buffer with 2 MiB pages where it can; changes no value.
void adviseHugePages(void* data, std::size_t bytes);

// A recording as read from its file, before conversion: the raw samples in frame order
// (rawSize elements, of which frames * channels are used), the conversion, the channel table
// and the sampling rate.
struct RawRecording {
    std::unique_ptr<std::int16_t[]> raw;
    std::size_t frames = 0;
    std::size_t channels = 0;
    Conversion conversion;
    std::vector<std::int32_t> rows, cols;
    double samplingRate = 0.0;
};

// What a caller of readRawRecording may add to the read, each step when set: checkSize is
// called with the raw element count and the converted sample count before the raw buffer is
// allocated, and refuses by throwing RecordingTooLarge; prepareBuffer is handed the fresh raw
// buffer (elements, not initialised) just before the library writes it, to page it in.
struct RawReadSteps {
    std::function<void(std::uint64_t rawElements, std::uint64_t samples)> checkSize;
    std::function<void(std::int16_t* raw, std::size_t elements)> prepareBuffer;
};

// A recording whose samples cannot be held in memory. An allocation failure, so that callers
// see it as one, with a message that says how much was needed and how much there was.
class RecordingTooLarge : public std::bad_alloc {
public:
    explicit RecordingTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Opens the recording, reads its scalars, conversion, channel table (through getChs's steps,
// with its lines), sampling rate and raw samples, and closes it; the lines and failures are
// get_cat_envelop's.
RawRecording readRawRecording(const std::string& filename, const RawReadSteps& steps);

}  // namespace korvane::reader_detail
