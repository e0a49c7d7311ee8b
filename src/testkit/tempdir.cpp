#include "testkit/tempdir.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"

namespace tavrel::testkit {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::string name = "tavrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name += std::string("-") + info->name();
  }
  path_ = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(path_);
  base::MakeOwnerOnlyDir(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tavrel::testkit
