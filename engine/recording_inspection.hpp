#pragma once

#include <H5Cpp.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "korvane/reader/header.hpp"

namespace korvane::engine {

// The tools' inspection of a recording's header, before any work on it: each fault in the
// tools' own line, and of several faults the one the inspection meets first (the storage of the
// channel table, of the six recording variables and of the raw samples; then the channel table;
// the recording variables; the frame count; the raw samples; the conversion attributes).
//
// It keeps the first fault and lets the header read go on, and throws RecordingError
// ("<path>: <reason>") from finished(). The caller holds hdf5Mutex() and the library's error
// output captured; `file` and `path` outlive the policy.
class InspectionPolicy final : public reader_detail::HeaderPolicy {
public:
    // A grid of 128 x 128 electrodes.
    static constexpr std::uint64_t kMostChannels = 16384;
    // A chunk beyond this, and more than twice the data it holds, is read whole for any sample.
    static constexpr std::uint64_t kMostChunkBytes = std::uint64_t{64} << 20;

    InspectionPolicy(const H5::H5File& file, const std::string& path) : file_(file), path_(path) {}

    void failed(Step step, const std::string& object) override;
    void checkStorage(const H5::H5File& file, const std::string& path) override;
    void variableRead(const std::string& path) override;
    void attributeUnusable(const char* name, const std::string& reason) override;
    void finished(const reader_detail::Header& header) override;
    std::uint64_t mostChannels() const override { return kMostChannels; }
    bool tableNeedsRowAndCol() const override { return true; }
    bool rawMustBeNumbers() const override { return true; }

    // Why the conversion attributes are not used, or that they all are.
    const std::string& conversionReason() const { return conversionReason_; }
    // For a failure outside the header's steps, from inside its handler: the fault kept, if
    // any, else the failure in flight.
    [[noreturn]] void failedOutside();

private:
    void keep(int rank, const std::string& reason);
    [[noreturn]] void throwKept() const;
    std::optional<bool> isDataset(const std::string& path) const;

    const H5::H5File& file_;
    const std::string& path_;
    int rank_ = INT_MAX;  // of the fault kept; INT_MAX: none
    std::string reason_;
    bool framesRead_ = false;
    std::string conversionReason_ = "all four conversion attributes present";
};

}  // namespace korvane::engine
