#include "system_check.h"

#include <cstdlib>

#include "vision/models/catalog.h"

namespace tavrel::host {
namespace fs = std::filesystem;
namespace {

// The nearest directory that exists, from dir upward: a data directory not
// made yet lives on the volume of its first existing parent.
fs::path NearestExisting(fs::path dir) {
  for (;;) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return dir;
    dir = std::move(parent);
  }
}

Check Graded(std::string id, int64_t n, int64_t fail_below, int64_t warn_below, bool unknown) {
  Check c{.id = std::move(id), .state = "ok", .number = n};
  if (unknown) {
    c.state = "pending";
  } else if (n < fail_below) {
    c.state = "fail", c.reason = "low";
  } else if (n < warn_below) {
    c.state = "warn", c.reason = "low";
  }
  return c;
}

}  // namespace

std::vector<Check> SystemCheckOf(const CheckInputs& in) {
  std::vector<Check> out;
  out.push_back({.id = "os", .state = in.facts.os_state, .reason = in.facts.os_reason, .value = in.facts.os_text});
  out.push_back({.id = "cpu", .state = "ok", .value = in.facts.cpu, .number = in.cores});
  out.push_back(Graded("memory", in.facts.memory, kMemoryFail, kMemoryWarn, in.facts.memory == 0));
  const int64_t free = in.disk_free ? in.disk_free(NearestExisting(in.data_dir)) : -1;
  Check disk = Graded("disk", free < 0 ? 0 : free, kDiskFail, kDiskWarn, free < 0);
  disk.value = in.data_dir.string();
  out.push_back(std::move(disk));
  Check accel{.id = "accel", .state = "ok", .reason = in.facts.accel_mode, .value = in.facts.accel};
  if (!in.runtime_available) {
    accel.state = "warn", accel.reason = "no_runtime";
  } else if (accel.value.empty()) {
    accel.reason = "cpu_only";
  }
  out.push_back(std::move(accel));
  return out;
}

bool RuntimeAvailable() {
  const char* lib = std::getenv("TAVREL_ORT_LIB");
  if (lib != nullptr && *lib != '\0') return true;
  try {
    vision::models::RuntimeAsset();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tavrel::host
