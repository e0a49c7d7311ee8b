#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "platform/dataprotect.h"
#include "store/secure.h"
#include "store/test_fixture.h"
#include "testkit/account.h"
#include "testkit/process.h"

namespace tavrel::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

std::string KeyError(Store& s) {
  try {
    s.ProvidersKey();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(StoreTest, KeyIsMadeSealedOwnerOnlyAndKept) {
  base::Bytes key = store_->GalleryKey();
  EXPECT_EQ(key.size(), 32u);
  fs::path path = DataDir() / "gallery.key";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = *base::ReadFile(path);
  EXPECT_TRUE(text.starts_with("dpapi:")) << text;
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(store_->GalleryKey(), key);
  store_.reset();
  store_ = Store::Open(DataDir());
  EXPECT_EQ(store_->GalleryKey(), key);
  EXPECT_EQ(*base::ReadFile(path), text);
  EXPECT_NE(store_->ProvidersKey(), key);
}

TEST_F(StoreTest, PlainKeyIsAcceptedAndResealed) {
  base::Bytes key(32, 0x5a);
  base::WriteFileAtomic(DataDir() / "providers.key", base::HexEncode(key) + "\n");
  EXPECT_EQ(store_->ProvidersKey(), key);
  EXPECT_TRUE(base::ReadFile(DataDir() / "providers.key")->starts_with("dpapi:"));
  EXPECT_EQ(store_->ProvidersKey(), key);
}

TEST_F(StoreTest, DamagedKeyFilesAreReportedAndKept) {
  const std::string damaged = "store: providers key file is damaged";
  struct Case {
    std::string content;
    std::string want;
  };
  std::vector<Case> cases = {
      {std::string(62, 'a') + "\n", damaged},
      {"", damaged},
      {"dpapi:!!notbase64\n", damaged},
      {"dpapi:" + base::Base64Encode(base::Bytes(40, 1)) + "\n",
       "store: providers key file was protected on another machine or account"},
  };
  for (const auto& c : cases) {
    base::WriteFileAtomic(DataDir() / "providers.key", c.content);
    EXPECT_EQ(KeyError(*store_), c.want) << c.content;
    EXPECT_EQ(*base::ReadFile(DataDir() / "providers.key"), c.content);
  }
}

TEST_F(StoreTest, KeySealedUnderAnotherMachineKeyIsRefused) {
  store_->ProvidersKey();
  const fs::path machine_key = platform::MachineKeyPath(DataDir());
  ASSERT_TRUE(fs::exists(machine_key));
  fs::remove(machine_key);
  ::setenv("XDG_STATE_HOME", (root_ / "other-machine").c_str(), 1);  // nothing there to adopt either
  EXPECT_EQ(KeyError(*store_), "store: providers key file was protected on another machine or account");
}

// Started once from a login shell, then as a service with another
// environment: the data directory's machine key opens the key files.
TEST_F(StoreTest, KeyFilesOpenWhateverTheLaunchersEnvironment) {
  const base::Bytes key = store_->GalleryKey();
  ::setenv("XDG_STATE_HOME", (root_ / "service-state").c_str(), 1);
  EXPECT_EQ(store_->GalleryKey(), key);
}

// Earlier versions sealed key files under the account's key of the
// launcher's environment: such a file opens, and is sealed again under the
// data directory's key so that it opens from any environment after.
TEST_F(StoreTest, KeySealedByAnEarlierVersionOpensAndIsResealed) {
  store_->ProvidersKey();  // the data directory has its machine key
  ::setenv("XDG_STATE_HOME", (root_ / "console-state").c_str(), 1);
  const base::Bytes key(32, 0x42);
  base::WriteFileAtomic(DataDir() / "gallery.key",
                        "dpapi:" + base::Base64Encode(platform::Protect(key, "tavrelon-key-files")) + "\n");
  const std::string earlier = *base::ReadFile(DataDir() / "gallery.key");
  EXPECT_EQ(store_->GalleryKey(), key);
  EXPECT_NE(*base::ReadFile(DataDir() / "gallery.key"), earlier);
  ::setenv("XDG_STATE_HOME", (root_ / "service-state").c_str(), 1);
  EXPECT_EQ(store_->GalleryKey(), key);
}

TEST_F(StoreTest, KeyStaysPlainWhenSealingIsImpossible) {
  // The machine key's folder is a file, and the account has no state
  // folder either: no machine key can be made.
  base::WriteFileAtomic(platform::MachineKeyPath(DataDir()).parent_path(), "x");
  base::WriteFileAtomic(root_ / "blocked", "x");
  ::setenv("XDG_STATE_HOME", (root_ / "blocked").c_str(), 1);
  base::Bytes key = store_->GalleryKey();
  std::string text = *base::ReadFile(DataDir() / "gallery.key");
  EXPECT_EQ(text, base::HexEncode(key) + "\n");
  EXPECT_EQ(store_->GalleryKey(), key);
}

TEST_F(StoreTest, ConcurrentCreatorsShareOneKey) {
  base::WriteFileAtomic(DataDir() / "gallery.key.tmp", "left over from a crash");
  std::vector<base::Bytes> keys(8);
  std::vector<std::thread> threads;
  // Separate handles, as separate subsystems of one process hold.
  std::vector<std::unique_ptr<Store>> stores;
  for (size_t i = 0; i < keys.size(); ++i) stores.push_back(Store::Open(DataDir()));
  for (size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] { keys[i] = stores[i]->GalleryKey(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<base::Bytes>(keys.begin(), keys.end()).size(), 1u);
  EXPECT_EQ(store_->GalleryKey(), keys[0]);
}

TEST_F(StoreTest, AdminSidTrustsOnlyAWellFormedOtherUid) {
  struct Case {
    std::string content;
    std::string want;
  };
  std::string self = std::to_string(::geteuid());
  std::vector<Case> cases = {
      {"4242\n", "4242"}, {"  1000  ", "1000"}, {self + "\n", ""}, {"10 00\n", ""},
      {"-1\n", ""},       {"abc\n", ""},        {"", ""},          {"99999999999999999999\n", ""},
  };
  EXPECT_EQ(AdminSID(DataDir()), "");
  for (const auto& c : cases) {
    WriteSecret(DataDir() / "admin.sid", c.content);
    EXPECT_EQ(AdminSID(DataDir()), c.want) << c.content;
  }
  if (::geteuid() == 0) {
    WriteSecret(DataDir() / "admin.sid", "4242\n");
    ASSERT_EQ(::chown((DataDir() / "admin.sid").c_str(), 4343, 4343), 0);
    EXPECT_EQ(AdminSID(DataDir()), "");  // planted by another user
  }
}

TEST_F(StoreTest, SecureDirMakesMissingParentsOwnerOnly) {
  mode_t saved = ::umask(022);
  SecureDir(root_ / "a" / "b" / "c");
  ::umask(saved);
  for (const fs::path& p : {root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

// Runs a shell command as another account (uid and gid `uid`, no groups).
testkit::Result RunAs(uid_t uid, const std::string& command) {
  return testkit::Run(testkit::Account{.uid = uid, .gid = uid}.Argv({"sh", "-c", command}));
}

// The account of admin.sid (the console under sudo -u, the desktop host)
// reaches the data directory as the hub's own account does; nobody else
// does, and the entry goes when admin.sid goes.
TEST_F(StoreTest, AdminAccountSharesTheDataDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  constexpr uid_t kAdmin = 54321, kStranger = 54322;
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);  // the way in, as a home directory gives it
  fs::path dir = root_ / "shared";
  SecureDir(dir);
  WriteSecret(dir / "admin.sid", std::to_string(kAdmin) + "\n");
  SecureDir(dir);
  WriteSecret(dir / "k", "secret");
  SecureFile(dir / "db", true);

  std::string reach = "cat " + (dir / "k").string() + " >/dev/null && echo x >> " + (dir / "db").string() + " && ls " +
                      dir.string() + " >/dev/null";
  testkit::Result admin = RunAs(kAdmin, reach);
  EXPECT_EQ(admin.exit_code, 0) << admin.err;
  EXPECT_NE(RunAs(kStranger, reach).exit_code, 0);

  fs::remove(dir / "admin.sid");
  SecureDir(dir);
  SecureFile(dir / "k", false);
  SecureFile(dir / "db", false);
  EXPECT_NE(RunAs(kAdmin, "cat " + (dir / "k").string()).exit_code, 0);
  for (const auto& [path, mode] : {std::pair{dir, 0700u}, {dir / "k", 0600u}, {dir / "db", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
    EXPECT_EQ(acl_extended_file(path.c_str()), 0) << path;
  }
}

TEST_F(StoreTest, SecureDirNarrowsExistingEntries) {
  fs::path dir = root_ / "wide";
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  SecureDir(dir);
  SecureDir(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  SecureFile(dir / "missing", false);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  base::WriteFileAtomic(dir / "f", "x");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0644), 0);
  SecureFile(dir / "f", false);
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tavrel::store
