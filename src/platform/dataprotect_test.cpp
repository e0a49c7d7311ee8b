#include "platform/dataprotect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.h"

namespace tavrel::platform {
namespace {

namespace fs = std::filesystem;

class DataProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavrel-dp-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path KeyPath() const { return dir_ / "state" / "tavrel" / "machine.key"; }
  fs::path dir_;
};

TEST_F(DataProtectTest, RoundTripsAndMakesOwnerOnlyKey) {
  DataProtector p(KeyPath());
  base::Bytes secret(32, 0xab);
  base::Bytes sealed = p.Protect(secret, "entropy");
  EXPECT_EQ(sealed.size(), 1 + 12 + 32 + 16u);
  EXPECT_EQ(p.Unprotect(sealed, "entropy"), secret);
  EXPECT_EQ(DataProtector(KeyPath()).Unprotect(sealed, "entropy"), secret);

  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(KeyPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Each seal takes a fresh nonce.
  EXPECT_NE(p.Protect(secret, "entropy"), sealed);
  EXPECT_TRUE(p.Unprotect(p.Protect({}, ""), "").empty());
}

TEST_F(DataProtectTest, RefusesWhatItCannotOpen) {
  DataProtector p(KeyPath());
  base::Bytes sealed = p.Protect(base::Bytes(32, 1), "entropy");
  base::Bytes flipped = sealed;
  flipped.back() ^= 1;
  base::Bytes wrong_version = sealed;
  wrong_version[0] = 2;
  struct Case {
    const char* name;
    base::Bytes bytes;
    std::string entropy;
  };
  std::vector<Case> cases = {
      {"other entropy", sealed, "other"},
      {"flipped tag", flipped, "entropy"},
      {"wrong version", wrong_version, "entropy"},
      {"truncated", base::Bytes(sealed.begin(), sealed.begin() + 20), "entropy"},
      {"empty", {}, "entropy"},
  };
  for (const auto& c : cases) {
    try {
      p.Unprotect(c.bytes, c.entropy);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrUnprotect)) << c.name << ": " << e.what();
    }
  }
  // Another machine key cannot open it.
  DataProtector other(dir_ / "other" / "machine.key");
  other.Protect(base::Bytes(1, 0));
  try {
    other.Unprotect(sealed, "entropy");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrUnprotect));
  }
}

TEST_F(DataProtectTest, RefusesKeyOthersCanRead) {
  DataProtector p(KeyPath());
  base::Bytes sealed = p.Protect(base::Bytes(4, 7));
  ASSERT_EQ(::chmod(KeyPath().c_str(), 0644), 0);
  EXPECT_THROW(p.Protect(base::Bytes(4, 7)), Error);
  EXPECT_THROW(p.Unprotect(sealed), Error);
}

TEST_F(DataProtectTest, DamagedKeyFileIsAnError) {
  base::MakeOwnerOnlyDir(KeyPath().parent_path());
  base::WriteFileAtomic(KeyPath(), "not hex\n");
  EXPECT_THROW(DataProtector(KeyPath()).Protect(base::Bytes(4, 7)), Error);
}

TEST_F(DataProtectTest, ConcurrentFirstUseMakesOneKey) {
  std::vector<base::Bytes> sealed(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] { sealed[i] = DataProtector(KeyPath()).Protect(base::Bytes(8, uint8_t(i))); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < sealed.size(); ++i) {
    EXPECT_EQ(DataProtector(KeyPath()).Unprotect(sealed[i]), base::Bytes(8, uint8_t(i)));
  }
}

TEST_F(DataProtectTest, DefaultPathFollowsStateHome) {
  const char* old = std::getenv("XDG_STATE_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_STATE_HOME", (dir_ / "xdg").c_str(), 1);
  EXPECT_EQ(DefaultMachineKeyPath(), dir_ / "xdg" / "tavrel" / "machine.key");
  ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
  EXPECT_TRUE(DefaultMachineKeyPath().is_absolute());
  if (old) {
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

}  // namespace
}  // namespace tavrel::platform
