// The methods that run the console program, against a fake of it that
// records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "api_error.h"
#include "base/files.h"
#include "host.h"
#include "host_testing.h"
#include "testkit/netns.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::host {
namespace {

class ConsoleMethodsTest : public ::testing::Test {
 protected:
  ConsoleMethodsTest() {
    env_.Set("FAKE_TAVREL_LOG", (dir_ / "args.log").string());
    host_.SetShell(&shell_);
  }
  void Mode(const std::string& m) { env_.Set("FAKE_TAVREL_MODE", m); }
  // The argument lists the fake saw, in order.
  std::vector<json::Json> Seen() const {
    std::vector<json::Json> out;
    std::ifstream in(dir_ / "args.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::Parse(line));
    return out;
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv env_;
  RecordingShell shell_;
  Host host_{dir_ / "data", TAVREL_TESTDATA "/fake_tavrel.py", "hubsvc", "en", dir_ / "support"};
};

TEST_F(ConsoleMethodsTest, MoveDataFollowsTheConsolesAnswer) {
  Mode("moved-elsewhere");
  const json::Json r = host_.MoveData((dir_ / "new").string());
  EXPECT_EQ(r["to"], (dir_ / "new" / "Tavrelon").string());
  EXPECT_EQ(host_.dataDir(), dir_ / "new" / "Tavrelon");
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0], (json::Json{"data", "move", "-data", (dir_ / "data").string(), "-to", (dir_ / "new").string()}));
}

TEST_F(ConsoleMethodsTest, MoveDataFailuresKeepTheDirectory) {
  Mode("fail");
  EXPECT_EQ(CodeOf([&] { host_.MoveData("/x"); }), "move_failed: another worker runs on this data directory");
  Mode("garbage");
  EXPECT_EQ(CodeOf([&] { host_.MoveData("/x"); }), "move_failed: unexpected answer: moving...\nnot json at all");
  EXPECT_EQ(host_.dataDir(), dir_ / "data");
}

TEST_F(ConsoleMethodsTest, ServiceVerbs) {
  Mode("installed-stopped");
  EXPECT_TRUE(host_.StartAtLogin());
  Mode("not-installed");
  EXPECT_FALSE(host_.StartAtLogin());
  Mode("fail");
  EXPECT_FALSE(host_.StartAtLogin());
  EXPECT_EQ(CodeOf([&] { host_.SetStartAtLogin(true); }),
            "service_failed: the service manager needs an administrator: access denied");
  Mode("ok");
  EXPECT_EQ(CodeOf([&] { host_.SetStartAtLogin(false); }), "ok");
  EXPECT_EQ(CodeOf([&] { host_.RestartService(); }), "ok");
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 6u);
  const std::string data = (dir_ / "data").string();
  EXPECT_EQ(seen[0], (json::Json{"service", "status", "-data", data, "-name", "hubsvc"}));
  // Start at login installs with the background fix's serve flags.
  EXPECT_EQ(seen[3], (json::Json{"service", "install", "-data", data, "-name", "hubsvc", "--", "-models",
                                 data + "/models", "-keep-awake"}));
  EXPECT_EQ(seen[4], (json::Json{"service", "uninstall", "-data", data, "-name", "hubsvc"}));
  EXPECT_EQ(seen[5], (json::Json{"service", "restart", "-data", data, "-name", "hubsvc"}));
}

TEST_F(ConsoleMethodsTest, ExportLogsWritesARedactedOwnerOnlyCopy) {
  std::filesystem::create_directories(dir_ / "data" / "logs");
  std::ofstream(dir_ / "data" / "logs" / "tavrel.log") << "started\nsetup code: 123-456\nxiaomi token=abc\nend";
  shell_.save_path = (dir_ / "out.txt").string();
  EXPECT_EQ(host_.ExportLogs(), shell_.save_path);
  EXPECT_EQ(*base::ReadFile(dir_ / "out.txt"), "started\n[line removed]\n[line removed]\nend");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(shell_.proposed_names.size(), 1u);
  EXPECT_TRUE(std::regex_match(shell_.proposed_names[0], std::regex(R"(tavrel-log-\d{4}-\d{2}-\d{2}\.txt)")));
  shell_.save_path.clear();
  EXPECT_EQ(host_.ExportLogs(), "");  // cancelled
}

TEST_F(ConsoleMethodsTest, DataLocationProposal) {
  std::filesystem::create_directories(dir_ / "empty");
  std::filesystem::create_directories(dir_ / "full");
  std::ofstream(dir_ / "full" / "f") << "x";
  shell_.folder = (dir_ / "empty").string();
  EXPECT_EQ(host_.ChooseDataLocation(), (dir_ / "empty").string());
  shell_.folder = (dir_ / "full").string();
  EXPECT_EQ(host_.ChooseDataLocation(), (dir_ / "full" / "Tavrelon").string());
  shell_.folder.clear();
  EXPECT_EQ(host_.ChooseDataLocation(), "");
}

TEST_F(ConsoleMethodsTest, OpenedProgramsAreReaped) {
  std::filesystem::create_directories(dir_ / "bin");
  std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\necho \"$1\" > " << (dir_ / "opened").string() << "\n";
  std::filesystem::permissions(dir_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  env_.Set("PATH", (dir_ / "bin").string());
  std::filesystem::create_directories(dir_ / "data" / "Recordings");
  host_.OpenFolder("recordings");
  ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(dir_ / "opened"); }, std::chrono::seconds(10)));
  EXPECT_EQ(*base::ReadFile(dir_ / "opened"), (dir_ / "data" / "Recordings").string() + "\n");
  // The service step's button: the folder of the hub's log.
  std::filesystem::remove(dir_ / "opened");
  std::filesystem::create_directories(dir_ / "data" / "logs");
  host_.OpenFolder("logs");
  ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(dir_ / "opened"); }, std::chrono::seconds(10)));
  EXPECT_EQ(*base::ReadFile(dir_ / "opened"), (dir_ / "data" / "logs").string() + "\n");
  EXPECT_TRUE(testkit::WaitUntil([] { return Zombies() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(CodeOf([&] { host_.OpenSoundSettings("sound"); }),
            "no_settings: no sound settings app found on this system");
  EXPECT_EQ(CodeOf([&] { host_.OpenSystemSettings("storage"); }),
            "action_failed: no storage settings app found on this system");
}

}  // namespace
}  // namespace tavrel::host
