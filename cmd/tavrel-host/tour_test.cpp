// The tours on a recording shell and a clock that never waits: the events
// they send the page, the pictures they ask for, the report and the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "host.h"
#include "host_testing.h"
#include "testkit/log_capture.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::host {
namespace {

namespace fs = std::filesystem;

// Time moves by exactly what is waited for, at once.
class InstantClock : public base::Clock {
 public:
  int64_t NowMs() const override { return now_; }
  bool SleepFor(base::Millis d, std::stop_token) override {
    now_ += d.count();
    return true;
  }

 private:
  std::atomic<int64_t> now_{1'700'000'000'000};
};

class TourTest : public ::testing::Test {
 protected:
  TourTest() {
    env_.Set("XDG_RUNTIME_DIR", (dir_ / "run").string());
    env_.Set("FAKE_TAVREL_LIST", (dir_ / "list.txt").string());
    env_.Set("TAVREL_FFMPEG", std::nullopt);
    base::WriteFileAtomic(dir_ / "list.txt",
                          R"({"asset":"yolox_s","state":"missing","size":1000,"license":"Apache-2.0"})"
                          "\n");
    host_.SetShell(&shell_);
    host_.SetClock(&clock_);
  }
  std::vector<std::pair<std::string, json::Json>> Events() {
    std::lock_guard lock(shell_.mu);
    return shell_.events;
  }
  bool Quit() {
    std::lock_guard lock(shell_.mu);
    return std::find(shell_.calls.begin(), shell_.calls.end(), "quit") != shell_.calls.end();
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv env_;
  RecordingShell shell_;
  InstantClock clock_;
  Host host_{dir_ / "data", TAVREL_TESTDATA "/fake_tavrel.py", "", "en", dir_ / "support"};
};

TEST_F(TourTest, PageTourShowsEveryPageAndSheetThenQuits) {
  const fs::path shots = dir_ / "shots" / "deep";
  host_.Tour(shots);
  std::vector<std::pair<std::string, json::Json>> want;
  std::vector<std::string> pictures;
  for (const char* page : {"setup", "status", "account", "storage", "sound", "owner", "reset", "logs"}) {
    want.emplace_back("page", page);
    pictures.push_back(std::string(page) + "-en.png");
  }
  want.emplace_back("page", "reset");
  for (const char* level : {"owner", "accounts", "video", "recognition", "factory"}) {
    want.emplace_back("sheet", level);
    want.emplace_back("sheet", "");
    pictures.push_back(std::string("sheet-") + level + "-en.png");
  }
  EXPECT_EQ(Events(), want);
  EXPECT_EQ(shell_.snapshots, pictures);
  EXPECT_EQ(ModeOf(shots), 0700u);
  EXPECT_TRUE(Quit());
}

TEST_F(TourTest, APictureThatFailsLeavesNoStaleFileAndIsLogged) {
  const fs::path shots = dir_ / "shots";
  fs::create_directories(shots);
  base::WriteFileAtomic(shots / "status-vi.png", "from an earlier run");
  host_.SetLanguage("vi");
  shell_.fail_snapshots = true;
  testkit::LogCapture log;
  host_.Tour(shots);
  EXPECT_FALSE(fs::exists(shots / "status-vi.png"));
  EXPECT_EQ(log.With({"snapshot failed: status"}).size(), 1u);
  EXPECT_EQ(log.With({"snapshot failed: sheet-factory"}).size(), 1u);
  EXPECT_TRUE(Quit());
}

TEST_F(TourTest, ADirectoryThatCannotBeMadeStopsTheTourWithoutQuitting) {
  base::WriteFileAtomic(dir_ / "taken", "a file");
  testkit::LogCapture log;
  host_.Tour(dir_ / "taken" / "shots");
  host_.SetupTour(dir_ / "taken" / "setup");
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(Quit());
  EXPECT_EQ(log.With({"tour: cannot make its directory"}).size(), 2u);
}

TEST_F(TourTest, SetupTourWithoutAHubWritesACompleteReport) {
  env_.Set("FAKE_TAVREL_MODE", "fetch-hash");
  const fs::path shots = dir_ / "setup";
  host_.SetupTour(shots);

  std::vector<std::pair<std::string, json::Json>> want;
  for (const char* i : {"0", "1", "2", "2", "3", "4", "5", "6"}) want.emplace_back("wizstep", i);
  std::vector<std::pair<std::string, json::Json>> steps;
  for (const auto& e : Events())
    if (e.first != "fetch") steps.push_back(e);
  EXPECT_EQ(steps, want);
  EXPECT_EQ(shell_.snapshots.size(), 10u);
  for (const char* name : {"setup-1-language-en.png", "setup-3-components-downloading-en.png",
                           "setup-4-service-starting-en.png", "setup-4-service-en.png", "setup-7-done-en.png"}) {
    EXPECT_NE(std::find(shell_.snapshots.begin(), shell_.snapshots.end(), name), shell_.snapshots.end()) << name;
  }

  const fs::path file = shots / "setup-report.json";
  EXPECT_EQ(ModeOf(file), 0600u);
  const std::string text = base::ReadFile(file).value_or("");
  const json::Json report = json::Parse(text);
  // Sorted keys, two spaces a level.
  EXPECT_EQ(text, report.dump(2) + "\n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"components_after", "components_before", "fetch_error", "fetch_seconds",
                                            "pairing", "permissions_after", "permissions_before", "service_error",
                                            "setup", "system"}));
  EXPECT_EQ(report["setup"]["tour"], false);  // SetSetupFlags was not called here
  EXPECT_TRUE(report["system"].is_array());
  EXPECT_EQ(report["components_before"][0]["asset"], "yolox_s");
  EXPECT_EQ(report["fetch_error"].get<std::string>().substr(0, 9), "bad_hash:") << report["fetch_error"];
  EXPECT_TRUE(report["fetch_seconds"].is_number_float());
  EXPECT_EQ(report["service_error"].get<std::string>().substr(0, 12), "not_healthy:") << report["service_error"];
  EXPECT_TRUE(report["permissions_before"].is_array());
  EXPECT_EQ(report["pairing"], json::Parse(R"({"error":"not_running","has_code":false,"lan":null})"));
  EXPECT_TRUE(Quit());
}

