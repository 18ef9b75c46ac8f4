#pragma once

#include <cstdint>
#include <vector>

namespace korvane {

// One channel as delivered by the reader: converted, mean-removed samples and its
// grid position {Row, Col}.
struct ChannelData {
    std::vector<double> signal;
    std::vector<std::int32_t> position;
};

}  // namespace korvane
