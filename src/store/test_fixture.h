// A fresh data directory and machine-key home per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"

namespace tavrel::store::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("tavrel-store-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // Machine keys of tests never land in the user's state directory.
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path DataDir() const { return root_ / "data"; }
  std::filesystem::path root_;
};

class StoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = Store::Open(DataDir());
  }
  void TearDown() override {
    store_.reset();
    TempDirTest::TearDown();
  }
  // Runs one statement on the store's connection (fixtures and checks).
  template <class... A>
  int64_t Exec(std::string_view sql, const A&... args) {
    return store_->Run([&](Db& db) { return db.Run(sql, args...); });
  }
  template <class... A>
  int64_t Int(std::string_view sql, const A&... args) {
    return store_->Run([&](Db& db) { return db.QueryInt(sql, args...).value_or(-1); });
  }
  template <class... A>
  std::string Text(std::string_view sql, const A&... args) {
    return store_->Run([&](Db& db) { return db.QueryText(sql, args...).value_or("<null>"); });
  }

  std::unique_ptr<Store> store_;
};

}  // namespace tavrel::store::testing