// The "downloading" picture's 1.5 s wait holds its task for a few real
// seconds (long enough for the fake download to end first) and then moves
// time on by an hour; every other wait passes at once.
class PictureWaitClock : public base::Clock {
 public:
  int64_t NowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           skipped_;
  }
  bool SleepFor(base::Millis d, std::stop_token) override {
    if (d == std::chrono::milliseconds(1500)) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      skipped_ += 3'600'000;
    } else {
      skipped_ += d.count();
    }
    return true;
  }

 private:
  std::atomic<int64_t> skipped_{0};
};

TEST_F(TourTest, TheDownloadsTimeLeavesOutThePicturesWait) {
  env_.Set("FAKE_TAVREL_MODE", "fetch-hash");  // ends at once
  PictureWaitClock clock;
  host_.SetClock(&clock);
  host_.SetupTour(dir_ / "setup");
  const json::Json report = json::Parse(base::ReadFile(dir_ / "setup" / "setup-report.json").value_or("{}"));
  EXPECT_LT(report["fetch_seconds"].get<double>(), 3600.0) << report.dump(2);
}

TEST_F(TourTest, SetupTourWaitsForTheDownloadThePageStarted) {
  env_.Set("FAKE_TAVREL_MODE", "fetch-hang");
  std::thread page([&] {
    try {
      host_.FetchComponents({});
    } catch (const std::exception&) {
      // paused below
    }
  });
  // The page's download runs once its first line arrived.
  while (Events().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Were the tour to download itself, it would fail another way.
  env_.Set("FAKE_TAVREL_MODE", "fetch-hash");
  std::thread tour([&] { host_.SetupTour(dir_ / "setup"); });
  auto downloading = [&] {
    std::lock_guard lock(shell_.mu);
    return std::find(shell_.snapshots.begin(), shell_.snapshots.end(), "setup-3-components-downloading-en.png") !=
           shell_.snapshots.end();
  };
  while (!downloading()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  host_.PauseComponents();
  page.join();
  tour.join();
  const json::Json report = json::Parse(base::ReadFile(dir_ / "setup" / "setup-report.json").value_or("{}"));
  EXPECT_EQ(report["fetch_error"], "paused: the download was paused");
}

}  // namespace
}  // namespace tavrel::host
