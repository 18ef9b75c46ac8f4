// What this process may use of the machine: the worker count from the affinity mask and the
// cgroup quota, and the memory left under every limit on the process's cgroup path and its
// address-space limit, read from fixture trees of /proc and cgroup files.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "korvane/resources/resources.hpp"

namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "korvane-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(WorkerCount, AffinityThenQuotaRoundedUp) {
    using korvane::resources::workerCountFor;
    struct Case {
        std::optional<unsigned> affinity;
        std::optional<double> quota;
        unsigned hardware, expected;
    };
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
    for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
    }
    cpu_set_t restricted;
    CPU_ZERO(&restricted);
    for (int cpu : allowed) CPU_SET(cpu, &restricted);
    ASSERT_EQ(sched_setaffinity(0, sizeof restricted, &restricted), 0);
    const auto counted = korvane::resources::affinityCpuCount();
    const unsigned workers = korvane::resources::usableCpuCount();
    sched_setaffinity(0, sizeof original, &original);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, allowed.size());
    const auto quota = korvane::resources::cgroupCpuQuota();
    EXPECT_EQ(workers, korvane::resources::workerCountFor(allowed.size(), quota, 1024));
    EXPECT_LE(workers, allowed.size());
}

// A fake /proc and cgroup tree under a temporary folder: the process's cgroup (the lines of
// /proc/self/cgroup), its mount table, the system's memory, and the files of cgroup folders.
class CgroupTree {
public:
    CgroupTree(const std::string& cgroup, const std::string& mountinfo) {
        write("/proc/self/cgroup", cgroup);
        write("/proc/self/mountinfo", mountinfo);
    }
    // The files of one folder, one line each: {name, value}.
    CgroupTree& in(const std::string& folder, std::initializer_list<std::pair<const char*, const char*>> files) {
        for (const auto& [name, value] : files) write(folder + "/" + name, std::string(value) + "\n");
        return *this;
    }
    CgroupTree& meminfo(const std::string& text) {
        write("/proc/meminfo", text);
        return *this;
    }
    void write(const std::string& relative, const std::string& text) {
        const fs::path path = fs::path(folder_.path()) / fs::path(relative).relative_path();
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    const std::string& root() const { return folder_.path(); }

private:
    TempFolder folder_;
};

constexpr const char* kV2Mount = "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
constexpr const char* kProcMount = "31 1 0:27 / /proc rw - proc proc rw\n";

using korvane::resources::availableMemoryUnder;
using korvane::resources::cgroupCpuQuota;

TEST(CgroupLimits, VersionTwoQuotaIsTheSmallestOnThePath) {
    CgroupTree tree("0::/jobs/job7\n",
                    std::string("30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n") + kProcMount);
    tree.in("/sys/fs/cgroup/jobs/job7", {{"cpu.max", "400000 100000"}, {"memory.max", "3000000000"},
                                         {"memory.current", "1000000000"}})
        .in("/sys/fs/cgroup/jobs", {{"cpu.max", "max 100000"}})
        .meminfo("MemTotal: 32000000 kB\nMemAvailable: 20000000 kB\n");
    EXPECT_EQ(cgroupCpuQuota(tree.root()), 4.0);
    EXPECT_EQ(availableMemoryUnder(tree.root(), std::nullopt), 2000000000u);
    tree.in("/sys/fs/cgroup/jobs", {{"cpu.max", "150000 100000"}});
    EXPECT_EQ(cgroupCpuQuota(tree.root()), 1.5);
}

TEST(CgroupLimits, VersionOneQuotaAndMemoryLimit) {
    CgroupTree tree("4:memory:/batch/x\n3:cpu,cpuacct:/batch/x\n2:cpuset:/\n",
                    "40 30 0:35 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                    "41 30 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                    "42 30 0:37 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n");
    tree.in("/sys/fs/cgroup/cpu,cpuacct/batch/x", {{"cpu.cfs_quota_us", "-1"}, {"cpu.cfs_period_us", "100000"}})
        .in("/sys/fs/cgroup/cpu,cpuacct/batch", {{"cpu.cfs_quota_us", "200000"}, {"cpu.cfs_period_us", "100000"}})
        .in("/sys/fs/cgroup/memory/batch/x",
            {{"memory.limit_in_bytes", "9223372036854771712"}, {"memory.usage_in_bytes", "5000"}})
        .in("/sys/fs/cgroup/memory/batch", {{"memory.limit_in_bytes", "8000"}, {"memory.usage_in_bytes", "5000"}});
    EXPECT_EQ(cgroupCpuQuota(tree.root()), 2.0);
    EXPECT_EQ(availableMemoryUnder(tree.root(), std::nullopt), 3000u);
}

TEST(CgroupLimits, NoCgroupAndNoMemInfoTellNothing) {
    const CgroupTree tree("0::/\n", kProcMount);
    EXPECT_FALSE(cgroupCpuQuota(tree.root()));
    EXPECT_FALSE(availableMemoryUnder(tree.root(), std::nullopt));
}

// A job started in a cgroup of its own below the machine's (a scope of a service manager, a
// container's cgroup): 1 CPU and 250 MB set on its own folder, nothing at the top. Reading the
// top folder alone sees the whole machine (15 CPUs, 24 GB); the process's path sees its limits.
TEST(CgroupLimits, ALimitOnTheProcesssOwnCgroupBelowTheTopBinds) {
    CgroupTree tree("0::/system.slice/run-r1.scope\n", "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n");
    tree.meminfo("MemTotal: 25165824 kB\nMemAvailable: 23437500 kB\n")
        .in("/sys/fs/cgroup/system.slice", {{"cpu.max", "max 100000"}, {"memory.max", "max"},
                                             {"memory.current", "9000000000"}})
        .in("/sys/fs/cgroup/system.slice/run-r1.scope", {{"cpu.max", "100000 100000"}, {"memory.max", "250000000"},
                                                          {"memory.current", "50000000"}});
    EXPECT_EQ(cgroupCpuQuota(tree.root()), 1.0);
    EXPECT_EQ(korvane::resources::workerCountFor(15u, cgroupCpuQuota(tree.root()), 15), 1u);
    EXPECT_EQ(availableMemoryUnder(tree.root(), std::nullopt), 200000000u);
}

// A container sees its own cgroup as the top of the hierarchy: the mount's root is the
// container's folder, and the path in /proc/self/cgroup is relative to the host's top.
TEST(CgroupLimits, AContainersMountRootIsCutFromThePath) {
    CgroupTree tree("0::/docker/c1/job\n", "30 1 0:26 /docker/c1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n");
    tree.in("/sys/fs/cgroup", {{"cpu.max", "250000 100000"}, {"memory.max", "4000000000"},
                               {"memory.current", "1000000000"}})
        .in("/sys/fs/cgroup/job", {{"memory.max", "max"}, {"memory.current", "10"}});
    EXPECT_EQ(cgroupCpuQuota(tree.root()), 2.5);
    EXPECT_EQ(availableMemoryUnder(tree.root(), std::nullopt), 3000000000u);
}

// The address-space limit that batch sets on its children counts like any other limit.
TEST(MemoryLimits, TheAddressSpaceRoomIsTheLeastWhenItIsSmallest) {
    CgroupTree tree("0::/\n", kV2Mount);
    tree.meminfo("MemAvailable: 1000000 kB\n");
    struct Case {
        std::optional<std::uint64_t> room;
        std::uint64_t expected;
    };
    for (const Case& c : {Case{std::nullopt, 1024000000u}, Case{5000, 5000}, Case{0, 0},
                          Case{2000000000u, 1024000000u}}) {
        EXPECT_EQ(availableMemoryUnder(tree.root(), c.room), c.expected);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers map terabytes of shadow memory
#else
constexpr bool kSanitized = false;
#endif

TEST(MemoryLimits, ThisProcesssAddressSpaceLimitIsSeen) {
    if (kSanitized) GTEST_SKIP() << "an address-space limit means nothing beside a sanitizer's shadow memory";
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &original), 0);
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max < (std::uint64_t{64} << 30)) {
        GTEST_SKIP() << "a hard address-space limit is already set";
    }
    const std::uint64_t before = korvane::resources::residentMemory();
    EXPECT_GT(before, 0u);
    rlimit limited = original;
    limited.rlim_cur = std::uint64_t{64} << 30;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    const auto room = korvane::resources::addressSpaceRoom();
    const auto available = korvane::resources::availableMemory();
    setrlimit(RLIMIT_AS, &original);
    ASSERT_TRUE(room);
    EXPECT_LT(*room, std::uint64_t{64} << 30);
    ASSERT_TRUE(available);
    EXPECT_LE(*available, *room);
}

}  // namespace
