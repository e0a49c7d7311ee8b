#include "testkit/mountns.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"

namespace tavrel::testkit {

void EnterPrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0) throw Error(std::string("unshare mounts: ") + std::strerror(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw Error(std::string("private mounts: ") + std::strerror(errno));
  }
}

void MountTmpfs(const std::filesystem::path& dir, int64_t size) {
  std::filesystem::create_directories(dir);
  const std::string options = "size=" + std::to_string(size) + ",mode=0755";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    throw Error("mount tmpfs on " + dir.string() + ": " + std::strerror(errno));
  }
}

}  // namespace tavrel::testkit
