// Resident memory of the benchmark process, and its peak since a reset,
// from /proc/self (Linux).
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tavrel::bench {

// The kernel resets VmHWM to the current resident size on "5".
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A figure of /proc/self/status ("VmRSS:", "VmHWM:") in MB; 0 when absent.
inline double ResidentMb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024;
  return 0;
}

}  // namespace tavrel::bench
