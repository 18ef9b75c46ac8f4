#include "korvane/reader/header.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "korvane/reader/attributes.hpp"

namespace korvane::reader_detail {

namespace {

using Step = HeaderPolicy::Step;

constexpr const char* kAttributeNames[] = {"MinAnalogValue", "MaxAnalogValue", "MinDigitalValue", "MaxDigitalValue"};

struct ChannelEntry {
    std::int32_t Row;
    std::int32_t Col;
};
static_assert(sizeof(ChannelEntry) == 8 && offsetof(ChannelEntry, Col) == 4);

// The policy's report of the failure in flight, from inside its handler. A policy that
// returns keeps the failure for finished(); the part it belongs to is then left unread.
void fail(HeaderPolicy& policy, Step step, const std::string& object) { policy.failed(step, object); }

// Whether the object at `path` is stored in the file itself.
bool stored(const H5::H5File& file, HeaderPolicy& policy, Step step, const std::string& path) {
    try {
        policy.checkStorage(file, path);
        return true;
    } catch (...) {
        fail(policy, step, path);
    }
    return false;
}

void refuse(HeaderPolicy& policy, Step step, const std::string& object, const HeaderFault& fault) {
    try {
        throw fault;
    } catch (...) {
        fail(policy, step, object);
    }
}

// A recording variable as readScalarValue gives it; nothing where its part failed.
std::optional<double> recordingVariable(const H5::H5File& file, HeaderPolicy& policy, const char* name) {
    const std::string path = std::string(kRecVarsPath) + name;
    if (!stored(file, policy, Step::ScalarStorage, path)) return std::nullopt;
    try {
        const double value = readScalarValue(file, path);
        policy.variableRead(path);
        return value;
    } catch (...) {
        fail(policy, Step::Scalar, path);
    }
    return std::nullopt;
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
            return;
        } catch (const std::exception& e) {
            header.conversionReason = e.what();
            policy.attributeUnusable(kAttributeNames[k], header.conversionReason);
            header.attributeConversion = false;
            header.conversion = fallbackConversion(header.maxVolt, header.minVolt, header.signalInversion,
                                                   header.bitDepth);
            return;
        } catch (...) {
            fail(policy, Step::Attribute, kAttributeNames[k]);
            return;
        }
    }
    header.attributeConversion = true;
    header.conversion = attributeConversion(values[0], values[1], values[2], values[3]);
}

// Whether the stored type of `table` is a compound with members of both names. Names are
// matched as the library's conversion matches them: exactly.
bool namesRowAndCol(const H5::DataSet& table) {
    if (table.getTypeClass() != H5T_COMPOUND) return false;
    const H5::CompType type = table.getCompType();
    bool row = false, col = false;
    const int members = type.getNmembers();
    for (int i = 0; i < members; ++i) {
        const H5std_string name = type.getMemberName(static_cast<unsigned>(i));
        row = row || name == "Row";
        col = col || name == "Col";
    }
    return row && col;
}

void readTable(const H5::H5File& file, HeaderPolicy& policy, ChannelTable& out) {
    try {
        const H5::DataSet table = file.openDataSet(kChannelTablePath);
        if (policy.tableNeedsRowAndCol() && !namesRowAndCol(table)) {
            throw HeaderFault(HeaderFault::Kind::TableWithoutRowAndCol, "Channel table has no Row and Col members");
        }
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
        out = ChannelTable{};
        fail(policy, Step::Table, kChannelTablePath);
    }
}

// The raw dataset's extent, type and item size, into `header`; `raw` receives it open.
void readRaw(const H5::H5File& file, HeaderPolicy& policy, Header& header, H5::DataSet& raw) {
    if (!stored(file, policy, Step::RawStorage, kRawSamplesPath)) return;
    H5::DataSet rawSet;
    try {
        rawSet = file.openDataSet(kRawSamplesPath);
    } catch (...) {
        fail(policy, Step::Raw, kRawSamplesPath);
        return;
    }
    const H5::DataSpace space = rawSet.getSpace();
    const int rank = space.getSimpleExtentNdims();
    if (rank != 1) {
        refuse(policy, Step::Raw, kRawSamplesPath,
               HeaderFault(HeaderFault::Kind::RawNotOneDimensional, "Unexpected number of dimensions in raw data",
                           static_cast<std::uint64_t>(std::max(rank, 0))));
        return;
    }
    header.rawClass = rawSet.getTypeClass();
    if (policy.rawMustBeNumbers() && header.rawClass != H5T_INTEGER && header.rawClass != H5T_FLOAT) {
        refuse(policy, Step::Raw, kRawSamplesPath,
               HeaderFault(HeaderFault::Kind::RawNotNumbers, "Raw data are not numbers"));
        return;
    }
    header.rawItemSize = rawSet.getDataType().getSize();
    hsize_t extent = 0;
    space.getSimpleExtentDims(&extent);
    header.rawSamples = static_cast<std::uint64_t>(extent);
    raw = rawSet;
}

}  // namespace

ChannelTable readChannelTable(const H5::H5File& file, HeaderPolicy& policy) {
    ChannelTable table;
    if (stored(file, policy, Step::TableStorage, kChannelTablePath)) readTable(file, policy, table);
    return table;
}

Header readHeader(const H5::H5File& file, HeaderPolicy& policy, H5::DataSet* raw) {
    Header header;
    header.nRecFrames = recordingVariable(file, policy, "NRecFrames").value_or(0.0);
    if (recordingVariable(file, policy, "SamplingRate")) {  // must exist and be one number
        header.samplingRate = wholeSamplingRate(file);
    }
    header.signalInversion = recordingVariable(file, policy, "SignalInversion").value_or(0.0);
    header.maxVolt = recordingVariable(file, policy, "MaxVolt").value_or(0.0);
    header.minVolt = recordingVariable(file, policy, "MinVolt").value_or(0.0);
    header.bitDepth = recordingVariable(file, policy, "BitDepth").value_or(0.0);
    readConversion(file, policy, header);

    policy.tableStarting();
    ChannelTable table = readChannelTable(file, policy);
    header.rows = std::move(table.rows);
    header.cols = std::move(table.cols);

    H5::DataSet rawSet;
    readRaw(file, policy, header, rawSet);
    policy.finished(header);
    if (raw != nullptr) *raw = rawSet;
    return header;
}

std::optional<std::int64_t> truncatedFrames(double nRecFrames) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!(nRecFrames >= -limit && nRecFrames < limit)) return std::nullopt;
    return static_cast<std::int64_t>(nRecFrames);
}

}  // namespace korvane::reader_detail
