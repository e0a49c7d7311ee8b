// Running a helper program (ffmpeg) from an argument vector, never through a
// shell: standard input from memory, standard output and error collected in
// memory, with a time limit and cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace tavrel::streamprobe {

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally
  base::Bytes out;
  std::string err;
};

// Runs argv[0] (an absolute path) with the arguments. Throws when it cannot
// start, runs past `limit`, writes more than `max_out` bytes to standard
// output or `stop` is requested (the process is killed then). A non-zero
// exit is a result, not an error.
ProcessResult RunProcess(const std::vector<std::string>& argv, const base::Bytes& input,
                         std::chrono::milliseconds limit, std::stop_token stop, size_t max_out = SIZE_MAX);

}  // namespace tavrel::streamprobe
