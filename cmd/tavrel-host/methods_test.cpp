#include "methods.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "api_error.h"
#include "host.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::host {
namespace {

// With no hub behind the data directory, a call that got past its
// arguments fails "not_running": "invalid_request" shows nothing ran.
class MethodsTest : public ::testing::Test {
 protected:
  MethodsTest() {
    std::filesystem::create_directories(dir_ / "run");
    env_.Set("XDG_RUNTIME_DIR", (dir_ / "run").string());
  }
  std::string CodeOf(std::string_view name, std::string_view args) {
    try {
      CallMethod(host_, name, args);
    } catch (const ApiError& e) {
      return e.code();
    }
    return "ok";
  }
  testkit::TempDir dir_;
  testkit::ScopedEnv env_;
  Host host_{dir_ / "data", "", "", "en", dir_ / "support"};
};

TEST_F(MethodsTest, RefusesBadCallsBeforeRunningAnything) {
  const std::string mega = "[\"" + std::string(1024 * 1024, 'a') + "\"]";
  const struct {
    std::string name, args;
  } cases[] = {
      {"NoSuchMethod", "[]"},
      {"overview", "[]"},  // names are exact
      {"Overview", "[1]"},
      {"Overview", "{}"},
      {"Overview", ""},
      {"SetRecordingPaused", "[]"},
      {"SetRecordingPaused", "[\"true\"]"},
      {"SetRecordingPaused", "[1]"},
      {"SetRecordingPaused", "[true, true]"},
      {"SetGrantBlocked", "[\"g1\"]"},
      {"SetGrantBlocked", "[\"g1\", null]"},
      {"SetGrantBlocked", "[7, true]"},
      {"SetGrantBlocked", "[\"\", true]"},
      {"SetGrantBlocked", "[\"a/b\", true]"},
      {"SetGrantBlocked", "[\"a?b\", true]"},
      {"SetGrantBlocked", "[\"a#b\", false]"},
      {"RemoveOwnerDevice", "[\"../x\"]"},
      {"RemoveOwnerDevice", "[\"\"]"},
      {"SetStorage", "[[]]"},
      {"SetStorage", "[\"x\"]"},
      {"SetAudio", "[{}]"},
      {"SetAudio", "[{\"mode\": \"x\"}]"},
      {"Reset", "[{\"level\": \"video\", \"extra\": 1}]"},
      {"Reset", "[{\"level\": 3}]"},
      {"Reset", "[{\"level\": \"video\", \"keep_pinned\": \"yes\"}]"},
      {"MoveData", mega},
      {"ShowWindow", "[\"x\"] trailing"},
      {"OpenSoundSettings", "[\"display\"]"},
      {"OpenSystemSettings", "[\"printers\"]"},
      {"MoveToApplications", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf(c.name, c.args), "invalid_request") << c.name << " " << c.args.substr(0, 60);
  }
}

TEST_F(MethodsTest, WellFormedCallsReachTheHub) {
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"SetGrantBlocked", "[\"g1\", true]"},
           {"RemoveOwnerDevice", "[\"dev_1\"]"},
           {"SetAudio", "[{\"volume\": 40, \"mode\": \"x\"}]"},
           {"SetAudio", "[{\"output\": null}]"},
           {"Reset", "[{\"level\": \"video\", \"keep_pinned\": null}]"},
           {"Journal", "[]"},
       }) {
    EXPECT_EQ(CodeOf(name, args), "not_running") << name << " " << args;
  }
}

TEST_F(MethodsTest, MethodsWithoutAHubAnswerAsThePageExpects) {
  EXPECT_EQ(CallMethod(host_, "Overview", "[]"), (json::Json{{"running", false}}));
  EXPECT_EQ(CallMethod(host_, "RecordingPaused", "[]"), false);
  EXPECT_EQ(CallMethod(host_, "Language", "[]"), "en");
  EXPECT_EQ(CallMethod(host_, "StartAtLogin", "[]"), false);
  EXPECT_EQ(CallMethod(host_, "ShowWindow", "[\"setup\"]"), nullptr);
  EXPECT_EQ(CallMethod(host_, "AppLocation", "[]")["in_applications"], true);
  const json::Json info = CallMethod(host_, "Info", "[]");
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["service_control"], false);
  EXPECT_EQ(info["data_dir"], (dir_ / "data").string());
  EXPECT_EQ(CodeOf("RestartService", "[]"), "no_tavrel");
  EXPECT_EQ(CodeOf("SetStartAtLogin", "[true]"), "no_tavrel");
  EXPECT_EQ(CodeOf("MoveData", "[\"/tmp/x\"]"), "no_tavrel");
  EXPECT_EQ(CodeOf("ExportLogs", "[]"), "no_log");
}

TEST(MethodTableTest, HoldsEachNameOnce) {
  auto names = MethodNames();
  EXPECT_EQ(names.size(), 39u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
}  // namespace tavrel::host
