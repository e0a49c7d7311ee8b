// The setup wizard's methods against the fake console program: host.json,
// the language, the component listing, the download and its pause, and the
// wait for the hub on a fake clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "api_error.h"
#include "base/files.h"
#include "host.h"
#include "host_state.h"
#include "host_testing.h"
#include "testkit/netns.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::host {
namespace {

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    env_.Set("FAKE_TAVREL_LOG", (dir_ / "args.log").string());
    env_.Set("FAKE_TAVREL_LIST", (dir_ / "list.txt").string());
    env_.Set("XDG_RUNTIME_DIR", (dir_ / "run").string());
    env_.Set("TAVREL_FFMPEG", std::nullopt);
    host_.SetShell(&shell_);
  }
  std::vector<json::Json> Fetched() {
    std::lock_guard lock(shell_.mu);
    std::vector<json::Json> out;
    for (const auto& [name, payload] : shell_.events)
      if (name == "fetch") out.push_back(payload);
    return out;
  }
  std::filesystem::path Support() const { return dir_ / "support"; }

  testkit::TempDir dir_;
  testkit::ScopedEnv env_;
  RecordingShell shell_;
  Host host_{dir_ / "data", TAVREL_TESTDATA "/fake_tavrel.py", "", "en", dir_ / "support"};
};

TEST_F(SetupTest, HostStateFile) {
  EXPECT_FALSE(ReadHostState(Support()).setup_done);
  WriteHostState(Support(), {.setup_done = true, .lang = "vi"});
  EXPECT_EQ(base::ReadFile(Support() / "host.json").value(), "{\"setup_done\":true,\"lang\":\"vi\"}\n");
  EXPECT_EQ(ModeOf(Support()), 0700u);
  EXPECT_EQ(ModeOf(Support() / "host.json"), 0600u);
  for (const char* foreign : {"not json", "[true]", "{\"setup_done\":\"yes\",\"lang\":\"fr\"}"}) {
    base::WriteFileAtomic(Support() / "host.json", foreign);
    const HostState st = ReadHostState(Support());
    EXPECT_FALSE(st.setup_done) << foreign;
    EXPECT_EQ(st.lang, "") << foreign;
  }
}

TEST_F(SetupTest, SetupInfoLanguageAndFinish) {
  // Done before: no wizard, whatever the hub (none here) would say.
  WriteHostState(Support(), {.setup_done = true});
  json::Json info = host_.SetupInfo();
  EXPECT_EQ(info["needed"], false);
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["bundle"], false);
  host_.SetSetupFlags(true, false);
  EXPECT_EQ(host_.SetupInfo()["needed"], true);

  // No hub answers: the wizard runs and the file is left alone.
  std::filesystem::remove(Support() / "host.json");
  host_.SetSetupFlags(false, true);
  info = host_.SetupInfo();
  EXPECT_EQ(info["needed"], true);
  EXPECT_EQ(info["tour"], true);
  EXPECT_FALSE(std::filesystem::exists(Support() / "host.json"));
  // The page tour pictures the main window, forced setup or not.
  for (const bool force : {false, true}) {
    host_.SetSetupFlags(force, false, true);
    EXPECT_EQ(host_.SetupInfo()["needed"], false) << force;
  }
  EXPECT_FALSE(std::filesystem::exists(Support() / "host.json"));
  host_.SetSetupFlags(false, false);

  EXPECT_EQ(CodeOf([&] { host_.SetLanguage("fr"); }), "invalid_request: en or vi");
  EXPECT_TRUE(shell_.calls.empty());
  host_.SetLanguage("vi");
  EXPECT_EQ(host_.lang(), "vi");
  EXPECT_EQ(shell_.calls, std::vector<std::string>{"rebuild-tray"});
  EXPECT_EQ(base::ReadFile(Support() / "host.json").value(), "{\"setup_done\":false,\"lang\":\"vi\"}\n");
  host_.FinishSetup();
  EXPECT_EQ(base::ReadFile(Support() / "host.json").value(), "{\"setup_done\":true,\"lang\":\"vi\"}\n");
}

TEST_F(SetupTest, ComponentsFromTheListing) {
  const std::string long_line = "{\"asset\":\"big\",\"pad\":\"" + std::string(64 * 1024, 'x') + "\"}";
  base::WriteFileAtomic(
      dir_ / "list.txt",
      "{\"asset\":\"yolox_s\",\"state\":\"missing\",\"size\":123,\"license\":\"Apache-2.0\",\"x\":1}\n"
      "not json\n"
      "{\"asset\":\"extra\",\"state\":\"missing\",\"size\":5,\"optional\":true}\n"
      "{\"state\":\"missing\",\"size\":5}\n"
      "{\"asset\":\"odd\",\"size\":\"5\"}\n"
      "{\"asset\":\"onnxruntime\",\"state\":\"fetched\",\"size\":9,\"path\":\"/m/ort.so\"}\n" +
          long_line + "\n{\"asset\":\"after\",\"state\":\"missing\",\"size\":1}\n");
  // ffmpeg beside the console program wins over the search path.
  const auto console_dir = dir_ / "bin";
  std::filesystem::create_directories(console_dir);
  std::filesystem::copy_file(TAVREL_TESTDATA "/fake_tavrel.py", console_dir / "tavrel");
  base::WriteFileAtomic(console_dir / "ffmpeg", "#!/bin/sh\necho 'ffmpeg version n7.1-full_build Copyright'\n");
  chmod((console_dir / "tavrel").c_str(), 0755);
  chmod((console_dir / "ffmpeg").c_str(), 0755);
  Host host{dir_ / "data", (console_dir / "tavrel").string(), "", "en", Support()};
  EXPECT_EQ(host.Components(),
            json::Parse(R"([
    {"asset":"yolox_s","state":"missing","size":123,"license":"Apache-2.0"},
    {"asset":"onnxruntime","state":"fetched","size":9,"path":"/m/ort.so"},
    {"asset":"ffmpeg","state":"system","size":0,"path":")" +
                        (console_dir / "ffmpeg").string() + R"(","version":"7.1","bundled":true}])"));
  const std::string args = base::ReadFile(dir_ / "args.log").value();
  EXPECT_EQ(args, "[\"models\", \"list\", \"-json\", \"-models\", \"" + (dir_ / "data" / "models").string() + "\"]\n");

  env_.Set("FAKE_TAVREL_LIST_EXIT", "1");
  base::WriteFileAtomic(dir_ / "list.txt", "  models: the catalogue is broken\n");
  EXPECT_EQ(CodeOf([&] { host.Components(); }), "components_failed: models: the catalogue is broken");
  Host none{dir_ / "data", "", "", "en", Support()};
  EXPECT_EQ(CodeOf([&] { none.Components(); }), "no_tavrel: the tavrel command was not found");
  EXPECT_EQ(CodeOf([&] { none.FetchComponents({}); }), "no_tavrel: the tavrel command was not found");
}

