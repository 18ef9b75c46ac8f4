// The worker stage with the real detector over many small channels and many workers (run
// under ThreadSanitizer by ./dev test), and the library lock around every HDF5 call of a whole
// analysis, checked by interposing the library's entry points.
#include <gtest/gtest.h>

#include <H5Cpp.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "korvane/detect/pipeline.hpp"
#include "korvane/driver/driver.hpp"
#include "korvane/reader/reader.hpp"

#include "tests/cpp/recording_file.hpp"
#include "tests/cpp/support.hpp"

namespace {

using korvane_test::sameBits;
using korvane_test::timeAxis;
using korvane_test::TempFolder;

namespace fs = std::filesystem;
using korvane::ChannelData;
using korvane::ChannelDetectionResult;
using korvane::DetectionResult;

// The sample counts in stressChannels() are written for this rate: 5200 / 20 = 260 s and 3000 / 20
// = 150 s. Changing one means changing the other.
constexpr double kStressRate = 20.0;

// 260 s at 20 Hz: noise, on most channels a burst of spikes somewhere after the quiet first
// 140 s and a transient just before the end that keeps the windows reaching the end busy; a
// few channels constant, silent or with NaN samples, so the workers meet every path of the
// detector side by side.
std::vector<ChannelData> stressChannels(int count) {
    constexpr std::size_t n = 5200;
    std::mt19937_64 rng(20240611);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<ChannelData> channels;
    for (int c = 0; c < count; ++c) {
        ChannelData ch;
        ch.signal.resize(n);
        // The noise is drawn for every channel, even those overwritten below, so the random
        // numbers a channel gets do not depend on the kinds before it.
        for (auto& v : ch.signal) v = gauss(rng);
        const auto kind = c % 8;
        if (kind == 6) {
            // Replaces the noise by one constant, 1.5 for channel 6 and 3.5 for channel 14.
            ch.signal.assign(n, 0.25 * c);
        } else if (kind == 7) {
            // The NaN sits at the sample whose index is the channel number. The failure test
            // relies on this to recognise channel 31 by x[31].
            ch.signal[static_cast<std::size_t>(c) % n] = std::numeric_limits<double>::quiet_NaN();
        } else {
            // Bursts start between sample 3000 and 3480 and last 100 to 420 samples, so the latest
            // ends by 3900, well inside the 5200, and the loop needs no clipping.
            const std::size_t start = 3000 + static_cast<std::size_t>(c % 13) * 40;
            const std::size_t length = 100 + static_cast<std::size_t>(c % 5) * 80;
            const std::size_t spacing = 3 + static_cast<std::size_t>(c % 4) * 2;
            for (std::size_t k = start; k < start + length; k += spacing) ch.signal[k] += 30.0 + c % 10;
            ch.signal[n - 2] = 60.0;
        }
        // Rows start at -2, so negative positions also pass through the results and the marker
        // names.
        ch.position = {c / 16 - 2, c % 16};
        channels.push_back(std::move(ch));
    }
    return channels;
}

// Returns a bool instead of checking field by field, so the caller can add the channel and round
// to one message. The lists are compared with ==.
bool sameEvents(const DetectionResult& a, const DetectionResult& b) {
    return a.SzTimes == b.SzTimes && a.DischargeTimes == b.DischargeTimes && a.SETimes == b.SETimes;
}


class DriverStress : public ::testing::TestWithParam<unsigned> {};

// Plain calls to the detector on one thread give the reference, and the stage must reproduce it
// for each worker count. Up to 200 workers share 96 channels, so the larger counts also cover
// workers with nothing to do.
TEST_P(DriverStress, ManyWorkersGiveTheResultsOfDirectDetectorCalls) {
    const unsigned workers = GetParam();
    const auto channels = stressChannels(96);
    std::vector<DetectionResult> direct;
    int withEvents = 0;
    for (const auto& ch : channels) {
        direct.push_back(korvane::KorvaneLEGIT(ch.signal, kStressRate, timeAxis(ch.signal.size(), kStressRate), true));
        withEvents += !direct.back().SzTimes.empty() || !direct.back().DischargeTimes.empty() ||
                      !direct.back().SETimes.empty();
    }
    // The constant and the NaN channels make up 24 of the 96, so at least some of the burst
    // channels must give events for this to hold.
    ASSERT_GT(withEvents, 24) << "the channels must give the detector real work";

    // Rounds 0 and 2 take the per-channel entry and round 1 the grouped one. Each round has a
    // fresh folder, so a marker found there was written in that round.
    for (int round = 0; round < 3; ++round) {
        TempFolder folder;
        // Odd rounds take the channels in vector-lane groups (the driver's own path), even ones
        // one by one through the per-channel entry.
        const auto results =
            round % 2 ? korvane::detectAllChannels(korvane_test::records(channels), kStressRate, true, folder.path(),
                                                   workers)
                      : korvane::detectAllChannels(korvane_test::records(channels), kStressRate, true, folder.path(),
                                                   korvane::standardDetector, workers);
        ASSERT_EQ(results.size(), channels.size());
        for (std::size_t c = 0; c < channels.size(); ++c) {
            EXPECT_EQ(results[c].Row, channels[c].position[0]) << c;
            EXPECT_EQ(results[c].Col, channels[c].position[1]) << c;
            // Compared by bits because the NaN channels would never equal themselves under ==.
            EXPECT_TRUE(sameBits(results[c].signal, channels[c].signal)) << c;
            EXPECT_TRUE(sameEvents(results[c].result, direct[c])) << "channel " << c << ", round " << round;
            EXPECT_TRUE(fs::exists(korvane::createFilePath(folder.path(), results[c]))) << c;
        }
    }
}

TEST_P(DriverStress, FailingChannelsAmongManyWorkersLeaveNoThreadBehind) {
    const unsigned workers = GetParam();
    const auto channels = stressChannels(48);
    std::atomic<int> active{0};
    std::atomic<int> finished{0};
    // Counts a call for as long as the object lives. The destructor also runs when the detector
    // throws, so active returns to 0 after a failed call as well, provided every call has ended.
    struct Active {
        std::atomic<int>& count;
        explicit Active(std::atomic<int>& c) : count(c) { ++count; }
        ~Active() { --count; }
    };
    const korvane::ChannelDetector failing = [&](std::span<const double> x, double rate, std::span<const double> t,
                                                 bool analysis, korvane::DetectorWorkspace& workspace) {
        const Active running(active);
        // Channel 31 is of the NaN kind, since 31 % 8 = 7, and has its NaN at sample 31. The other
        // NaN channels have theirs at their own index, so they do not fail here.
        if (std::isnan(x[31])) throw std::bad_alloc();  // only channel 31 has a NaN sample there
        auto r = korvane::standardDetector(x, rate, t, analysis, workspace);
        ++finished;
        return r;
    };
    for (int round = 0; round < 3; ++round) {
        TempFolder folder;
        // The counter outlives the round and would otherwise carry over the calls of the one
        // before.
        finished = 0;
        EXPECT_THROW(korvane::detectAllChannels(korvane_test::records(channels), kStressRate, true, folder.path(), failing, workers),
                     std::bad_alloc);
        // Every worker was joined before the failure left the stage: no detector call is still
        // running, and the blocks of the other workers were finished.
        EXPECT_EQ(active.load(), 0);
        EXPECT_GE(finished.load(), 1);
        // Channel 31 throws before the increment, so at most 47 calls can be counted.
        EXPECT_LT(finished.load(), 48);
    }
}

// The generator turns the parameter into a name such as W16, as test names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Workers, DriverStress, ::testing::Values(2u, 7u, 16u, 64u, 200u),
                         [](const auto& p) { return "W" + std::to_string(p.param); });

