#include "engine/recording.hpp"

#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "engine/stream.hpp"
#include "korvane/reader/attributes.hpp"
#include "korvane/reader/error_stack.hpp"
#include "korvane/reader/reader.hpp"
#include "korvane/reader/safety.hpp"

namespace korvane::engine {

namespace {

constexpr const char* kChannelTablePath = "/3BRecInfo/3BMeaStreams/Raw/Chs";
constexpr const char* kRecVars = "/3BRecInfo/3BRecVars/";
constexpr const char* kAttributeNames[] = {"MinAnalogValue", "MaxAnalogValue", "MinDigitalValue", "MaxDigitalValue"};
constexpr std::size_t kStreamBlockBytes = std::size_t{4} << 20;
// As the tools' inspection: a grid of 128 x 128 electrodes.
constexpr hsize_t kMostChannels = 16384;

FileIdentity identityOf(const struct stat& info) {
    FileIdentity id;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    id.size = info.st_size;
    id.modifiedSeconds = info.st_mtim.tv_sec;
    id.modifiedNanoseconds = info.st_mtim.tv_nsec;
    return id;
}

// A descriptor closed when it goes out of scope, unless released.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(int fd) : fd_(fd) {}
    ~OwnedDescriptor() { reset(-1); }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Every opening of a recording file in the engine happens here, so that checks of the file
// itself apply to every use of it. The caller holds hdf5Mutex().
//
// The name is opened once, without blocking (a FIFO or a device put in its place opens at once
// and is refused), and its descriptor is checked; the library then opens that same file through
// the descriptor (/proc/self/fd/N), so that nothing swapped in after the check is read. Where
// /proc is missing, the library opens the name, and the file it opened must be the one checked.
// Symlinks are followed, as by every other reader of a recording: the check is of the file the
// descriptor holds, whatever name led to it.
// `folder` and `unopenable` are the refusals of a folder and of a file the library cannot open.
H5::H5File openRecordingFile(const std::string& path, OwnedDescriptor& fd, FileIdentity& identity,
                             const char* folder = "is a folder, not a recording",
                             const char* unopenable = "cannot be opened as an HDF5 file (damaged or truncated)") {
    if (path.find('\0') != std::string::npos) refuse(path.substr(0, path.find('\0')), "file name contains a null character");
    OwnedDescriptor own(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own.get() < 0) refuse(path, std::strerror(errno));
    struct stat info {};
    if (::fstat(own.get(), &info) != 0) refuse(path, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) refuse(path, folder);
    // A FIFO or a device would block or stream forever instead of holding a recording.
    if (!S_ISREG(info.st_mode)) refuse(path, "not a regular file");
    identity = identityOf(info);
    const std::string through = "/proc/self/fd/" + std::to_string(own.get());
    const std::string& name = ::access(through.c_str(), R_OK) == 0 ? through : path;
    reader_detail::disableFilterPlugins();
    if (H5Fis_hdf5(name.c_str()) <= 0) refuse(path, "not an HDF5 file, or damaged");
    H5::H5File file;
    try {
        file = H5::H5File(name, H5F_ACC_RDONLY, H5::FileCreatPropList::DEFAULT, H5::FileAccPropList::DEFAULT);
    } catch (const H5::Exception&) {
        refuse(path, unopenable);
    }
    void* handle = nullptr;
    struct stat theirs {};
    if (file.getAccessPlist().getDriver() == H5FD_SEC2 && H5Fget_vfd_handle(file.getId(), H5P_DEFAULT, &handle) >= 0 &&
        handle != nullptr &&
        (::fstat(*static_cast<int*>(handle), &theirs) != 0 || !identityOf(theirs).sameFile(identity))) {
        refuse(path, "the file changed while it was being opened");
    }
    fd.reset(own.release());
    return file;
}

// The object at `object` must hold its bytes in the recording itself (no external storage,
// virtual layout, or link other than a hard link on the way).
void requireInFile(const H5::H5File& file, const std::string& path, const std::string& object) {
    try {
        reader_detail::requireStoredInFile(file, object);
    } catch (const H5::Exception&) {
        refuse(path, "unreadable object " + object);
    } catch (const std::exception& e) {
        refuse(path, e.what());
    }
}

// The scalar as the reader takes it; a failure becomes one line naming the dataset.
double scalar(const H5::H5File& file, const std::string& path, const char* name) {
    const std::string dataset = std::string(kRecVars) + name;
    requireInFile(file, path, dataset);
    try {
        return reader_detail::readScalar(file, dataset);
    } catch (const H5::Exception&) {
        refuse(path, "missing or unreadable dataset " + dataset);
    } catch (const std::exception& e) {
        refuse(path, dataset + ": " + e.what());
    }
}

// The value readAttr gives for a root attribute, or nothing where readAttr would report a
// failure that selects the fallback conversion. Library failures are not such a case: they end
// the read as they end the module's.
std::optional<double> rootNumber(const H5::H5File& file, const char* name) {
    const H5::Group root = file.openGroup("/");
    if (!root.attrExists(name)) return std::nullopt;
    const H5::Attribute attribute = root.openAttribute(name);
    const H5T_class_t type = attribute.getTypeClass();
    if (type != H5T_INTEGER && type != H5T_FLOAT) return std::nullopt;
    if (attribute.getSpace().getSimpleExtentNpoints() != 1) return std::nullopt;
    // readAttr refuses a number wider than any machine number as a standard failure.
    if (!reader_detail::saneNumberSize(attribute.getDataType())) return std::nullopt;
    if (type == H5T_INTEGER) {
        std::int32_t value = 0;
        attribute.read(H5::PredType::NATIVE_INT32, &value);
        return static_cast<double>(value);
    }
    double value = 0.0;
    attribute.read(H5::PredType::NATIVE_DOUBLE, &value);
    return value;
}

struct ChannelEntry {
    std::int32_t Row;
    std::int32_t Col;
};

void readChannelTable(const H5::H5File& file, const std::string& path, RecordingFacts& facts) {
    requireInFile(file, path, kChannelTablePath);
    try {
        const H5::DataSet table = file.openDataSet(kChannelTablePath);
        try {
            reader_detail::requireSaneChannelTable(table);
        } catch (const H5::Exception&) {
            throw;
        } catch (const std::exception& e) {
            refuse(path, e.what());
        }
        const H5::DataSpace space = table.getSpace();
        if (space.getSimpleExtentNdims() != 1) refuse(path, "the channel table is not one-dimensional");
        if (table.getTypeClass() != H5T_COMPOUND) refuse(path, "the channel table is not a table of Row and Col");
        hsize_t extent = 0;
        space.getSimpleExtentDims(&extent);
        if (extent > kMostChannels) {
            refuse(path, "the channel table has " + std::to_string(extent) + " entries, more than the " +
                             std::to_string(kMostChannels) + " channels the tools analyse (a 64 x 64 grid has 4096)");
        }
        const auto n = static_cast<std::size_t>(extent);
        H5::CompType entryType(sizeof(ChannelEntry));
        entryType.insertMember("Row", offsetof(ChannelEntry, Row), H5::PredType::NATIVE_INT32);
        entryType.insertMember("Col", offsetof(ChannelEntry, Col), H5::PredType::NATIVE_INT32);
        std::vector<ChannelEntry> entries(std::max<std::size_t>(n, 1), ChannelEntry{0, 0});
        table.read(entries.data(), entryType);
        facts.rows.resize(n);
        facts.cols.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            facts.rows[i] = entries[i].Row;
            facts.cols[i] = entries[i].Col;
        }
    } catch (const H5::Exception&) {
        refuse(path, std::string("missing or unreadable channel table ") + kChannelTablePath);
    }
}

}  // namespace

