#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::driver_detail {

// What this process may use of the machine, as the kernel tells it: the CPUs of its affinity
// mask, its cgroup's CPU quota, and the memory it can still have. `root` prefixes every path
// read (/proc, the cgroup mounts), so that the parsing can be shown on a folder of fixtures.

// CPUs in the calling thread's affinity mask; nothing when the kernel does not say.
std::optional<unsigned> affinityCpuCount();

// The smallest CPU quota (quota / period, in CPUs) of this process's cgroup and its ancestors,
// cgroup v2 (cpu.max) or v1 (cpu.cfs_quota_us, cpu.cfs_period_us); nothing when none is set.
std::optional<double> cgroupCpuQuota(const std::string& root = "");

// Workers for the CPUs this process may run on: the affinity count, lowered to the quota
// rounded up, else the hardware thread count; at least 1.
unsigned usableCpuCount();
unsigned workerCountFor(std::optional<unsigned> affinity, std::optional<double> quota, unsigned hardwareThreads);

// Bytes this process can still allocate: the least of the system's available memory
// (MemAvailable), the room left under its cgroup's memory limits, and the room left under its
// address-space limit. Nothing when none of them can be read.
std::optional<std::uint64_t> availableMemory(const std::string& root = "");

// "39.6 GB"
std::string formatBytes(std::uint64_t bytes);

}  // namespace korvane::driver_detail
