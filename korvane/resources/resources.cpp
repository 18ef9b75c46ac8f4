#include "korvane/resources/resources.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace korvane::resources {

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

std::optional<std::string> firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

std::optional<double> number(const std::string& text) {
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used == 0 || !std::isfinite(value)) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The folders of this process's cgroup, from its own folder up to the hierarchy's mount point,
// for cgroup v2 (controller empty) or the v1 hierarchy that holds `controller`.
std::vector<std::string> cgroupFolders(const std::string& root, const std::string& controller) {
    std::string v1Path, v2Path;
    bool hasV1 = false, hasV2 = false;
    {
        std::ifstream in(root + "/proc/self/cgroup");
        std::string line;
        while (std::getline(in, line)) {
            const auto first = line.find(':');
            const auto second = first == std::string::npos ? first : line.find(':', first + 1);
            if (second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string path = line.substr(second + 1);
            if (controllers.empty() && line.substr(0, first) == "0") {
                v2Path = path;
                hasV2 = true;
            } else {
                for (const auto& c : split(controllers, ',')) {
                    if (c == controller) {
                        v1Path = path;
                        hasV1 = true;
                    }
                }
            }
        }
    }
    std::vector<std::string> folders;
    std::ifstream mounts(root + "/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const auto before = split(line.substr(0, dash), ' ');
        const auto after = split(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        const std::string& mountRoot = before[3];
        const std::string& mountPoint = before[4];
        std::string path;
        if (after[0] == "cgroup2" && hasV2) {
            path = v2Path;
        } else if (after[0] == "cgroup" && hasV1) {
            const auto options = split(after[2], ',');
            if (std::find(options.begin(), options.end(), controller) == options.end()) continue;
            path = v1Path;
        } else {
            continue;
        }
        // The process's path is relative to the hierarchy's root; the mount shows the part of
        // it below mountRoot (a container sees its own cgroup as "/").
        if (mountRoot != "/" && path.compare(0, mountRoot.size(), mountRoot) == 0) path = path.substr(mountRoot.size());
        std::string folder = root + mountPoint + (path == "/" ? "" : path);
        const std::string top = root + mountPoint;
        for (;;) {
            folders.push_back(folder);
            if (folder.size() <= top.size()) break;
            folder = folder.substr(0, folder.rfind('/'));
        }
        break;
    }
    return folders;
}

std::optional<std::uint64_t> memInfoAvailable(const std::string& root) {
    std::ifstream in(root + "/proc/meminfo");
    std::string key;
    while (in >> key) {
        std::uint64_t kib = 0;
        std::string unit;
        if (key == "MemAvailable:" && in >> kib) return kib * 1024;
        std::getline(in, unit);
    }
    return std::nullopt;
}

void lower(std::optional<std::uint64_t>& least, std::uint64_t value) {
    if (!least || value < *least) least = value;
}

}  // namespace

std::optional<unsigned> affinityCpuCount() {
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const int status = sched_getaffinity(0, size, set);
        const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (status == 0) return count > 0 ? std::optional<unsigned>(static_cast<unsigned>(count)) : std::nullopt;
        if (error != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<double> cgroupCpuQuota(const std::string& root) {
    std::optional<double> least;
    auto take = [&](std::optional<double> quota, std::optional<double> period) {
        if (quota && period && *quota > 0 && *period > 0) {
            const double cpus = *quota / *period;
            if (!least || cpus < *least) least = cpus;
        }
    };
    for (const auto& folder : cgroupFolders(root, "")) {
        if (const auto line = firstLine(folder + "/cpu.max")) {
            const auto fields = split(*line, ' ');
            if (fields.size() >= 2 && fields[0] != "max") take(number(fields[0]), number(fields[1]));
        }
    }
    for (const auto& folder : cgroupFolders(root, "cpu")) {
        const auto quota = firstLine(folder + "/cpu.cfs_quota_us");
        const auto period = firstLine(folder + "/cpu.cfs_period_us");
        if (quota && period) take(number(*quota), number(*period));
    }
    return least;
}

unsigned workerCountFor(std::optional<unsigned> affinity, std::optional<double> quota, unsigned hardwareThreads) {
    double count = affinity ? *affinity : hardwareThreads;
    if (quota) count = std::min(count, std::ceil(*quota));
    return count >= 1.0 ? static_cast<unsigned>(count) : 1u;
}

unsigned usableCpuCount() {
    return workerCountFor(affinityCpuCount(), cgroupCpuQuota(), std::thread::hardware_concurrency());
}

std::optional<std::uint64_t> availableMemoryUnder(const std::string& root, std::optional<std::uint64_t> addressSpace) {
    std::optional<std::uint64_t> least = memInfoAvailable(root);
    constexpr double kNoLimit = 9.0e18;  // v1 reports "no limit" as a value near 2^63
    for (const auto& folder : cgroupFolders(root, "")) {
        const auto limit = firstLine(folder + "/memory.max");
        const auto used = firstLine(folder + "/memory.current");
        if (!limit || !used || *limit == "max") continue;
        const auto l = number(*limit), u = number(*used);
        if (l && u && *l < kNoLimit) lower(least, *l > *u ? static_cast<std::uint64_t>(*l - *u) : 0);
    }
    for (const auto& folder : cgroupFolders(root, "memory")) {
        const auto limit = firstLine(folder + "/memory.limit_in_bytes");
        const auto used = firstLine(folder + "/memory.usage_in_bytes");
        if (!limit || !used) continue;
        const auto l = number(*limit), u = number(*used);
        if (l && u && *l < kNoLimit) lower(least, *l > *u ? static_cast<std::uint64_t>(*l - *u) : 0);
    }
    if (addressSpace) lower(least, *addressSpace);
    return least;
}

std::optional<std::uint64_t> addressSpaceRoom() {
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::uint64_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const std::uint64_t inUse = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return space.rlim_cur > inUse ? space.rlim_cur - inUse : 0;
}

std::uint64_t threadAddressSpaceFor(std::optional<std::uint64_t> stackLimit) {
    constexpr std::uint64_t kDefaultStack = std::uint64_t{8} << 20;
    constexpr std::uint64_t kGuard = std::uint64_t{64} << 10;  // the largest guard page of the usual systems
    // The C library's largest arena heap: twice the largest mmap threshold, 4 MiB x sizeof(long).
    constexpr std::uint64_t kArena = 2 * (std::uint64_t{4} << 20) * sizeof(long);
    return (stackLimit ? *stackLimit : kDefaultStack) + kGuard + kArena;
}

std::uint64_t threadAddressSpace() {
    rlimit stack{};
    const bool limited = getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY;
    return threadAddressSpaceFor(limited ? std::optional<std::uint64_t>(stack.rlim_cur) : std::nullopt);
}

unsigned workersFittingAddressSpace(unsigned wanted, std::optional<std::uint64_t> room, std::uint64_t perThread) {
    wanted = std::max(1u, wanted);
    if (!room || perThread == 0) return wanted;
    const std::uint64_t threads = *room / perThread;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(threads > 0 ? threads - 1 : 0, 1, wanted));
}

unsigned workersFittingAddressSpace(unsigned wanted) {
    const auto room = addressSpaceRoom();
    return room ? workersFittingAddressSpace(wanted, room, threadAddressSpace()) : std::max(1u, wanted);
}

std::optional<std::uint64_t> availableMemory() { return availableMemoryUnder("", addressSpaceRoom()); }

std::uint64_t residentMemory() {
    std::uint64_t size = 0, resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace korvane::resources
