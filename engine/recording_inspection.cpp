#include "engine/recording_inspection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/source.hpp"

namespace korvane::engine {

namespace {

using reader_detail::HeaderFault;
using Step = reader_detail::HeaderPolicy::Step;

constexpr const char* kVariables[] = {"NRecFrames", "SamplingRate", "SignalInversion", "MaxVolt", "MinVolt", "BitDepth"};
constexpr int kVariableCount = 6;

// The order in which the inspection meets each part: the storage of every object first.
constexpr int kTableStorage = 0;
constexpr int kVariableStorage = 1;  // + the variable's place
constexpr int kRawStorage = kVariableStorage + kVariableCount;
constexpr int kTable = kRawStorage + 1;
constexpr int kVariable = kTable + 1;  // + the variable's place
constexpr int kFrameCount = kVariable + kVariableCount;
constexpr int kRaw = kFrameCount + 1;
constexpr int kAttributes = kRaw + 1;

int variablePlace(const std::string& path) {
    for (int i = 0; i < kVariableCount; ++i) {
        if (path == std::string(reader_detail::kRecVarsPath) + kVariables[i]) return i;
    }
    return kVariableCount - 1;
}

int rankOf(Step step, const std::string& object) {
    switch (step) {
        case Step::TableStorage:
            return kTableStorage;
        case Step::ScalarStorage:
            return kVariableStorage + variablePlace(object);
        case Step::RawStorage:
            return kRawStorage;
        case Step::Table:
            return kTable;
        case Step::Scalar:
            return kVariable + variablePlace(object);
        case Step::Raw:
            return kRaw;
        case Step::Attribute:
            return kAttributes;
    }
    return kAttributes;
}

// "Link 'P' leads to another file" as the tools say it: "link P leads to another file".
std::string storageReason(const std::string& what) {
    static const std::pair<const char*, const char*> kinds[] = {{"Link '", "link "}, {"Dataset '", "dataset "}};
    for (const auto& [opening, named] : kinds) {
        const std::size_t length = std::char_traits<char>::length(opening);
        if (what.compare(0, length, opening) != 0) continue;
        const std::size_t close = what.find("' ", length);
        if (close == std::string::npos) break;
        std::string reason = named;
        reason.append(what, length, close - length);
        reason.append(what, close + 1, std::string::npos);
        return reason;
    }
    return what;
}

std::string decimal(unsigned __int128 value) {
    char digits[48];
    std::size_t start = sizeof digits;
    do {
        digits[--start] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(digits + start, sizeof digits - start);
}

// A value as Python's format "g" writes it: six significant digits, "nan" for any NaN.
std::string shortFloat(double value) {
    if (std::isnan(value)) return "nan";
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

void InspectionPolicy::keep(int rank, const std::string& reason) {
    if (rank < rank_) {
        rank_ = rank;
        reason_ = reason;
    }
}

void InspectionPolicy::throwKept() const { refuse(path_, reason_); }

void InspectionPolicy::failedOutside() {
    if (rank_ != INT_MAX) throwKept();
    throw;
}

// As the inspection looks an object up: a path whose every link exists, ending at a dataset;
// nothing where the library fails to look (a damaged group is not a missing object).
std::optional<bool> InspectionPolicy::isDataset(const std::string& path) const {
    std::string prefix;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        prefix.push_back('/');
        prefix.append(path, start, end - start);
        const htri_t exists = H5Lexists(file_.getId(), prefix.c_str(), H5P_DEFAULT);
        if (exists < 0) return std::nullopt;
        if (exists == 0) return false;
        start = end + 1;
    }
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info{};
    const herr_t status = H5Oget_info_by_name3(file_.getId(), path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT);
#else
    H5O_info_t info{};
    const herr_t status = H5Oget_info_by_name2(file_.getId(), path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT);
#endif
    if (status < 0) return std::nullopt;
    return info.type == H5O_TYPE_DATASET;
}

void InspectionPolicy::failed(Step step, const std::string& object) {
    const int rank = rankOf(step, object);
    try {
        throw;
    } catch (const RecordingError&) {
        throw;
    } catch (const HeaderFault& fault) {
        using Kind = HeaderFault::Kind;
        const std::string table = std::string("channel table ") + reader_detail::kChannelTablePath;
        const std::string raw = std::string("raw samples ") + reader_detail::kRawSamplesPath;
        switch (fault.kind()) {
            case Kind::TableWithoutRowAndCol:
            case Kind::TableNotCompound:
                keep(rank, table + " has no Row and Col members");
                return;
            case Kind::TableNotOneDimensional:
                keep(rank, table + " is not one-dimensional");
                return;
            case Kind::TooManyChannels:
                keep(rank, table + " has " + std::to_string(fault.count()) + " entries, more than the " +
                               std::to_string(kMostChannels) + " the tools analyse (a 64 x 64 grid has 4096)");
                return;
            case Kind::RawNotOneDimensional:
                keep(rank, raw + " have " + std::to_string(fault.count()) + " dimensions, not one");
                return;
            case Kind::RawNotNumbers:
                keep(rank, raw + " are not numbers");
                return;
        }
        keep(rank, fault.what());
    } catch (const H5::Exception&) {
        const bool opening = step == Step::Scalar || step == Step::Table || step == Step::Raw;
        if (!opening || isDataset(object).value_or(true)) {
            if (rank_ < rank) throwKept();
            throw;
        }
        if (step == Step::Scalar) keep(rank, "missing dataset " + object);
        if (step == Step::Table) keep(rank, "missing channel table " + object);
        if (step == Step::Raw) keep(rank, "missing raw samples " + object);
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (step == Step::Scalar) {
            if (what == "Unsupported data type") {
                keep(rank, object + " is not a number");
            } else if (what.find("does not hold exactly one value") != std::string::npos) {
                const auto values = file_.openDataSet(object).getSpace().getSimpleExtentNpoints();
                keep(rank, object + " holds " + std::to_string(values) + " values, not one");
            } else {
                keep(rank, object + ": " + what);
            }
        } else if (step == Step::ScalarStorage || step == Step::TableStorage || step == Step::RawStorage) {
            keep(rank, storageReason(what));
        } else {
            keep(rank, what);
        }
    } catch (...) {
        if (rank_ < rank) throwKept();
        throw;
    }
}

void InspectionPolicy::checkStorage(const H5::H5File& file, const std::string& path) {
    reader_detail::requireStoredInFile(file, path);
    if (!isDataset(path).value_or(false)) return;
    const H5::DataSet dataset = file.openDataSet(path);
    const H5::DSetCreatPropList creation = dataset.getCreatePlist();
    if (creation.getLayout() != H5D_CHUNKED) return;
    const int rank = dataset.getSpace().getSimpleExtentNdims();
    std::vector<hsize_t> chunk(static_cast<std::size_t>(std::max(rank, 1)), 0);
    const int dims = creation.getChunk(rank, chunk.data());
    const std::size_t itemSize = dataset.getDataType().getSize();
    unsigned __int128 chunkBytes = itemSize;
    for (int i = 0; i < dims && i < static_cast<int>(chunk.size()); ++i) chunkBytes *= chunk[static_cast<std::size_t>(i)];
    const unsigned __int128 dataBytes =
        static_cast<unsigned __int128>(itemSize) * static_cast<std::uint64_t>(dataset.getSpace().getSimpleExtentNpoints());
    // The library reads a whole chunk to deliver any sample of it.
    if (chunkBytes > kMostChunkBytes && chunkBytes > 2 * dataBytes) {
        throw std::runtime_error("dataset " + path + " is stored in chunks of " + decimal(chunkBytes) + " bytes for " +
                                 decimal(dataBytes) + " bytes of data");
    }
}

void InspectionPolicy::variableRead(const std::string& path) {
    const int place = variablePlace(path);
    if (place == 0) framesRead_ = true;
    const H5::DataSet dataset = file_.openDataSet(path);
    if (dataset.getTypeClass() != H5T_INTEGER) return;
    // The stored integer whole (a wider one clipped to 64 bits, still out of range).
    bool outside = false;
    if (dataset.getIntType().getSign() == H5T_SGN_NONE) {
        std::uint64_t value = 0;
        dataset.read(&value, H5::PredType::NATIVE_UINT64);
        outside = value > static_cast<std::uint64_t>(INT32_MAX);
    } else {
        std::int64_t value = 0;
        dataset.read(&value, H5::PredType::NATIVE_INT64);
        outside = value < INT32_MIN || value > INT32_MAX;
    }
    if (outside) keep(kVariable + place, path + " is outside the 32-bit integer range");
}

void InspectionPolicy::attributeUnusable(const char* name, const std::string& reason) {
    const std::string attribute = std::string("root attribute ") + name;
    const H5::Group root = file_.openGroup("/");
    if (!root.attrExists(name)) {
        conversionReason_ = attribute + " missing";
        return;
    }
    const H5::Attribute value = root.openAttribute(name);
    const H5T_class_t type = value.getTypeClass();
    const H5::DataSpace space = value.getSpace();
    if (type != H5T_INTEGER && type != H5T_FLOAT) {
        conversionReason_ = attribute + " is not a number";
    } else if (space.getSimpleExtentType() == H5S_NULL) {
        conversionReason_ = attribute + " holds no value";
    } else if (space.getSimpleExtentNpoints() != 1) {
        conversionReason_ = attribute + " holds more than one value";
    } else {
        conversionReason_ = attribute + ": " + reason;
    }
}

void InspectionPolicy::finished(const reader_detail::Header& header) {
    if (framesRead_ && (!std::isfinite(header.nRecFrames) || header.nRecFrames < 0)) {
        keep(kFrameCount, "frame count " + shortFloat(header.nRecFrames) + " is not a count");
    }
    if (rank_ != INT_MAX) throwKept();
}

}  // namespace korvane::engine
