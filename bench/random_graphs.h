// The benchmarks' random-weight graphs: bench/models/random_graphs.py
// (python3-onnx) writes a graph of a catalogue model's layer shapes, so our
// own work can be timed beside a real-sized session run.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.h"

namespace tavrel::bench {

// The script's report of the graph written to file, or none after printing
// its failure.
inline std::optional<std::string> MakeRandomGraph(const std::string& arch, const std::filesystem::path& file) {
  const auto made = base::RunProcess({"/usr/bin/python3", TAVREL_BENCH_MODELS "/random_graphs.py", arch, file.string()},
                                     {.limit = std::chrono::minutes(5)});
  if (made.exit_code != 0) {
    std::fprintf(stderr, "random_graphs.py %s failed: %s\n", arch.c_str(), made.err.c_str());
    return std::nullopt;
  }
  return std::string(made.out.begin(), made.out.end());
}

}  // namespace tavrel::bench
