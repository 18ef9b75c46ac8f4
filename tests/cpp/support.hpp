#pragma once

// Small fixtures shared by the native tests.

#include <stdlib.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "korvane/reader/reader.hpp"
#include "korvane/records/records.hpp"

namespace korvane_test {

// The driver's time axis: t[j] = j / fs, one division per sample.
inline std::vector<double> timeAxis(std::size_t n, double fs) {
    std::vector<double> t(n);
    for (std::size_t j = 0; j < n; ++j) t[j] = static_cast<double>(j) / fs;
    return t;
}

// Records as the conversion stage hands them to the worker stage: position and samples set,
// no result.
inline std::vector<korvane::ChannelDetectionResult> records(const std::vector<korvane::ChannelData>& channels) {
    std::vector<korvane::ChannelDetectionResult> out(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) {
        out[c].Row = channels[c].position[0];
        out[c].Col = channels[c].position[1];
        out[c].signal = channels[c].signal;
    }
    return out;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The same length and the same bits in every element (NaN equals NaN of the same bits).
inline bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace korvane_test