TEST_F(SetupTest, FetchOutcomes) {
  struct Case {
    std::string mode, want;
    size_t events;
  };
  const Case cases[] = {
      {"fetch-ok", "ok", 3},
      {"fetch-hash", "bad_hash: yolox_s: SHA-256 mismatch: got 00, want ff", 2},
      {"fetch-offline", "offline: rtmpose_t: GET https://h/r.onnx: Couldn't resolve host name", 2},
      {"fetch-odd-end", "fetch_failed: exit status 1", 2},
      {"fetch-crash", "fetch_failed: exit status 3", 1},
      {"fetch-long", "fetch_failed: a line of the download's output is too long", 0},
  };
  for (const auto& c : cases) {
    env_.Set("FAKE_TAVREL_MODE", c.mode);
    shell_.events.clear();
    EXPECT_EQ(CodeOf([&] { host_.FetchComponents({"yolox_s"}); }), c.want) << c.mode;
    EXPECT_EQ(Fetched().size(), c.events) << c.mode;
    EXPECT_EQ(host_.lastFetchError(), c.want == "ok" ? "" : c.want) << c.mode;
  }
  env_.Set("FAKE_TAVREL_MODE", "fetch-ok");
  shell_.events.clear();
  host_.FetchComponents({"yolox_s"});
  // Every line, in order, as the console printed it.
  EXPECT_EQ(Fetched(), (std::vector<json::Json>{{{"asset", "yolox_s"}, {"done", 10}, {"total", 100}},
                                                {{"asset", "yolox_s"}, {"done", 100}, {"total", 100}},
                                                {{"finished", true}, {"error", ""}}}));
}

TEST_F(SetupTest, OneDownloadAtATimeAndPauseEndsIt) {
  env_.Set("FAKE_TAVREL_MODE", "fetch-hang");
  auto first = std::async(std::launch::async, [&] { return CodeOf([&] { host_.FetchComponents({}); }); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return !Fetched().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(CodeOf([&] { host_.FetchComponents({}); }), "busy: a download is running");
  host_.PauseComponents();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get(), "paused: the download was paused");
  EXPECT_EQ(host_.lastFetchError(), "paused: the download was paused");
  EXPECT_EQ(Zombies(), 0);
  // The lock was given back: the next download runs.
  env_.Set("FAKE_TAVREL_MODE", "fetch-ok");
  EXPECT_EQ(CodeOf([&] { host_.FetchComponents({}); }), "ok");
  host_.PauseComponents();  // nothing runs: nothing happens
}

TEST_F(SetupTest, ChecksOfThisMachineNeverFail) {
  env_.Set("PATH", "");  // no system program answers
  Host none{dir_ / "data", "", "", "en", Support()};
  const json::Json system = none.SystemCheck();
  ASSERT_EQ(system.size(), 5u);
  EXPECT_EQ(system[0]["id"], "os");
  EXPECT_EQ(system[3]["id"], "disk");
  EXPECT_GT(system[2]["number"].get<int64_t>(), 0);  // /proc/meminfo is read
  EXPECT_GT(system[3]["number"].get<int64_t>(), 0);  // the data directory's parent is measured
  const json::Json perms = none.Permissions();
  ASSERT_EQ(perms.size(), 4u);
  EXPECT_EQ(perms[0]["state"], "fail");
  EXPECT_EQ(perms[1]["state"], "pending");
}

TEST_F(SetupTest, StartServiceGivesUpOnTheClock) {
  base::FakeClock clock;
  host_.SetClock(&clock);
  env_.Set("FAKE_TAVREL_MODE", "installed-stopped");
  auto started = std::async(std::launch::async, [&] { return CodeOf([&] { host_.StartService(); }); });
  EXPECT_EQ(clock.WaitForSleepCall(1), std::chrono::milliseconds(500));
  clock.Advance(std::chrono::seconds(301));
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(started.get(),
            "not_healthy: the worker did not answer in time; see " + (dir_ / "data" / "logs" / "tavrel.log").string());
  // Installed and stopped: restarted, not installed again.
  EXPECT_NE(base::ReadFile(dir_ / "args.log").value().find("[\"service\", \"restart\""), std::string::npos);
}

}  // namespace
}  // namespace tavrel::host
