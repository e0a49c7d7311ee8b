// The wizard's machine check: five Check lines (os, cpu, memory, disk,
// accel) from the machine facts, the data directory's free space and
// whether an ONNX Runtime can be had. Never fails. No state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "check.h"
#include "system_facts.h"

namespace tavrel::host {

// Memory below these is "fail" / "warn" "low" (binary GiB).
inline constexpr int64_t kMemoryFail = 4LL << 30;
inline constexpr int64_t kMemoryWarn = 8LL << 30;
// Free space below these is "fail" / "warn" "low" (decimal GB).
inline constexpr int64_t kDiskFail = 10'000'000'000;
inline constexpr int64_t kDiskWarn = 50'000'000'000;

struct CheckInputs {
  MachineFacts facts;
  std::filesystem::path data_dir;
  int cores = 1;
  // platform::DiskFree in the program; -1 when unknown.
  std::function<int64_t(const std::filesystem::path&)> disk_free;
  // A pinned ONNX Runtime build for this platform, or TAVREL_ORT_LIB set.
  bool runtime_available = true;
};

std::vector<Check> SystemCheckOf(const CheckInputs& in);

// runtime_available as the program sees it.
bool RuntimeAvailable();

}  // namespace tavrel::host