H5::H5File Recording::openFile(const std::string& path, const char* folder, const char* unopenable) {
    OwnedDescriptor fd(-1);
    H5::H5File file = openRecordingFile(path, fd, opened_, folder, unopenable);
    fd_ = fd.release();
    return file;
}

Recording::Recording(const std::string& path) {
    facts_.path = path;
    const std::lock_guard<std::mutex> hdf5(hdf5Mutex());
    const QuietLibrary quiet;
    try {
        OwnedDescriptor fd(-1);
        H5::H5File file = openRecordingFile(path, fd, opened_);
        const double nRecFrames = scalar(file, path, "NRecFrames");
        scalar(file, path, "SamplingRate");
        const double signalInversion = scalar(file, path, "SignalInversion");
        const double maxVolt = scalar(file, path, "MaxVolt");
        const double minVolt = scalar(file, path, "MinVolt");
        const double bitDepth = scalar(file, path, "BitDepth");
        // The analysis reads the rate whole as a 64-bit float; readScalar has checked that it
        // holds exactly one number.
        {
            const H5::DataSet rate = file.openDataSet(std::string(kRecVars) + "SamplingRate");
            rate.read(&facts_.samplingRate, H5::PredType::NATIVE_DOUBLE);
        }
        std::optional<double> attributes[4];
        bool allAttributes = true;
        for (int k = 0; k < 4 && allAttributes; ++k) {
            attributes[k] = rootNumber(file, kAttributeNames[k]);
            allAttributes = attributes[k].has_value();
        }
        facts_.attributeConversion = allAttributes;
        facts_.conversion = allAttributes
            ? reader_detail::attributeConversion(*attributes[0], *attributes[1], *attributes[2], *attributes[3])
            : reader_detail::fallbackConversion(maxVolt, minVolt, signalInversion, bitDepth);

        readChannelTable(file, path, facts_);
        const std::size_t channels = facts_.channelCount();

        requireInFile(file, path, kRawSamplesPath);
        H5::DataSet raw;
        try {
            raw = file.openDataSet(kRawSamplesPath);
        } catch (const H5::Exception&) {
            refuse(path, std::string("missing or unreadable raw samples ") + kRawSamplesPath);
        }
        const H5::DataSpace space = raw.getSpace();
        if (space.getSimpleExtentNdims() != 1) refuse(path, "the raw samples are not one-dimensional");
        const H5T_class_t type = raw.getTypeClass();
        if (type != H5T_INTEGER && type != H5T_FLOAT) refuse(path, "the raw samples are not numbers");
        hsize_t extent = 0;
        space.getSimpleExtentDims(&extent);
        facts_.rawSamples = extent;

        constexpr double limit = 9223372036854775808.0;  // 2^63
        if (!(nRecFrames >= -limit && nRecFrames < limit)) refuse(path, "the frame count is not a number of frames");
        facts_.declaredFrames = static_cast<std::int64_t>(nRecFrames);
        std::int64_t expected = 0;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(channels), facts_.declaredFrames, &expected)) {
            refuse(path, "the frame count is not a number of frames");
        }
        if (channels > 0 && facts_.declaredFrames < 0) refuse(path, "the frame count is negative");
        std::int64_t frames = std::max<std::int64_t>(facts_.declaredFrames, 0);
        if (channels > 0) {
            const auto present = static_cast<std::int64_t>(extent / channels);
            if (present < frames) {
                std::ostringstream line;
                line << "raw samples hold " << extent << " values, fewer than " << frames << " frames x " << channels
                     << " channels; the " << present << " whole frames present are used";
                facts_.warnings.push_back(line.str());
                frames = present;
            } else if (static_cast<std::uint64_t>(expected) != extent) {
                std::ostringstream line;
                line << "raw samples hold " << extent << " values, more than " << frames << " frames x " << channels
                     << " channels; the rest is not used";
                facts_.warnings.push_back(line.str());
            }
        }
        facts_.frames = frames;

        raw_ = openRawSource(file, raw, extent, channels, path);
        file_ = std::make_unique<H5::H5File>(std::move(file));
        fd_ = fd.release();
    } catch (const RecordingError&) {
        raw_.reset();
        throw;
    } catch (const H5::Exception&) {
        raw_.reset();
        refuse(path, "unreadable HDF5 content");
    }

    prepareTables();
}

