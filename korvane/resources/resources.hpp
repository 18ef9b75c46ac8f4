#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::resources {

// What this process may use of the machine, as the kernel tells it: the CPUs of its affinity
// mask, the CPU quotas of its cgroup, and the memory it can still have. `root` prefixes every
// path read (/proc, the cgroup mounts), so that the parsing can be shown on a folder of fixtures.
// The cgroup is this process's own, found through /proc/self/cgroup and /proc/self/mountinfo,
// and every level of its path counts, from its own folder up to the hierarchy's top: a limit
// set on a parent binds its children.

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
// (MemAvailable), the room left under every memory limit on its cgroup's path (v2 memory.max
// less memory.current, v1 memory.limit_in_bytes less memory.usage_in_bytes), and the room left
// under its address-space limit. Nothing when none of them can be read.
std::optional<std::uint64_t> availableMemory();
// The same, read under `root`, with the room under the address-space limit given.
std::optional<std::uint64_t> availableMemoryUnder(const std::string& root, std::optional<std::uint64_t> addressSpaceRoom);

// The room left under this process's address-space limit (RLIMIT_AS less the address space it
// maps now); nothing when there is no limit.
std::optional<std::uint64_t> addressSpaceRoom();

// The address space one more thread takes: its stack, as large as the stack limit (the size
// threads get by default; 8 MiB when that limit is unlimited or unknown) with a guard page, and
// the malloc arena of 64 MiB (1 MiB on 32-bit systems) the C library reserves for it on its
// first allocation and keeps when it ends.
std::uint64_t threadAddressSpaceFor(std::optional<std::uint64_t> stackLimit);
std::uint64_t threadAddressSpace();

// Of `wanted` workers (0 counts as 1), as many n as leave room in `room` for n + 1 threads of
// `perThread` bytes of address space each: a thread per worker, and one beside them (the thread
// the work itself runs on, or a reader feeding the workers); at least 1. No room given (no
// address-space limit): `wanted`.
unsigned workersFittingAddressSpace(unsigned wanted, std::optional<std::uint64_t> room, std::uint64_t perThread);
// The same for this process now: its room under RLIMIT_AS and its thread size.
unsigned workersFittingAddressSpace(unsigned wanted);

// The resident memory of this process now; 0 when unknown.
std::uint64_t residentMemory();

}  // namespace korvane::resources
