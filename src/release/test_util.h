// Small helpers shared by the release tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "release/errors.h"

namespace tavrel::release::testing {

// Runs f and expects an UpdateError with the given code.
template <typename F>
void ExpectCode(const std::string& code, F&& f, const std::string& what = "") {
  try {
    f();
    ADD_FAILURE() << what << ": no error, want " << code;
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), code) << what << ": " << e.what();
  }
}

// A scratch directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tavrel-release-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrel::release::testing
