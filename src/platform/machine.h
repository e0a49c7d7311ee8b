// Figures of this machine and of the hub process, read from /proc and the
// file system: what the status reply, the metrics and the data move show.
// No state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavrel::platform {

// CPU time (user plus system) the process has used so far, in nanoseconds;
// nothing when /proc cannot be read.
std::optional<int64_t> ProcessCpuNs();

// Bytes of memory the process holds from the system (its resident set);
// nothing when /proc cannot be read.
std::optional<int64_t> ProcessMemoryBytes();

// The running program's file with symbolic links resolved; throws
// tavrel::Error when it cannot be read.
std::filesystem::path RunningProgram();

// Bytes the process's allocator holds from the system (arenas and mapped
// blocks), by the allocator's own count.
int64_t AllocatedBytes();

// Bytes available to the calling user (quotas and the root reserve honoured,
// as statvfs's f_bavail) on the volume that holds path; -1 when it cannot be
// read (a missing path included).
int64_t DiskFree(const std::filesystem::path& path);

// Logical processors this process may run on; at least 1.
int CpuCores();

}  // namespace tavrel::platform
