// Queries of system programs (systemctl, gsettings, ufw, lscpu, ffmpeg) for
// the machine check and the permission list: a name looked up on PATH, an
// argument vector, a 10 s limit and bounded output. A query never fails: a
// program that is missing, ends by a signal, runs too long or prints too
// much reads as exit -1 and no output, which the checks take as the failing
// condition. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tavrel::host {

inline constexpr std::chrono::seconds kQueryLimit{10};
inline constexpr size_t kQueryOutputLimit = 256 * 1024;

struct QueryResult {
  int exit_code = -1;
  std::string out;  // standard output, with standard error after it when asked
};

// argv[0] is a program name found on PATH, or an absolute path.
QueryResult Query(std::vector<std::string> argv, bool with_err = false);

}  // namespace tavrel::host
