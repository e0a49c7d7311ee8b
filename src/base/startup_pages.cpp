#include "base/startup_pages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrel::base {

void ReleaseStartupPages() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // start-end perms offset dev inode [path]
    std::istringstream in(line);
    std::string range, perms, offset, dev, path;
    uint64_t inode = 0;
    in >> range >> perms >> offset >> dev >> inode >> path;
    if (inode == 0 || perms.size() < 2 || perms[1] == 'w' || path.empty() || path[0] != '/') continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    const uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // A kernel without MADV_PAGEOUT (before 5.4) refuses: the pages stay.
    madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
  // The heap keeps the pages that start-up's work freed (model files read
  // and parsed, migrations, warm-up runs) until told.
  malloc_trim(0);
}

}  // namespace tavrel::base
