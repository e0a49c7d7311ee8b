#include "base/startup_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/tempdir.h"

namespace tavrel::base {
namespace {

constexpr size_t kSize = size_t{8} << 20;

// The resident kB of the mapping that starts at p.
long ResidentKb(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  std::ostringstream head;
  head << std::hex << reinterpret_cast<uintptr_t>(p) << '-';
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's first line starts with its address in lower-case hex;
    // its fields' names start with a capital.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && !std::isupper(line[0]))
      in = line.rfind(head.str(), 0) == 0;
    if (in && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

long Touch(const volatile unsigned char* p) {
  long sum = 0;
  for (size_t i = 0; i < kSize; i += 4096) sum += p[i];
  return sum;
}

// A read-only file mapping this process alone holds goes back; writable
// memory, which has no file to be read back from, stays.
TEST(StartupPagesTest, ReadOnlyFilePagesGoBackAndWritableMemoryStays) {
  testkit::TempDir dir;
  const std::string path = (dir.path() / "pages").string();
  {
    std::ofstream out(path, std::ios::binary);
    const std::vector<char> bytes(kSize, 1);
    out.write(bytes.data(), bytes.size());
  }
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* file = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  void* anon = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(file, MAP_FAILED);
  ASSERT_NE(anon, MAP_FAILED);
  for (size_t i = 0; i < kSize; i += 4096) static_cast<unsigned char*>(anon)[i] = 1;
  EXPECT_EQ(Touch(static_cast<unsigned char*>(file)), long{kSize / 4096});
  ASSERT_GE(ResidentKb(file), 8000);
  ASSERT_GE(ResidentKb(anon), 8000);

  ReleaseStartupPages();
  EXPECT_LT(ResidentKb(file), 512);
  EXPECT_GE(ResidentKb(anon), 8000);
  // Read again from the file, unchanged.
  EXPECT_EQ(Touch(static_cast<unsigned char*>(file)), long{kSize / 4096});
  munmap(file, kSize);
  munmap(anon, kSize);
}

// The resident kB of the heap (the brk area).
long HeapKb() {
  std::ifstream smaps("/proc/self/smaps");
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && !std::isupper(line[0]))
      in = line.size() >= 6 && line.compare(line.size() - 6, 6, "[heap]") == 0;
    if (in && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

// Memory freed below a block still in use stays resident in the heap until
// it is handed back; the blocks in use keep their bytes.
TEST(StartupPagesTest, FreedHeapPagesGoBack) {
  constexpr size_t kBlock = 4000;  // well under the size malloc maps on its own
  std::vector<char*> blocks;
  for (size_t n = 0; n < kSize / kBlock; ++n) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    std::memset(blocks.back(), 7, kBlock);
  }
  char* kept = static_cast<char*>(std::malloc(kBlock));  // holds the heap's top up
  std::memset(kept, 9, kBlock);
  for (char* b : blocks) std::free(b);
  const long before = HeapKb();
  ReleaseStartupPages();
  EXPECT_LT(HeapKb(), before - 6000);
  EXPECT_EQ(kept[0], 9);
  EXPECT_EQ(kept[kBlock - 1], 9);
  std::free(kept);
}

}  // namespace
}  // namespace tavrel::base