// ---------------------------------------------------------------------------------------------
// The library lock. Each entry point below is defined here as well, so the dynamic linker
// binds the module's calls (and those of the library's C++ layer) to these definitions; each
// checks that the calling thread owns hdf5Mutex() and forwards to the library. The owner is
// read from the lock itself (glibc records the owning thread in the mutex), so the check is
// exact and needs no second thread.

std::atomic<bool> gArmed{false};
// Guards both maps below. It is not recursive, so no interposed call may be made while holding it
// with counting armed, because tally() would wait for itself.
std::mutex gTallyLock;
// The map is a static inside the function, so it is built on first use and does not depend on the
// order in which globals are initialised.
std::map<std::string, int>& callsWithLock() {
    static std::map<std::string, int> calls;
    return calls;
}
std::map<std::string, int>& callsWithoutLock() {
    static std::map<std::string, int> calls;
    return calls;
}

// __owner is a glibc field holding the kernel's id of the owning thread, which is why it is
// compared with gettid() and not with pthread_self(). It matches only if this very thread has
// taken the lock; a lock held by another thread gives false.
bool callerOwnsTheLibraryLock() {
    return korvane::hdf5Mutex().native_handle()->__data.__owner == static_cast<int>(gettid());
}

void tally(const char* name) {
    // Calls made while a test prepares its file are not counted, because tallied() arms the
    // counting only around the operation it measures.
    if (!gArmed.load()) return;
    const bool owned = callerOwnsTheLibraryLock();
    const std::lock_guard<std::mutex> guard(gTallyLock);
    // The conditional picks the map, and operator[] starts a name at 0 on its first call. A name
    // is therefore present only if it was called at least once.
    ++(owned ? callsWithLock() : callsWithoutLock())[name];
}

