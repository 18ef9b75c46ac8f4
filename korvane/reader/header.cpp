#include "korvane/reader/header.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "korvane/reader/attributes.hpp"
#include "korvane/reader/safety.hpp"

namespace korvane::reader_detail {

namespace {

using Step = HeaderPolicy::Step;

constexpr const char* kAttributeNames[] = {"MinAnalogValue", "MaxAnalogValue", "MinDigitalValue", "MaxDigitalValue"};

struct ChannelEntry {
    std::int32_t Row;
    std::int32_t Col;
};
static_assert(sizeof(ChannelEntry) == 8 && offsetof(ChannelEntry, Col) == 4);

// The policy's report of the failure in flight; should it return, the failure passes as it is.
[[noreturn]] void fail(HeaderPolicy& policy, Step step, const std::string& object) {
    policy.failed(step, object);
    throw;
}

void requireStored(const H5::H5File& file, HeaderPolicy& policy, Step step, const std::string& path) {
    try {
        requireStoredInFile(file, path);
    } catch (...) {
        fail(policy, step, path);
    }
}

[[noreturn]] void refuse(HeaderPolicy& policy, Step step, const std::string& object, const HeaderFault& fault) {
    try {
        throw fault;
    } catch (...) {
        fail(policy, step, object);
    }
}

double recordingVariable(const H5::H5File& file, HeaderPolicy& policy, const char* name) {
    const std::string path = std::string(kRecVarsPath) + name;
    requireStored(file, policy, Step::ScalarStorage, path);
    try {
        return readScalarValue(file, path);
    } catch (...) {
        fail(policy, Step::Scalar, path);
    }
}

// The rate as the analysis reads it: the whole dataset as one native double. Its type and
// element count were checked by readScalarValue on the same open file just before, so the read
// cannot write past the value.
double wholeSamplingRate(const H5::H5File& file) {
    const H5::DataSet rate = file.openDataSet(std::string(kRecVarsPath) + "SamplingRate");
    if (rate.getSpace().getSimpleExtentNpoints() != 1) {
        throw std::runtime_error(std::string("Dataset '") + kRecVarsPath + "SamplingRate' does not hold exactly one value");
    }
    double fs = 0.0;
    rate.read(&fs, H5::PredType::NATIVE_DOUBLE);
    return fs;
}

// The four root attributes in order; the first that cannot be used selects the fallback.
void readConversion(const H5::H5File& file, HeaderPolicy& policy, Header& header) {
    double values[4] = {};
    for (std::size_t k = 0; k < 4; ++k) {
        try {
            values[k] = readAttribute(file, "/", kAttributeNames[k]);
        } catch (const H5::Exception&) {
            fail(policy, Step::Attribute, kAttributeNames[k]);
        } catch (const std::exception& e) {
            header.conversionReason = e.what();
            policy.attributeUnusable(header.conversionReason);
            header.attributeConversion = false;
            header.conversion = fallbackConversion(header.maxVolt, header.minVolt, header.signalInversion,
                                                   header.bitDepth);
            return;
        } catch (...) {
            fail(policy, Step::Attribute, kAttributeNames[k]);
        }
    }
    header.attributeConversion = true;
    header.conversion = attributeConversion(values[0], values[1], values[2], values[3]);
}

void readTable(const H5::H5File& file, HeaderPolicy& policy, ChannelTable& out) {
    try {
        const H5::DataSet table = file.openDataSet(kChannelTablePath);
        requireSaneChannelTable(table);
        const H5::DataSpace space = table.getSpace();
        if (space.getSimpleExtentNdims() != 1) {
            throw HeaderFault(HeaderFault::Kind::TableNotOneDimensional, "Channel table is not one-dimensional");
        }
        if (policy.tableMustBeCompound() && table.getTypeClass() != H5T_COMPOUND) {
            throw HeaderFault(HeaderFault::Kind::TableNotCompound, "Channel table is not a table of Row and Col");
        }
        hsize_t extent = 0;
        space.getSimpleExtentDims(&extent);
        // Channels are counted in 32-bit integers downstream; a larger table is refused before
        // anything is allocated for it, whatever the policy allows.
        const std::uint64_t most =
            std::min<std::uint64_t>(policy.mostChannels(), std::numeric_limits<std::int32_t>::max());
        if (extent > most) {
            throw HeaderFault(HeaderFault::Kind::TooManyChannels, "Too many channels in the channel table", extent);
        }
        const auto n = static_cast<std::size_t>(extent);

        H5::CompType entryType(sizeof(ChannelEntry));
        entryType.insertMember("Row", offsetof(ChannelEntry, Row), H5::PredType::NATIVE_INT32);
        entryType.insertMember("Col", offsetof(ChannelEntry, Col), H5::PredType::NATIVE_INT32);
        // One entry at least, so that an empty table is still read through a valid buffer.
        std::vector<ChannelEntry> entries(std::max<std::size_t>(n, 1), ChannelEntry{0, 0});
        table.read(entries.data(), entryType);

        out.rows.assign(n, 0);
        out.cols.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            out.rows[i] = entries[i].Row;
            out.cols[i] = entries[i].Col;
        }
        policy.tableRead(n);
    } catch (...) {
        fail(policy, Step::Table, kChannelTablePath);
    }
}

}  // namespace

