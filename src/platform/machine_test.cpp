#include "platform/machine.h"

#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tavrel::platform {
namespace {

TEST(Machine, CpuTimeGrowsWithWork) {
  auto before = ProcessCpuNs();
  ASSERT_TRUE(before.has_value());
  // Burn 50 ms of this process's CPU time (not of wall time: a loaded
  // machine may give the test less than a tick of CPU in 50 ms of wall).
  auto cpu_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  };
  volatile uint64_t x = 0;
  const int64_t start = cpu_ns();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cpu_ns() - start < 50'000'000 && std::chrono::steady_clock::now() < guard) x = x + 1;
  auto after = ProcessCpuNs();
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(*after, *before);
}

TEST(Machine, MemoryCountsWhatIsTouched) {
  auto before = ProcessMemoryBytes();
  ASSERT_TRUE(before.has_value());
  std::vector<char> block(64 << 20, 1);  // 64 MiB, every page touched
  auto after = ProcessMemoryBytes();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after - *before, 60 << 20);
  EXPECT_EQ(block[block.size() - 1], 1);
}

TEST(Machine, DiskFreeOfAMissingPathIsMinusOne) {
  EXPECT_GT(DiskFree("/"), 0);
  EXPECT_EQ(DiskFree("/no/such/volume/here"), -1);
}

TEST(Machine, AtLeastOneCore) { EXPECT_GE(CpuCores(), 1); }

}  // namespace
}  // namespace tavrel::platform
