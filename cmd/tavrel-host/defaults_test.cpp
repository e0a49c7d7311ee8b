#include "defaults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "host.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::host {
namespace {

TEST(SystemLanguageTest, FirstNonEmptyVariableDecides) {
  const struct {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "vi_VN.UTF-8", "vi"},
      {std::nullopt, std::nullopt, std::nullopt, "en"},
      {"", "", "VI", "vi"},
      {"fr_FR.UTF-8", std::nullopt, "vi_VN.UTF-8", "en"},
      {std::nullopt, "vi_VN", "en_US.UTF-8", "vi"},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env;
    env.Set("LC_ALL", c.lc_all);
    env.Set("LC_MESSAGES", c.lc_messages);
    env.Set("LANG", c.lang);
    EXPECT_EQ(SystemLanguage(), c.want) << c.lang.value_or("-");
  }
}

class NewHostTest : public ::testing::Test {
 protected:
  NewHostTest() {
    env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.Set("LC_ALL", std::nullopt);
    env_.Set("LC_MESSAGES", std::nullopt);
    env_.Set("LANG", std::nullopt);
  }
  testkit::TempDir dir_;
  testkit::ScopedEnv env_;
};

TEST_F(NewHostTest, LanguageComesFromFlagThenSettingsThenSystem) {
  env_.Set("LANG", "vi_VN.UTF-8");
  EXPECT_EQ(NewHost({.lang = "fr"})->lang(), "vi");
  EXPECT_EQ(NewHost({.lang = "en"})->lang(), "en");
  std::ofstream(dir_ / "config" / "Tavrelon" / "host.json") << R"({"setup_done":true,"lang":"en"})";
  EXPECT_EQ(NewHost({.lang = "fr"})->lang(), "en");
  env_.Set("LANG", std::nullopt);
  std::ofstream(dir_ / "config" / "Tavrelon" / "host.json") << R"({"lang":"de"})";
  EXPECT_EQ(NewHost({})->lang(), "en");
}

TEST_F(NewHostTest, SettingsFolderIsOwnerOnly) {
  auto host = NewHost({});
  EXPECT_EQ(host->support(), dir_ / "config" / "Tavrelon");
  const auto perms = std::filesystem::status(host->support()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(NewHostTest, RelativeDataFlagIsMadeAbsolute) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto host = NewHost({.data = "hub/../hubdata"});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(host->dataDir(), dir_ / "hubdata");
}

TEST_F(NewHostTest, DataDirectoryDefaults) {
  EXPECT_EQ(DefaultDataDir("", dir_ / "absent"), dir_ / "config" / "tavrel");
  std::filesystem::create_directories(dir_ / "system");
  EXPECT_EQ(DefaultDataDir("", dir_ / "system"), dir_ / "system");
  EXPECT_EQ(DefaultDataDir("/srv/hub", dir_ / "system"), "/srv/hub");
}

TEST_F(NewHostTest, ConsoleFromFlagElseSearchPath) {
  EXPECT_EQ(FindConsole("/opt/x/tavrel"), "/opt/x/tavrel");
  std::filesystem::create_directories(dir_ / "bin");
  std::ofstream(dir_ / "bin" / "tavrel") << "#!/bin/sh\n";
  std::filesystem::permissions(dir_ / "bin" / "tavrel", std::filesystem::perms::owner_all);
  env_.Set("PATH", "relative/bin:" + (dir_ / "bin").string());
  EXPECT_EQ(FindConsole(""), (dir_ / "bin" / "tavrel").string());
  env_.Set("PATH", "bin");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const std::string found = FindConsole("");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(found, "");  // relative entries are not searched
}

}  // namespace
}  // namespace tavrel::host
