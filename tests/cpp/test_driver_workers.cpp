// The driver's use of the machine: the conversion spread over the workers against the walk of
// one channel at a time, and the worker count from the affinity mask and the cgroup quota.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "korvane/driver/driver.hpp"
#include "korvane/driver/resources.hpp"

#include "tests/cpp/literal.hpp"
#include "tests/cpp/support.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::reader_detail::Conversion;
using korvane::reader_detail::RawRecording;

using korvane_test::sameBits;

struct ConversionCase {
    std::size_t channels;
    std::size_t frames;
    unsigned workers;
};

class ConversionOnWorkers : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionOnWorkers, EachChannelIsItsOwnWalk) {
    const auto [channels, frames, workers] = GetParam();
    // The seed comes from the case itself, so a failing case draws the same samples on every run.
    std::mt19937 rng(static_cast<unsigned>(channels * 31 + frames + workers));
    std::uniform_int_distribution<int> sample(-32768, 32767);
    RawRecording recording;
    // Spare samples past frames x channels (a raw dataset longer than the frame count): the
    // workers must leave them out.
    std::vector<std::int16_t> raw(frames * channels + 3);
    for (auto& r : raw) r = static_cast<std::int16_t>(sample(rng));
    // The buffer carries the spare samples too; frames and channels, set next, tell the conversion
    // where the real data ends.
    recording.raw = std::make_unique<std::int16_t[]>(raw.size());
    std::copy(raw.begin(), raw.end(), recording.raw.get());
    recording.frames = frames;
    recording.channels = channels;
    recording.conversion = korvane::reader_detail::attributeConversion(-4125.0, 4125.0, 0.0, 4095.0);
    // Each channel gets a position of its own, so a record in the wrong slot shows. Channel 0 is
    // at (1, -7), channel 64 at (1, -6) and channel 1024 at (1, 9).
    for (std::size_t c = 0; c < channels; ++c) {
        recording.rows.push_back(static_cast<std::int32_t>(c % 64) + 1);
        recording.cols.push_back(static_cast<std::int32_t>(c / 64) - 7);
    }
    const auto expected =
        korvane_test::straightforwardExtraction(raw, frames, channels, recording.conversion, recording.rows, recording.cols);
    const auto records = korvane::convertAllChannels(recording, workers);
    ASSERT_EQ(records.size(), channels);
    for (std::size_t c = 0; c < channels; ++c) {
        EXPECT_EQ(records[c].Row, expected[c].position[0]) << c;
        EXPECT_EQ(records[c].Col, expected[c].position[1]) << c;
        ASSERT_TRUE(sameBits(records[c].signal, expected[c].signal)) << "channel " << c;
        EXPECT_TRUE(records[c].result.SzTimes.empty() && records[c].result.DischargeTimes.empty() &&
                    records[c].result.SETimes.empty());
    }
}

// Channel counts that do not divide among the workers, fewer channels than workers, no frames.
INSTANTIATE_TEST_SUITE_P(Blocks, ConversionOnWorkers,
                         ::testing::Values(ConversionCase{13, 4001, 5}, ConversionCase{7, 999, 3},
                                           ConversionCase{3, 500, 8}, ConversionCase{1, 20000, 4},
                                           ConversionCase{1025, 37, 15}, ConversionCase{64, 1200, 1},
                                           ConversionCase{9, 0, 4}, ConversionCase{0, 100, 4}),
                         [](const auto& p) {
                             // GoogleTest wants unique names of letters, digits and underscores;
                             // the case {13, 4001, 5} becomes C13F4001W5.
                             std::ostringstream name;
                             name << "C" << p.param.channels << "F" << p.param.frames << "W" << p.param.workers;
                             return name.str();
                         });

TEST(WorkerCount, AffinityThenQuotaRoundedUp) {
    using korvane::driver_detail::workerCountFor;
    struct Case {
        std::optional<unsigned> affinity;
        std::optional<double> quota;
        unsigned hardware, expected;
    };
    // The affinity count goes before the hardware count, the quota can only lower the result, and
    // the result is at least 1. With 4 CPUs a quota of 2.5 rounds up to 3; a quota of 100 leaves 8
    // CPUs at 8; a hardware count of 0 gives 1 even with a quota of 4.
    const Case cases[] = {
        {15u, std::nullopt, 15, 15}, {2u, std::nullopt, 15, 2},  {4u, 2.5, 128, 3}, {16u, 0.5, 16, 1},
        {std::nullopt, std::nullopt, 8, 8}, {std::nullopt, 4.0, 0, 1}, {std::nullopt, std::nullopt, 0, 1},
        {8u, 100.0, 8, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(workerCountFor(c.affinity, c.quota, c.hardware), c.expected)
            << (c.affinity ? *c.affinity : 0) << " " << (c.quota ? *c.quota : -1) << " " << c.hardware;
    }
}

TEST(WorkerCount, FollowsARestrictedAffinityMask) {
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    std::vector<int> allowed;
    // The CPUs are picked from the current mask, since the kernel refuses a mask without a
    // permitted CPU. With one permitted CPU the list holds just that one.
    for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
    }
    cpu_set_t restricted;
    CPU_ZERO(&restricted);
    for (int cpu : allowed) CPU_SET(cpu, &restricted);
    ASSERT_EQ(sched_setaffinity(0, sizeof restricted, &restricted), 0);
    const auto counted = korvane::driver_detail::affinityCpuCount();
    const unsigned workers = korvane::driver_detail::usableCpuCount();
    // The mask is put back before the counts are asserted, because a failed ASSERT returns at once
    // and would leave the thread restricted for later tests.
    sched_setaffinity(0, sizeof original, &original);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, allowed.size());
    // A real quota on the machine may lower the count below the mask, so the expected value is
    // built from that quota too.
    const auto quota = korvane::driver_detail::cgroupCpuQuota();
    EXPECT_EQ(workers, korvane::driver_detail::workerCountFor(allowed.size(), quota, 1024));
    EXPECT_LE(workers, allowed.size());
}

