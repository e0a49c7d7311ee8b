// The thread count of a process, as /proc shows it: how tests check that
// an idle service holds no thread. Header only, linked by tests.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tavrel::testkit {

// Threads of the process (this one by default); -1 when it cannot be read.
inline int ThreadCount(pid_t pid = getpid()) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace tavrel::testkit
