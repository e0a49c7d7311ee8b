// Programs run as another account, for tests of what a stranger or the
// admin account may reach. Such an account may be unable to enter the
// checkout or the build folder (a clone can sit in a folder only its owner
// enters, as Debian's home folders are), so what it runs or reads is copied
// into a SharedDir first, and Argv refuses any argument that points into
// either folder: a test that forgets the copy fails on every machine, not
// only on the one where the clone is closed. The test's own environment is
// not passed on either: it may point into the checkout too (LD_PRELOAD with
// PAM_WRAPPER_SERVICE_DIR, for one).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/tempdir.h"

namespace tavrel::testkit {

inline constexpr uid_t kNobodyUid = 65534;

struct Account {
  uid_t uid = kNobodyUid;
  gid_t gid = kNobodyUid;

  // argv run as this account (its group, no supplementary groups) through
  // setpriv, in a fresh environment (HOME, USER, SHELL and PATH of the
  // account, TERM). Throws std::invalid_argument when an argument names a
  // place inside the checkout or the build folder.
  std::vector<std::string> Argv(const std::vector<std::string>& argv) const;
};

// The place inside the checkout or the build folder that arg names, or ""
// when it names none.
std::string InsideTree(const std::string& arg);

// A temporary folder every account can enter and read, removed with what it
// holds.
class SharedDir {
 public:
  SharedDir();

  // A copy of file here, readable by every account, its execute bits kept.
  std::filesystem::path Copy(const std::filesystem::path& file) const;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace tavrel::testkit
