// The one runner of helper programs (ffmpeg and the like): an argument
// vector, never a shell; standard input from memory or the null device;
// standard output collected in memory up to a bound; standard error kept
// (bounded) or dropped; a time limit and cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"

namespace tavrel::base {

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally
  Bytes out;
  std::string err;  // at most 1 MiB; empty when dropped
};

struct ProcessOptions {
  // Fed to standard input and then closed; null: the null device. Must
  // outlive the call.
  const Bytes* input = nullptr;
  std::chrono::milliseconds limit{std::chrono::seconds(15)};
  std::stop_token stop{};
  // More standard output than this kills the child ("too much output").
  size_t max_out = SIZE_MAX;
  // False: standard error goes to the null device.
  bool keep_err = true;
  // When set, standard output goes to it piece by piece as it arrives
  // (max_out still counts it) and the result's `out` stays empty; false
  // from it kills the child ("process: output refused").
  std::function<bool(std::span<const uint8_t>)> on_out{};
};

// Runs argv[0] (an absolute path) with the arguments. Throws "process: no
// program", "process: start <path>: <reason>", "process: time limit
// reached", "process: cancelled", "too much output" or "process: output
// refused"; the child is killed
// and reaped first. A non-zero exit is a result, not an error.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// A regular file this process may execute.
bool IsExecutableFile(const std::filesystem::path& p);

// The first absolute entry of PATH holding `name` that `usable` accepts.
// Relative entries are skipped: they would depend on the working directory.
std::optional<std::string> FindOnPath(std::string_view name,
                                      const std::function<bool(const std::filesystem::path&)>& usable);

}  // namespace tavrel::base