ChannelTable readChannelTable(const H5::H5File& file, HeaderPolicy& policy) {
    requireStored(file, policy, Step::TableStorage, kChannelTablePath);
    ChannelTable table;
    readTable(file, policy, table);
    return table;
}

Header readHeader(const H5::H5File& file, HeaderPolicy& policy, H5::DataSet* raw) {
    Header header;
    header.nRecFrames = recordingVariable(file, policy, "NRecFrames");
    recordingVariable(file, policy, "SamplingRate");  // must exist and be one number
    header.samplingRate = wholeSamplingRate(file);
    header.signalInversion = recordingVariable(file, policy, "SignalInversion");
    header.maxVolt = recordingVariable(file, policy, "MaxVolt");
    header.minVolt = recordingVariable(file, policy, "MinVolt");
    header.bitDepth = recordingVariable(file, policy, "BitDepth");
    readConversion(file, policy, header);

    policy.tableStarting();
    ChannelTable table = readChannelTable(file, policy);
    header.rows = std::move(table.rows);
    header.cols = std::move(table.cols);

    requireStored(file, policy, Step::RawStorage, kRawSamplesPath);
    H5::DataSet rawSet;
    try {
        rawSet = file.openDataSet(kRawSamplesPath);
    } catch (...) {
        fail(policy, Step::Raw, kRawSamplesPath);
    }
    const H5::DataSpace space = rawSet.getSpace();
    if (space.getSimpleExtentNdims() != 1) {
        refuse(policy, Step::Raw, kRawSamplesPath,
               HeaderFault(HeaderFault::Kind::RawNotOneDimensional, "Unexpected number of dimensions in raw data"));
    }
    header.rawClass = rawSet.getTypeClass();
    if (policy.rawMustBeNumbers() && header.rawClass != H5T_INTEGER && header.rawClass != H5T_FLOAT) {
        refuse(policy, Step::Raw, kRawSamplesPath,
               HeaderFault(HeaderFault::Kind::RawNotNumbers, "Raw data are not numbers"));
    }
    header.rawItemSize = rawSet.getDataType().getSize();
    hsize_t extent = 0;
    space.getSimpleExtentDims(&extent);
    header.rawSamples = static_cast<std::uint64_t>(extent);
    if (raw != nullptr) *raw = rawSet;
    return header;
}

std::optional<std::int64_t> truncatedFrames(double nRecFrames) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!(nRecFrames >= -limit && nRecFrames < limit)) return std::nullopt;
    return static_cast<std::int64_t>(nRecFrames);
}

}  // namespace korvane::reader_detail
