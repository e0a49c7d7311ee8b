#include "testkit/account.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/scoped_env.h"

namespace tavrel::testkit {
namespace {

TEST(AccountTest, RunsThroughSetprivWithTheAccountsIdsAndNoGroups) {
  EXPECT_EQ((Account{.uid = 65533, .gid = 65534}.Argv({"curl", "-s", "/tmp/x.sock"})),
            (std::vector<std::string>{"setpriv", "--reuid=65533", "--regid=65534", "--clear-groups", "--reset-env",
                                      "curl", "-s", "/tmp/x.sock"}));
}

TEST(AccountTest, RefusesEveryArgumentThatPointsIntoTheTree) {
  const std::string checkout = TAVREL_CHECKOUT_DIR;
  const std::string build = TAVREL_BUILD_DIR;
  for (const std::string& arg : {checkout, checkout + "/src/testkit/scene.py", "--script=" + checkout + "/x.py",
                                 "UNIX-LISTEN:" + build + "/a.sock,fork", build + "/cmd/tavrel/tavrel"}) {
    EXPECT_FALSE(InsideTree(arg).empty()) << arg;
    EXPECT_THROW(Account{}.Argv({"/usr/bin/python3", arg}), std::invalid_argument) << arg;
  }
  for (const std::string& arg : {std::string("/tmp/tavrel-test-1/fake_hub.py"), checkout + "-other/x.py", std::string("-s")}) {
    EXPECT_EQ(InsideTree(arg), "") << arg;
  }
}

TEST(AccountTest, SharedCopiesAreReadableByAnotherAccount) {
  if (!HaveRoot()) GTEST_SKIP() << "needs root to act as another account";
  TempDir closed;  // owner-only, as a home folder that holds a clone
  std::ofstream(closed / "script.sh") << "echo reached\n";
  std::filesystem::permissions(closed / "script.sh", std::filesystem::perms(0755));
  EXPECT_NE(testkit::Run(Account{}.Argv({"sh", (closed / "script.sh").string()})).exit_code, 0);

  SharedDir shared;
  const auto copy = shared.Copy(closed / "script.sh");
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const Result r = testkit::Run(Account{}.Argv({copy.string()}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "reached\n");
}

TEST(AccountTest, TheTestsEnvironmentStaysBehind) {
  if (!HaveRoot()) GTEST_SKIP() << "needs root to act as another account";
  ScopedEnv env;
  env.Set("PAM_WRAPPER_SERVICE_DIR", TAVREL_CHECKOUT_DIR "/cmd/tavrel-host/testdata/pam");
  const Result r = testkit::Run(Account{}.Argv({"sh", "-c", "echo ${PAM_WRAPPER_SERVICE_DIR:-unset} $HOME"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "unset /nonexistent\n");
}

}  // namespace
}  // namespace tavrel::testkit
