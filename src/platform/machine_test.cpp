#include "platform/machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tavrel::platform {
namespace {

TEST(Machine, CpuTimeGrowsWithWork) {
  auto before = ProcessCpuNs();
  ASSERT_TRUE(before.has_value());
  // Burn about 50 ms of CPU so at least a few clock ticks pass.
  volatile uint64_t x = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until) x = x + 1;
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
