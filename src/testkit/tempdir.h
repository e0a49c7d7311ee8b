// A fresh, owner-only temporary folder for one test, removed afterwards.
#pragma once

#include <filesystem>

namespace tavrel::testkit {

class TempDir {
 public:
  // A folder under the system's temporary directory, named after the
  // running test and this process so parallel tests never share one.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrel::testkit