void Recording::prepareTables() {
    table_.resize(65536);
    for (std::int32_t code = -32768; code < 32768; ++code) {
        table_[static_cast<std::size_t>(code + 32768)] = facts_.conversion(static_cast<std::int16_t>(code));
    }
    means_.assign(facts_.channelCount(), 0.0);
    meanKnown_.assign(facts_.channelCount(), 0);
}

Recording::~Recording() { close(); }

void Recording::close() {
    const std::lock_guard<std::mutex> operation(operation_);
    const std::lock_guard<std::mutex> hdf5(hdf5Mutex());
    const QuietLibrary quiet;
    raw_.reset();
    file_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Recording::closed() const { return file_ == nullptr; }

void Recording::requireOpen() const {
    if (!file_) throw std::invalid_argument("the recording is closed");
    if (fd_ < 0) return;
    // A file written over while it is open (its size or time of writing changed), or a name
    // that now leads to another file, would mix samples of two files with means of one.
    struct stat now {};
    struct stat named {};
    if (::fstat(fd_, &now) != 0 || !identityOf(now).sameState(opened_) || ::stat(facts_.path.c_str(), &named) != 0 ||
        !identityOf(named).sameFile(opened_)) {
        refuse(facts_.path, "the file changed on disk since it was opened; open it again");
    }
}

std::unique_lock<std::mutex> Recording::lock() { return std::unique_lock<std::mutex>(operation_); }

RawSource& Recording::raw() {
    requireOpen();
    return *raw_;
}

void Recording::setSum(std::size_t channel, double sum) {
    // The reader's mean: the sum from the first frame to the last, from 0.0, over the count.
    means_[channel] = sum / static_cast<double>(facts_.frames);
    meanKnown_[channel] = 1;
}

namespace {

void requireChannels(const std::vector<std::size_t>& channels, std::size_t count) {
    for (const std::size_t c : channels) {
        if (c >= count) throw std::out_of_range("channel index " + std::to_string(c) + " out of range");
    }
}

// A NaN value makes its bin NaN at both ends: the view shows that something is wrong there.
void widen(double& low, double& high, double v) {
    if (std::isnan(low)) return;
    if (std::isnan(v)) {
        low = high = v;
        return;
    }
    low = std::min(low, v);
    high = std::max(high, v);
}

void requireRange(std::int64_t start, std::int64_t stop, std::int64_t frames) {
    if (start < 0 || stop < start || stop > frames) {
        throw std::out_of_range("frame range [" + std::to_string(start) + ", " + std::to_string(stop) +
                                ") is not inside the recording's " + std::to_string(frames) + " frames");
    }
}

}  // namespace

void Recording::ensureMeans(const std::vector<std::size_t>& channels, const Control& control, unsigned workers) {
    std::vector<std::size_t> missing;
    for (const std::size_t c : channels) {
        if (!meanKnown_[c]) missing.push_back(c);
    }
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    if (missing.empty()) return;
    const std::size_t C = facts_.channelCount();
    if (facts_.frames == 0) {
        for (const std::size_t c : missing) setSum(c, 0.0);  // no values: the mean is never used
        return;
    }
    std::vector<double> sums(missing.size(), 0.0);
    const double* table = table_.data() + 32768;
    const unsigned shares = std::max(1u, workers);
    streamFrames(*raw_, C, 0, facts_.frames, workers, kStreamBlockBytes, control,
                 [&](unsigned k, const std::vector<FrameBlock>& batch) {
                     // Each worker owns some channels and adds their values in frame order.
                     const auto [first, end] = shareOf(missing.size(), k, shares);
                     for (const FrameBlock& block : batch) {
                         const std::int16_t* frame = block.codes;
                         for (std::int64_t f = 0; f < block.count; ++f, frame += C) {
                             for (std::size_t i = first; i < end; ++i) sums[i] += table[frame[missing[i]]];
                         }
                     }
                 });
    for (std::size_t i = 0; i < missing.size(); ++i) setSum(missing[i], sums[i]);
}

std::vector<double> Recording::means(const std::vector<std::size_t>& channels, const Control& control,
                                     unsigned workers) {
    const std::lock_guard<std::mutex> operation(operation_);
    requireOpen();
    requireChannels(channels, facts_.channelCount());
    ensureMeans(channels, control, workers);
    std::vector<double> result;
    result.reserve(channels.size());
    for (const std::size_t c : channels) result.push_back(means_[c]);
    return result;
}

void Recording::setMeans(const std::vector<std::size_t>& channels, const std::vector<double>& values) {
    const std::lock_guard<std::mutex> operation(operation_);
    requireOpen();
    requireChannels(channels, facts_.channelCount());
    if (values.size() != channels.size()) throw std::invalid_argument("one mean per channel is needed");
    for (std::size_t i = 0; i < channels.size(); ++i) {
        means_[channels[i]] = values[i];
        meanKnown_[channels[i]] = 1;
    }
}

std::vector<bool> Recording::meansKnown(const std::vector<std::size_t>& channels) {
    const std::lock_guard<std::mutex> operation(operation_);
    requireChannels(channels, facts_.channelCount());
    std::vector<bool> known;
    known.reserve(channels.size());
    for (const std::size_t c : channels) known.push_back(meanKnown_[c] != 0);
    return known;
}

void Recording::read(const std::vector<std::size_t>& channels, std::int64_t start, std::int64_t stop, double* out,
                     const Control& control, unsigned workers) {
    const std::lock_guard<std::mutex> operation(operation_);
    requireOpen();
    requireChannels(channels, facts_.channelCount());
    requireRange(start, stop, facts_.frames);
    if (channels.empty() || stop == start) return;
    ensureMeans(channels, control, workers);
    const std::size_t C = facts_.channelCount();
    const auto n = static_cast<std::size_t>(stop - start);
    const double* table = table_.data() + 32768;
    streamFrames(*raw_, C, start, stop, workers, kStreamBlockBytes, control,
                 [&](unsigned k, const std::vector<FrameBlock>& batch) {
                     // A block per worker, or where a batch holds fewer blocks than there are
                     // workers (a source read a batch ahead), each block's channels shared.
                     const unsigned shares = std::max<unsigned>(1, std::max(1u, workers) / static_cast<unsigned>(batch.size()));
                     const std::size_t b = k / shares;
                     if (b >= batch.size()) return;
                     const FrameBlock& block = batch[b];
                     const auto [i0, i1] = shareOf(channels.size(), k % shares, shares);
                     for (std::size_t i = i0; i < i1; ++i) {
                         const std::size_t c = channels[i];
                         const double mean = means_[c];
                         double* row = out + i * n + static_cast<std::size_t>(block.first - start);
                         const std::int16_t* sample = block.codes + c;
                         for (std::int64_t f = 0; f < block.count; ++f, sample += C) row[f] = table[*sample] - mean;
                     }
                 });
}

void Recording::readCodes(std::int64_t start, std::int64_t stop, std::int16_t* out, const Control& control) {
    const std::lock_guard<std::mutex> operation(operation_);
    requireOpen();
    requireRange(start, stop, facts_.frames);
    const std::size_t C = facts_.channelCount();
    if (C == 0) return;
    // In blocks, so that an interrupt is seen between them.
    const std::int64_t block = framesPerBlock(C, kStreamBlockBytes);
    for (std::int64_t first = start; first < stop; first += block) {
        control.check();
        const std::int64_t count = std::min(block, stop - first);
        raw_->readFrames(first, count, out + static_cast<std::size_t>(first - start) * C);
    }
}

void Recording::envelope(std::size_t channel, std::int64_t start, std::int64_t stop, std::size_t bins, double* mins,
                         double* maxs, const Control& control, unsigned workers) {
    const std::lock_guard<std::mutex> operation(operation_);
    requireOpen();
    requireChannels({channel}, facts_.channelCount());
    requireRange(start, stop, facts_.frames);
    if (bins == 0) return;
    if (static_cast<std::uint64_t>(bins) > static_cast<std::uint64_t>(stop - start)) {
        throw std::invalid_argument("more bins than frames in the range");
    }
    ensureMeans({channel}, control, workers);
    const std::size_t C = facts_.channelCount();
    const auto n = static_cast<std::uint64_t>(stop - start);
    const double* table = table_.data() + 32768;
    const double mean = means_[channel];
    const unsigned shares = std::max(1u, workers);
    // Per worker extremes, merged at the end: a bin may span blocks of two workers.
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::vector<double>> lo(shares, std::vector<double>(bins, inf));
    std::vector<std::vector<double>> hi(shares, std::vector<double>(bins, -inf));
    streamFrames(*raw_, C, start, stop, workers, kStreamBlockBytes, control,
                 [&](unsigned k, const std::vector<FrameBlock>& batch) {
                     if (k >= batch.size()) return;
                     const FrameBlock& block = batch[k];
                     const std::int16_t* sample = block.codes + channel;
                     for (std::int64_t f = 0; f < block.count; ++f, sample += C) {
                         const auto j = static_cast<std::uint64_t>(block.first + f - start);
                         // Bin b holds j with floor(b n / bins) <= j < floor((b + 1) n / bins).
                         auto b = static_cast<std::size_t>(((j + 1) * bins - 1) / n);
                         widen(lo[k][b], hi[k][b], table[*sample] - mean);
                     }
                 });
    for (std::size_t b = 0; b < bins; ++b) {
        double low = inf, high = -inf;
        for (unsigned k = 0; k < shares; ++k) {
            if (lo[k][b] <= hi[k][b] || std::isnan(lo[k][b])) {  // bins a worker never saw stay empty
                widen(low, high, lo[k][b]);
                widen(low, high, hi[k][b]);
            }
        }
        mins[b] = low;
        maxs[b] = high;
    }
}

}  // namespace korvane::engine