// A fake /proc and cgroup tree under a temporary folder.
class CgroupTree {
public:
    void write(const std::string& relative, const std::string& text) {
        // relative_path drops the leading slash. Appending an absolute path would replace the
        // folder, and the write would go to the real /proc or /sys.
        const fs::path path = fs::path(folder_.path()) / fs::path(relative).relative_path();
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so a reader sees the full text;
        // a second write to the same path replaces the first.
        std::ofstream(path) << text;
    }
    const std::string& root() const { return folder_.path(); }

private:
    korvane_test::TempFolder folder_;
};

TEST(CgroupLimits, VersionTwoQuotaIsTheSmallestOnThePath) {
    CgroupTree tree;
    tree.write("/proc/self/cgroup", "0::/jobs/job7\n");
    tree.write("/proc/self/mountinfo",
               "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
               "31 1 0:27 / /proc rw - proc proc rw\n");
    // 400000 us of CPU time per period of 100000 us is 4 CPUs; the parent's "max" sets no limit.
    tree.write("/sys/fs/cgroup/jobs/job7/cpu.max", "400000 100000\n");
    tree.write("/sys/fs/cgroup/jobs/cpu.max", "max 100000\n");
    tree.write("/sys/fs/cgroup/jobs/job7/memory.max", "3000000000\n");
    tree.write("/sys/fs/cgroup/jobs/job7/memory.current", "1000000000\n");
    // 20000000 kB is more than the 3000000000 - 1000000000 bytes left to the job's cgroup, so the
    // cgroup decides.
    tree.write("/proc/meminfo", "MemTotal: 32000000 kB\nMemAvailable: 20000000 kB\n");
    EXPECT_EQ(korvane::driver_detail::cgroupCpuQuota(tree.root()), 4.0);
    EXPECT_EQ(korvane::driver_detail::availableMemory(tree.root()), 2000000000u);
    // The parent now allows 1.5 CPUs, less than the job's own 4, so a reader that stopped at the
    // innermost folder would fail.
    tree.write("/sys/fs/cgroup/jobs/cpu.max", "150000 100000\n");
    EXPECT_EQ(korvane::driver_detail::cgroupCpuQuota(tree.root()), 1.5);
}

TEST(CgroupLimits, VersionOneQuotaAndMemoryLimit) {
    CgroupTree tree;
    // The cpu controller shares its line and mount with cpuacct, while cpuset merely begins with
    // the same letters and must not be taken for it.
    tree.write("/proc/self/cgroup", "4:memory:/batch/x\n3:cpu,cpuacct:/batch/x\n2:cpuset:/\n");
    tree.write("/proc/self/mountinfo",
               "40 30 0:35 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
               "41 30 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
               "42 30 0:37 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n");
    // A quota of -1 means no limit at this level, so the parent's 200000 / 100000 = 2 CPUs holds.
    tree.write("/sys/fs/cgroup/cpu,cpuacct/batch/x/cpu.cfs_quota_us", "-1\n");
    tree.write("/sys/fs/cgroup/cpu,cpuacct/batch/x/cpu.cfs_period_us", "100000\n");
    tree.write("/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "200000\n");
    tree.write("/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n");
    tree.write("/sys/fs/cgroup/memory/batch/x/memory.limit_in_bytes", "9223372036854771712\n");
    tree.write("/sys/fs/cgroup/memory/batch/x/memory.usage_in_bytes", "5000\n");
    // The parent leaves 8000 - 5000 = 3000 bytes, far less than the job's own limit does.
    tree.write("/sys/fs/cgroup/memory/batch/memory.limit_in_bytes", "8000\n");
    tree.write("/sys/fs/cgroup/memory/batch/memory.usage_in_bytes", "5000\n");
    EXPECT_EQ(korvane::driver_detail::cgroupCpuQuota(tree.root()), 2.0);
    EXPECT_EQ(korvane::driver_detail::availableMemory(tree.root()), 3000u);
}

// With no cgroup mount and no meminfo both calls return an empty optional, which a caller can tell
// apart from a limit of 0.
TEST(CgroupLimits, NoCgroupAndNoMemInfoTellNothing) {
    CgroupTree tree;
    tree.write("/proc/self/cgroup", "0::/\n");
    tree.write("/proc/self/mountinfo", "31 1 0:27 / /proc rw - proc proc rw\n");
    EXPECT_FALSE(korvane::driver_detail::cgroupCpuQuota(tree.root()));
    EXPECT_FALSE(korvane::driver_detail::availableMemory(tree.root()));
}

}  // namespace
