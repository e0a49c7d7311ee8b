#include "platform/dataprotect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testkit/scoped_env.h"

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

// The sentinel e carries, by name, for readable failures.
std::string SentinelOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    if (e.Is(kErrNoMachineKey)) return "missing";
    if (e.Is(kErrForeignMachineKey)) return "foreign";
    if (e.Is(kErrUnprotect)) return "unprotect";
    return std::string("other: ") + e.what();
  }
  return "none";
}

TEST_F(DataProtectTest, RefusesKeysThatAreNotThisAccountsOwn) {
  DataProtector p(KeyPath());
  base::Bytes sealed = p.Protect(base::Bytes(4, 7));
  ASSERT_EQ(::chmod(KeyPath().c_str(), 0644), 0);
  EXPECT_EQ(SentinelOf([&] { p.Protect(base::Bytes(4, 7)); }), "foreign");
  EXPECT_EQ(SentinelOf([&] { p.Unprotect(sealed); }), "foreign");
  ASSERT_EQ(::chmod(KeyPath().c_str(), 0600), 0);
  if (::geteuid() == 0) {  // only root can give the file away
    ASSERT_EQ(::chown(KeyPath().c_str(), 65534, 65534), 0);
    EXPECT_EQ(SentinelOf([&] { p.Unprotect(sealed); }), "foreign");
    EXPECT_EQ(SentinelOf([&] { p.Protect(base::Bytes(4, 7)); }), "foreign");
  }
}

TEST_F(DataProtectTest, MissingKeyIsNamedAndNeverMadeByUnprotect) {
  DataProtector p(KeyPath());
  base::Bytes sealed = p.Protect(base::Bytes(4, 7));
  fs::remove(KeyPath());
  EXPECT_EQ(SentinelOf([&] { p.Unprotect(sealed); }), "missing");
  EXPECT_FALSE(fs::exists(KeyPath()));
  // Another key in its place opens nothing sealed under the first.
  p.Protect(base::Bytes(1, 0));
  EXPECT_EQ(SentinelOf([&] { p.Unprotect(sealed); }), "unprotect");
}

TEST_F(DataProtectTest, AdoptsTheKeyFromItsEarlierPlace) {
  const fs::path earlier = dir_ / "home-state" / "machine.key";
  base::Bytes sealed = DataProtector(earlier).Protect(base::Bytes(4, 7), "e");
  DataProtector adopting(KeyPath(), earlier);
  EXPECT_EQ(adopting.Unprotect(sealed, "e"), base::Bytes(4, 7));
  EXPECT_EQ(base::ReadFile(KeyPath()), base::ReadFile(earlier));
  EXPECT_EQ(fs::status(KeyPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // From now on the key is found in its own place alone.
  fs::remove(earlier);
  EXPECT_EQ(DataProtector(KeyPath()).Unprotect(sealed, "e"), base::Bytes(4, 7));
  // A key of others is never adopted.
  const fs::path fixed = dir_ / "second" / "machine.key";
  DataProtector(earlier).Protect(base::Bytes(1, 0));
  ASSERT_EQ(::chmod(earlier.c_str(), 0644), 0);
  EXPECT_EQ(SentinelOf([&] { DataProtector(fixed, earlier).Unprotect(sealed, "e"); }), "missing");
}

TEST_F(DataProtectTest, MachineKeyPathIsFixedPerDataDirectory) {
  testkit::ScopedEnv env;
  env.Set("XDG_STATE_HOME", (dir_ / "a").string());
  env.Set("HOME", (dir_ / "b").string());
  const fs::path want = "/var/lib/tavrel-machine-key/machine.key";
  EXPECT_EQ(MachineKeyPath("/var/lib/tavrel"), want);
  // Another launcher environment finds the same place.
  env.Set("XDG_STATE_HOME", std::nullopt);
  env.Set("HOME", "/nonexistent");
  EXPECT_EQ(MachineKeyPath("/var/lib/tavrel"), want);
  for (const char* same : {"/var/lib/tavrel/", "/var/lib/./tavrel", "/var/lib/x/../tavrel"}) {
    EXPECT_EQ(MachineKeyPath(same), want) << same;
  }
  EXPECT_EQ(MachineKeyPath("data"), fs::current_path() / "data-machine-key" / "machine.key");
  EXPECT_THROW(MachineKeyPath("/"), Error);
  EXPECT_EQ(DataProtector::ForDataDir("/var/lib/tavrel").key_path(), want);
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
  testkit::ScopedEnv env;
  env.Set("XDG_STATE_HOME", (dir_ / "xdg").string());
  EXPECT_EQ(DefaultMachineKeyPath(), dir_ / "xdg" / "tavrel" / "machine.key");
  env.Set("XDG_STATE_HOME", "relative/ignored");
  EXPECT_TRUE(DefaultMachineKeyPath().is_absolute());
}

}  // namespace
}  // namespace tavrel::platform