template <class Fn>
Fn real(const char* name) {
    // RTLD_NEXT searches the objects after this one, so it finds the library's function and not
    // the wrapper of the same name, which would call itself without end.
    void* symbol = dlsym(RTLD_NEXT, name);
    // There is nothing to forward to without the symbol, and calling a null pointer would hide the
    // reason for the crash.
    if (symbol == nullptr) std::abort();
    return reinterpret_cast<Fn>(symbol);
}

}  // namespace

// The wrapper must have the library's exact symbol name, hence extern "C" and a place outside the
// unnamed namespace, which would give it internal linkage. It counts before it forwards, so a call
// that fails inside the library is still seen. The next function is looked up once per wrapper,
// and the initialisation of a local static is safe between threads.
#define KORVANE_FORWARD(ret, name, params, args)                          \
    extern "C" ret name params {                                          \
        tally(#name);                                                     \
        static const auto next = real<ret(*) params>(#name);              \
        return next args;                                                 \
    }

// Each entry must repeat the signature from the HDF5 headers, since a C function cannot be
// declared again with other parameters. Names carry the version suffix, as in H5Dopen2, because
// that is the symbol actually linked; the plain name is a macro. A library function not in this
// list is forwarded by nobody and never shows up in the counts, so one newly used by the reader
// needs an entry here.
KORVANE_FORWARD(hid_t, H5Fopen, (const char* f, unsigned flags, hid_t fapl), (f, flags, fapl))
KORVANE_FORWARD(herr_t, H5Fclose, (hid_t id), (id))
KORVANE_FORWARD(hid_t, H5Dopen2, (hid_t loc, const char* name, hid_t dapl), (loc, name, dapl))
KORVANE_FORWARD(herr_t, H5Dclose, (hid_t id), (id))
KORVANE_FORWARD(hid_t, H5Dget_space, (hid_t id), (id))
KORVANE_FORWARD(hid_t, H5Dget_type, (hid_t id), (id))
KORVANE_FORWARD(herr_t, H5Dread, (hid_t d, hid_t m, hid_t ms, hid_t fs, hid_t p, void* buf), (d, m, ms, fs, p, buf))
KORVANE_FORWARD(hid_t, H5Gopen2, (hid_t loc, const char* name, hid_t gapl), (loc, name, gapl))
KORVANE_FORWARD(herr_t, H5Gclose, (hid_t id), (id))
KORVANE_FORWARD(hid_t, H5Aopen, (hid_t obj, const char* name, hid_t aapl), (obj, name, aapl))
KORVANE_FORWARD(htri_t, H5Aexists, (hid_t obj, const char* name), (obj, name))
KORVANE_FORWARD(herr_t, H5Aread, (hid_t attr, hid_t type, void* buf), (attr, type, buf))
KORVANE_FORWARD(hid_t, H5Aget_space, (hid_t id), (id))
KORVANE_FORWARD(hid_t, H5Aget_type, (hid_t id), (id))
KORVANE_FORWARD(herr_t, H5Aclose, (hid_t id), (id))
KORVANE_FORWARD(htri_t, H5Lexists, (hid_t loc, const char* name, hid_t lapl), (loc, name, lapl))
KORVANE_FORWARD(int, H5Sget_simple_extent_ndims, (hid_t id), (id))
KORVANE_FORWARD(int, H5Sget_simple_extent_dims, (hid_t id, hsize_t* dims, hsize_t* maxdims), (id, dims, maxdims))
KORVANE_FORWARD(hssize_t, H5Sget_simple_extent_npoints, (hid_t id), (id))
KORVANE_FORWARD(herr_t, H5Sclose, (hid_t id), (id))
KORVANE_FORWARD(hid_t, H5Tcreate, (H5T_class_t type, size_t size), (type, size))
KORVANE_FORWARD(herr_t, H5Tinsert, (hid_t parent, const char* name, size_t offset, hid_t member),
                (parent, name, offset, member))
KORVANE_FORWARD(H5T_class_t, H5Tget_class, (hid_t id), (id))
KORVANE_FORWARD(herr_t, H5Tclose, (hid_t id), (id))
KORVANE_FORWARD(int, H5Idec_ref, (hid_t id), (id))
KORVANE_FORWARD(int, H5Iinc_ref, (hid_t id), (id))
KORVANE_FORWARD(herr_t, H5Eget_auto2, (hid_t stack, H5E_auto2_t* func, void** data), (stack, func, data))
KORVANE_FORWARD(herr_t, H5Eset_auto2, (hid_t stack, H5E_auto2_t func, void* data), (stack, func, data))
KORVANE_FORWARD(herr_t, H5Eprint2, (hid_t stack, FILE* stream), (stack, stream))
#if H5_VERSION_GE(1, 12, 0)
KORVANE_FORWARD(herr_t, H5Oget_info_by_name3, (hid_t loc, const char* name, H5O_info2_t* info, unsigned fields,
                                               hid_t lapl), (loc, name, info, fields, lapl))
#else
KORVANE_FORWARD(herr_t, H5Oget_info_by_name2, (hid_t loc, const char* name, H5O_info_t* info, unsigned fields,
                                               hid_t lapl), (loc, name, info, fields, lapl))
#endif

namespace {

// The in-memory form of one row of the channel table; writeRecording() describes it to HDF5 with
// sizeof and HOFFSET, so padding or a new order of members needs no other change.
struct Entry {
    std::int32_t Row;
    std::int32_t Col;
};

// Each value other than None changes one part of the file, so that an analysis meets a different
// obstacle and its error handling is checked for the lock too.
enum class Flaw { None, NoAttributes, StringAttribute, NoChannelTable, NoRaw, TwoDimensionalRaw };

// A recording of 3 channels and 600 frames at 1 Hz, or one with a single flaw.
std::string writeRecording(const TempFolder& folder, Flaw flaw) {
    const std::string path = folder.file("rec.h5");
    H5::H5File file(path, H5F_ACC_TRUNC);
    korvane_test::writeRecordingVariables(file, 600.0, 1.0);
    if (flaw != Flaw::NoChannelTable) {
        // createGroup() makes only the last part of a path, so each parent has to be created
        // first. /3BRecInfo itself must already exist after writeRecordingVariables().
        file.createGroup("/3BRecInfo/3BMeaStreams");
        H5::Group raw = file.createGroup("/3BRecInfo/3BMeaStreams/Raw");
        H5::CompType type(sizeof(Entry));
        type.insertMember("Row", HOFFSET(Entry, Row), H5::PredType::NATIVE_INT32);
        type.insertMember("Col", HOFFSET(Entry, Col), H5::PredType::NATIVE_INT32);
        const std::vector<Entry> entries{{1, 1}, {1, 2}, {2, 1}};
        const hsize_t n[1] = {entries.size()};
        raw.createDataSet("Chs", type, H5::DataSpace(1, n)).write(entries.data(), type);
    }
    // Three of the four conversion values are written as numbers and only MaxDigitalValue as text,
    // so the attribute exists but has the wrong type.
    if (flaw == Flaw::StringAttribute) {
        H5::Group root = file.openGroup("/");
        korvane_test::writeAttribute(root, "MinAnalogValue", -4125.0);
        korvane_test::writeAttribute(root, "MaxAnalogValue", 4125.0);
        korvane_test::writeAttribute(root, "MinDigitalValue", 0.0);
        // Four bytes hold "4095" exactly, without a terminating zero.
        const H5::StrType text(H5::PredType::C_S1, 4);
        root.createAttribute("MaxDigitalValue", text, H5::DataSpace(H5S_SCALAR)).write(text, std::string("4095"));
    } else if (flaw != Flaw::NoAttributes) {
        korvane_test::writeConversionAttributes(file);
    }
    if (flaw != Flaw::NoRaw) {
        // 3 channels times 600 frames are 1800 samples.
        std::vector<std::int16_t> samples(1800);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // A repeating pattern between -100 and 99: i = 1 gives 37 - 100 = -63, and i = 6 gives
            // 222 % 200 - 100 = -78.
            samples[i] = static_cast<std::int16_t>(static_cast<int>((i * 37) % 200) - 100);
            // Since 9 is a multiple of 3, spikes fall on the first of every three samples only.
            // With samples stored frame by frame that is one channel, in every third frame from
            // frame 300 on.
            if (i >= 900 && i % 9 == 0) samples[i] = 3000;
        }
        // Only this flaw passes a shape, and 600 x 3 holds the same 1800 samples.
        korvane_test::writeRawSamples(file, samples, flaw == Flaw::TwoDimensionalRaw ? std::vector<hsize_t>{600, 3}
                                                                                    : std::vector<hsize_t>{});
    }
    // The file and its groups are closed by their destructors as the function returns, so the
    // caller opens a complete file.
    return path;
}

// Counts the interposed calls of one operation, with and without the lock held.
struct Tally {
    std::map<std::string, int> locked;
    std::map<std::string, int> unlocked;
};

// Clears the counts, arms them for the length of one operation and returns copies. The operation's
// output is captured and dropped, and its exceptions are swallowed, because only the locking of
// its calls is of interest, whether it succeeds or not.
template <class Operation>
Tally tallied(Operation operation) {
    {
        // The inner scope releases the guard before the operation starts. tally() takes the same
        // mutex, so holding it any longer would deadlock on the first counted call.
        const std::lock_guard<std::mutex> guard(gTallyLock);
        callsWithLock().clear();
        callsWithoutLock().clear();
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    gArmed = true;
    // Two handlers are needed because H5::Exception does not derive from std::exception. Catching
    // both also makes sure that counting is disarmed and the captures are ended; googletest does
    // not allow a second capture of a stream while one is open.
    try {
        operation();
    } catch (const std::exception&) {
    } catch (const H5::Exception&) {
    }
    gArmed = false;
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // The copies are made under the guard and stay valid after the next call of tallied() clears
    // the maps.
    const std::lock_guard<std::mutex> guard(gTallyLock);
    return {callsWithLock(), callsWithoutLock()};
}

TEST(Hdf5Lock, ProbeSeesTheOwnerOfTheLock) {
    EXPECT_FALSE(callerOwnsTheLibraryLock());
    {
        const std::lock_guard<std::mutex> guard(korvane::hdf5Mutex());
        EXPECT_TRUE(callerOwnsTheLibraryLock());
        bool otherThreadOwns = true;
        // The lock is held at this point, but by the main thread. A check that only asked whether
        // it is locked would wrongly answer true here.
        std::thread([&] { otherThreadOwns = callerOwnsTheLibraryLock(); }).join();
        EXPECT_FALSE(otherThreadOwns);
    }
    EXPECT_FALSE(callerOwnsTheLibraryLock());
    // The interposed entry points are the ones the library's C++ layer reaches.
    const Tally unguarded = tallied([] { H5::H5File("/nonexistent-korvane/rec.h5", H5F_ACC_RDONLY); });
    // Opening a file through the C++ layer without the lock must be noticed. If the wrappers were
    // bypassed, the empty unlocked maps in the tests below would prove nothing.
    EXPECT_GT(unguarded.unlocked.count("H5Fopen"), 0u);
}

struct LockCase {
    const char* name;
    Flaw flaw;
    bool analysis;
};

class Hdf5Lock : public ::testing::TestWithParam<LockCase> {};

TEST_P(Hdf5Lock, EveryLibraryCallOfAnAnalysisHoldsTheLock) {
    const auto& c = GetParam();
    TempFolder folder;
    const std::string path = writeRecording(folder, c.flaw);
    const Tally whole = tallied([&] { korvane::processAllChannels(path, c.analysis, folder.path()); });
    EXPECT_TRUE(whole.unlocked.empty()) << "first call without the lock: " << whole.unlocked.begin()->first;
    EXPECT_GT(whole.locked.at("H5Fopen"), 0);
    if (c.flaw == Flaw::None) {
        EXPECT_EQ(whole.locked.at("H5Fopen"), 1);  // the whole header, the table too, through the reader's one open file
        EXPECT_GT(whole.locked.at("H5Aread"), 0);
        EXPECT_GT(whole.locked.at("H5Dread"), 0);
    }
    const Tally table = tallied([&] { korvane::getChs(path); });
    EXPECT_TRUE(table.unlocked.empty()) << "getChs: " << table.unlocked.begin()->first;
    EXPECT_GT(table.locked.at("H5Fopen"), 0);
}

// This suite is registered as Recordings/Hdf5Lock, so its fixture does not collide with the plain
// TEST cases named Hdf5Lock, which use the default one.
INSTANTIATE_TEST_SUITE_P(Recordings, Hdf5Lock,
                         ::testing::Values(LockCase{"whole", Flaw::None, true},
                                           LockCase{"without_analysis", Flaw::None, false},
                                           LockCase{"no_attributes", Flaw::NoAttributes, true},
                                           LockCase{"string_attribute", Flaw::StringAttribute, true},
                                           LockCase{"no_channel_table", Flaw::NoChannelTable, true},
                                           LockCase{"no_raw", Flaw::NoRaw, true},
                                           LockCase{"two_dimensional_raw", Flaw::TwoDimensionalRaw, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Hdf5Lock, MissingFileHoldsTheLockToo) {
    // The open fails here, so this covers the error path: listed calls made while the failure is
    // handled must hold the lock as well.
    const Tally missing = tallied([] { korvane::processAllChannels("/nonexistent-korvane/rec.h5", true, "/tmp"); });
    EXPECT_TRUE(missing.unlocked.empty());
    EXPECT_GT(missing.locked.at("H5Fopen"), 0);
}

}  // namespace
