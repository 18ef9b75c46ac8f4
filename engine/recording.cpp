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

#include "engine/recording_inspection.hpp"
#include "engine/stream.hpp"
#include "korvane/reader/error_stack.hpp"
#include "korvane/reader/header.hpp"
#include "korvane/reader/reader.hpp"
#include "korvane/reader/safety.hpp"

namespace korvane::engine {

namespace {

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
// `folder` and `unopenable` are the refusals of a folder and of a file the library cannot open;
// with `inspection`, the tools' words for a name that does not open ("cannot be read (...)") and
// for anything else that is no HDF5 file ("not an HDF5 file").
H5::H5File openRecordingFile(const std::string& path, OwnedDescriptor& fd, FileIdentity& identity,
                             const char* folder = "is a folder, not a recording",
                             const char* unopenable = "cannot be opened as an HDF5 file (damaged or truncated)",
                             bool inspection = false) {
    if (path.find('\0') != std::string::npos) refuse(path.substr(0, path.find('\0')), "file name contains a null character");
    OwnedDescriptor own(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own.get() < 0) {
        const std::string reason = std::strerror(errno);
        refuse(path, inspection ? "cannot be read (" + reason + ")" : reason);
    }
    struct stat info {};
    if (::fstat(own.get(), &info) != 0) refuse(path, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) refuse(path, folder);
    // A FIFO or a device would block or stream forever instead of holding a recording.
    if (!S_ISREG(info.st_mode)) refuse(path, inspection ? "not an HDF5 file" : "not a regular file");
    identity = identityOf(info);
    const std::string through = "/proc/self/fd/" + std::to_string(own.get());
    const std::string& name = ::access(through.c_str(), R_OK) == 0 ? through : path;
    reader_detail::disableFilterPlugins();
    if (H5Fis_hdf5(name.c_str()) <= 0) refuse(path, inspection ? "not an HDF5 file" : "not an HDF5 file, or damaged");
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

// The engine's refusals: each failure of the header is one line naming the file and the reason.
class EnginePolicy final : public reader_detail::HeaderPolicy {
public:
    explicit EnginePolicy(const std::string& path) : path_(path) {}

    [[noreturn]] void failed(Step step, const std::string& object) override {
        try {
            throw;
        } catch (const RecordingError&) {
            throw;
        } catch (const reader_detail::HeaderFault& fault) {
            refuse(path_, reason(fault));
        } catch (const H5::Exception&) {
            switch (step) {
                case Step::ScalarStorage:
                case Step::TableStorage:
                case Step::RawStorage:
                    refuse(path_, "unreadable object " + object);
                case Step::Scalar:
                    refuse(path_, "missing or unreadable dataset " + object);
                case Step::Table:
                    refuse(path_, "missing or unreadable channel table " + object);
                case Step::Raw:
                    refuse(path_, "missing or unreadable raw samples " + object);
                case Step::Attribute:
                    throw;  // the library failing on the file: "unreadable HDF5 content"
            }
            throw;
        } catch (const std::runtime_error& e) {
            if (step == Step::Scalar) refuse(path_, object + ": " + e.what());
            refuse(path_, e.what());
        } catch (const std::exception& e) {
            // A scalar's or a link's failure of any kind is named; the table's and the raw
            // samples' others (an allocation) pass.
            if (step == Step::Scalar) refuse(path_, object + ": " + e.what());
            if (step == Step::ScalarStorage || step == Step::TableStorage || step == Step::RawStorage) {
                refuse(path_, e.what());
            }
            throw;
        }
    }

    std::uint64_t mostChannels() const override { return kMostChannels; }
    bool tableMustBeCompound() const override { return true; }
    bool rawMustBeNumbers() const override { return true; }

private:
    static std::string reason(const reader_detail::HeaderFault& fault) {
        using Kind = reader_detail::HeaderFault::Kind;
        switch (fault.kind()) {
            case Kind::TableNotOneDimensional:
                return "the channel table is not one-dimensional";
            case Kind::TableWithoutRowAndCol:
            case Kind::TableNotCompound:
                return "the channel table is not a table of Row and Col";
            case Kind::TooManyChannels:
                return "the channel table has " + std::to_string(fault.count()) + " entries, more than the " +
                       std::to_string(kMostChannels) + " channels the tools analyse (a 64 x 64 grid has 4096)";
            case Kind::RawNotOneDimensional:
                return "the raw samples are not one-dimensional";
            case Kind::RawNotNumbers:
                return "the raw samples are not numbers";
        }
        return fault.what();
    }

    const std::string& path_;
};

}  // namespace

RecordingFacts inspectRecording(const std::string& path) {
    RecordingFacts facts;
    facts.path = path;
    const std::lock_guard<std::mutex> hdf5(hdf5Mutex());
    const QuietLibrary quiet;
    try {
        OwnedDescriptor fd(-1);
        FileIdentity identity;
        const H5::H5File file =
            openRecordingFile(path, fd, identity, "is a folder, not a recording", "unreadable HDF5 content", true);
        InspectionPolicy policy(file, path);
        reader_detail::Header header;
        try {
            header = reader_detail::readHeader(file, policy);
        } catch (const H5::Exception&) {
            policy.failedOutside();
        }
        facts.samplingRate = header.samplingRate;
        facts.attributeConversion = header.attributeConversion;
        facts.conversionReason = policy.conversionReason();
        facts.conversion = header.conversion;
        facts.rows = std::move(header.rows);
        facts.cols = std::move(header.cols);
        facts.rawSamples = header.rawSamples;
        facts.rawItemSize = header.rawItemSize;
        const std::optional<std::int64_t> declared = reader_detail::truncatedFrames(header.nRecFrames);
        if (!declared) refuse(path, "the frame count is not a number of frames");
        facts.declaredFrames = *declared;
        facts.frames = facts.declaredFrames;
    } catch (const H5::Exception&) {
        refuse(path, "unreadable HDF5 content");
    }
    return facts;
}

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
        EnginePolicy policy(path);
        H5::DataSet raw;
        const reader_detail::Header header = reader_detail::readHeader(file, policy, &raw);
        facts_.samplingRate = header.samplingRate;
        facts_.attributeConversion = header.attributeConversion;
        facts_.conversion = header.conversion;
        facts_.rows = header.rows;
        facts_.cols = header.cols;
        facts_.rawSamples = header.rawSamples;
        facts_.rawItemSize = header.rawItemSize;
        const std::size_t channels = facts_.channelCount();
        const std::uint64_t extent = header.rawSamples;

        const std::optional<std::int64_t> declared = reader_detail::truncatedFrames(header.nRecFrames);
        if (!declared) refuse(path, "the frame count is not a number of frames");
        facts_.declaredFrames = *declared;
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
