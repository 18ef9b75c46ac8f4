// Placeholder until the reader lands.
#include "korvane/reader/reader.hpp"

#include <stdexcept>

namespace korvane {

std::mutex& hdf5Mutex() {
    static std::mutex lock;
    return lock;
}

std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> getChs(const std::string&) {
    throw std::runtime_error("Error reading HDF5 file");
}

std::vector<ChannelData> get_cat_envelop(const std::string&) { throw std::runtime_error("Error reading HDF5 file"); }

}  // namespace korvane
