// The vision benchmarks' models: full-size graphs of the real architectures
// with random weights, written by bench/models/random_graphs.py (the
// catalogue's weights are not downloadable on a benchmark machine).
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/process.h"

namespace tavrel::bench {

// Writes the random-weight graph of arch to file and prints the script's
// summary line; false, with why on stderr, when the script fails.
inline bool MakeRandomGraph(const std::string& arch, const std::filesystem::path& file) {
  const auto made = base::RunProcess({"/usr/bin/python3", TAVREL_BENCH_MODELS "/random_graphs.py", arch, file.string()},
                                     {.limit = std::chrono::minutes(5)});
  if (made.exit_code != 0) {
    std::fprintf(stderr, "random_graphs.py %s failed: %s\n", arch.c_str(), made.err.c_str());
    return false;
  }
  std::string line(made.out.begin(), made.out.end());
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::printf("%s random graph: %s\n", arch.c_str(), line.c_str());
  return true;
}

}  // namespace tavrel::bench
