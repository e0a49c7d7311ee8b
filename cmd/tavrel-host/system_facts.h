// The machine facts of the wizard's system check, read from the Linux files
// that hold them. Never fails: a fact that cannot be read stays empty or 0.
// No state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::host {

struct MachineFacts {
  std::string os_text = {};  // PRETTY_NAME and the kernel release
  std::string os_state = "ok";
  std::string os_reason = {};  // always empty here: no release is too old
  std::string cpu = {};        // the processor's model name
  int64_t memory = 0;          // installed memory in bytes
  std::string accel = {};      // empty: ONNX Runtime runs on its CPU provider
  std::string accel_mode = {};
};

// Where the facts are read; tests point them at fixtures.
struct FactSources {
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path kernel_release = "/proc/sys/kernel/osrelease";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path meminfo = "/proc/meminfo";
  bool ask_lscpu = true;  // when cpuinfo names no model (arm64 kernels)
};

MachineFacts SystemFacts(const FactSources& from = {});

// The pieces, on the files' text.
std::string OsText(std::string_view os_release, std::string_view kernel_release);
std::string CpuModel(std::string_view cpuinfo);  // "model name", empty when none
std::string LscpuModel(std::string_view lscpu);  // "Model name:", empty when none
int64_t MemTotal(std::string_view meminfo);      // bytes; 0 when unreadable

}  // namespace tavrel::host
