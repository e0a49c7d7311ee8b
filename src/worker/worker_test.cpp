#include "worker/worker.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "store/cameras.h"
#include "store/events.h"
#include "store/notifications.h"
#include "store/recording.h"
#include "store/sharing.h"
#include "testkit/tempdir.h"
#include "vision/gallery/store.h"
#include "vision/xcam/look_store_testing.h"
#include "worker/admin/journal.h"
#include "worker/hub/errors.h"
#include "worker/hub/identity.h"
#include "worker/look/look_service.h"
#include "worker/recognition/recognition.h"
#include "worker/upkeep/upkeep.h"
#include "worker/wipe.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

int CountEntries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A TCP port held by the test, so binding it fails.
struct TakenPort {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  TakenPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { close(fd); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() { setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1); }

  Config MakeConfig() {
    Config c;
    c.data_dir = dir_ / "data";
    c.pair_addr = "127.0.0.1:0";
    c.api_addr = "127.0.0.1:0";
    c.rtc.listen = ":0";
    c.clock = &clock_;
    return c;
  }
  std::filesystem::path DataDir() const { return dir_ / "data"; }

  // Runs w on a thread; the future holds how Run ended.
  std::future<RunEnd> Start(Worker& w) {
    return std::async(std::launch::async, [&w, token = stop_.get_token()] { return w.Run(token); });
  }
  static RunEnd Finish(std::future<RunEnd>& run) {
    if (run.wait_for(seconds(20)) != std::future_status::ready) throw std::runtime_error("Run did not end");
    return run.get();
  }

  testkit::TempDir dir_;
  base::FakeClock clock_;
  std::stop_source stop_;
};

TEST_F(WorkerTest, KeepsItsIdentityWhateverTheLaunchersEnvironment) {
  // Started once from a login shell, then as a service with another
  // environment: the same machine key, so the same worker id.
  const std::string first = Worker::New(MakeConfig())->WorkerId();
  setenv("XDG_STATE_HOME", (dir_ / "service-state").c_str(), 1);
  EXPECT_EQ(Worker::New(MakeConfig())->WorkerId(), first);
}

TEST_F(WorkerTest, NewFailingAtEachStepLeavesNoFdOrThread) {
  // A first worker starts what lives for the whole process (OpenSSL, the
  // wake signal), so the counts below see only what a worker owns.
  Worker::New(MakeConfig()).reset();

  TakenPort taken;
  struct Case {
    const char* step;
    std::function<void(Config&)> arrange;
  } cases[] = {
      {"store", [&](Config& c) { base::WriteFileAtomic(dir_ / "file", "x"), c.data_dir = dir_ / "file"; }},
      {"identity",
       [&](Config& c) {
         c.data_dir = dir_ / "bad-identity";
         base::MakeOwnerOnlyDir(c.data_dir);
         base::WriteFileAtomic(c.data_dir / "identity.json", "{\"seed\": 1}");
       }},
      {"media address", [](Config& c) { c.rtc.listen = "no-port"; }},
      {"pairing listener", [&](Config& c) { c.pair_addr = taken.Address(); }},
      {"API listener", [&](Config& c) { c.api_addr = taken.Address(); }},
      {"public address", [](Config& c) { c.api_addr = "8.8.8.8:8444"; }},
      {"gallery key",
       [&](Config& c) {
         c.data_dir = dir_ / "bad-gallery-key";
         base::MakeOwnerOnlyDir(c.data_dir);
         base::WriteFileAtomic(c.data_dir / "gallery.key", "damaged");
       }},
  };
  for (const auto& c : cases) {
    Config config = MakeConfig();
    c.arrange(config);
    const int fds = CountEntries("/proc/self/fd");
    const int threads = CountEntries("/proc/self/task");
    EXPECT_THROW(Worker::New(config), std::exception) << c.step;
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds) << c.step;
    // A thread ends a moment after its owner joined or let it go: wait for
    // the count (bounded), a thread that stays still fails.
    for (int i = 0; i < 200 && CountEntries("/proc/self/task") != threads; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(CountEntries("/proc/self/task"), threads) << c.step;
  }
}

TEST_F(WorkerTest, EveryLoopEndsOnCancel) {
  Config c = MakeConfig();
  c.ntp_server = "127.0.0.1";  // nothing answers: the check fails, then waits an hour
  auto w = Worker::New(c);
  auto run = Start(*w);
  clock_.WaitForSleepers(2);  // the clock check and the sleep watch
  stop_.request_stop();
  EXPECT_EQ(Finish(run), RunEnd::kStopped);  // Run throws when a task outlives the stop
  EXPECT_FALSE(w->upkeep().ClockSynced().has_value());
  EXPECT_TRUE(ReadJournal(DataDir()).empty());
}

TEST_F(WorkerTest, EveryLoopEndsOnResetAsOnCancel) {
  Config c = MakeConfig();
  c.ntp_server = "127.0.0.1";
  auto w = Worker::New(c);
  const std::string id = w->WorkerId();
  auto run = Start(*w);
  clock_.WaitForSleepers(2);
  auto result = w->Reset({"factory", id}, "cli");
  EXPECT_TRUE(result.restart);
  EXPECT_EQ(Finish(run), RunEnd::kReset);  // the run's own stop never came
  auto lines = ReadJournal(DataDir());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::Parse(lines[0])["via"], "cli");
}

TEST_F(WorkerTest, TwoFactoryResetsAtOnceWipeOnce) {
  auto w = Worker::New(MakeConfig());
  const std::string id = w->WorkerId();
  auto run = Start(*w);
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  auto ask = [&] {
    ready.wait();
    return w->Reset({"factory", id}, "admin").restart;
  };
  auto a = std::async(std::launch::async, ask);
  auto b = std::async(std::launch::async, ask);
  go.set_value();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(Finish(run), RunEnd::kReset);
  w.reset();

  EXPECT_EQ(ReadJournal(DataDir()).size(), 1u);
  EXPECT_FALSE(PendingReset(DataDir()));
  EXPECT_FALSE(std::filesystem::exists(DataDir() / "identity.json"));
  auto next = Worker::New(MakeConfig());
  EXPECT_NE(next->WorkerId(), id);
}

TEST_F(WorkerTest, AResetCutShortIsFinishedByTheNextNew) {
  std::string id;
  {
    auto w = Worker::New(MakeConfig());
    id = w->WorkerId();
    w->store().SetMeta("name", "Old hub");
  }
  MarkReset(DataDir(), "admin");  // as a reset answered just before the process died
  auto w = Worker::New(MakeConfig());
  EXPECT_NE(w->WorkerId(), id);
  EXPECT_EQ(w->store().Meta("name"), "");
  EXPECT_FALSE(PendingReset(DataDir()));
  auto lines = ReadJournal(DataDir());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::Parse(lines[0])["via"], "admin");
}

TEST_F(WorkerTest, ResetRefusesAWrongConfirmationAndDoesNothing) {
  auto w = Worker::New(MakeConfig());
  const std::string id = w->WorkerId();
  for (const ResetRequest& req :
       {ResetRequest{"video", id.substr(1)}, ResetRequest{"Video", id}, ResetRequest{"factory", id + "0"}}) {
    try {
      w->Reset(req, "admin");
      ADD_FAILURE() << req.level << " " << req.confirm;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrBadReset));
    }
  }
  EXPECT_TRUE(ReadJournal(DataDir()).empty());
  EXPECT_FALSE(PendingReset(DataDir()));
}

TEST_F(WorkerTest, ALevelIsJournalledWithWhatItErased) {
  auto w = Worker::New(MakeConfig());
  auto result = w->Reset({"video", w->WorkerId()}, "admin");
  auto lines = ReadJournal(DataDir());
  ASSERT_EQ(lines.size(), 1u);
  auto j = json::Parse(lines[0]);
  EXPECT_EQ(j["action"], "reset");
  EXPECT_EQ(j["level"], "video");
  EXPECT_EQ(j["via"], "admin");
  EXPECT_EQ(j["detail"], json::Json::array({"recordings", "unpinned_event_clips"}));
  EXPECT_FALSE(j["os_user"].get<std::string>().empty());
  EXPECT_EQ(j["at_ms"], clock_.NowMs());  // the worker's clock
}

TEST_F(WorkerTest, OnlyTheOwnersKeyPassesAndOnlyWhilePaired) {
  const base::Bytes owner_key(65, 4);
  const base::Bytes other_key(65, 5);
  {
    auto w = Worker::New(MakeConfig());
    EXPECT_FALSE(w->identity().VerifyClient({{}, owner_key}));  // unpaired refuses all
    store::UpdatePairing(w->store(), [&](store::Pairing& p) {
      p.paired = true;
      p.owner_public_key = owner_key;
    });
  }
  auto w = Worker::New(MakeConfig());
  EXPECT_TRUE(w->identity().Paired());
  EXPECT_TRUE(w->identity().VerifyClient({{}, owner_key}));
  EXPECT_FALSE(w->identity().VerifyClient({{}, other_key}));
  EXPECT_FALSE(w->identity().VerifyClient({{}, {}}));  // RSA and Ed25519 keys give no point
  EXPECT_FALSE(w->identity().VerifyClient({{}, base::Bytes(owner_key.begin(), owner_key.end() - 1)}));

  w->Reset({"owner", w->WorkerId()}, "cli");
  EXPECT_FALSE(w->identity().Paired());
  EXPECT_FALSE(w->identity().VerifyClient({{}, owner_key}));
  EXPECT_FALSE(store::GetPairing(w->store()).paired);
}

TEST_F(WorkerTest, TheOwnerLevelForgetsSharesAndNotifyDevicesAndShowsANewCode) {
  std::ostringstream console;
  Config c = MakeConfig();
  c.console = &console;
  auto w = Worker::New(c);
  store::UpdatePairing(w->store(), [](store::Pairing& p) {
    p.paired = true;
    p.owner_public_key = base::Bytes(65, 4);
  });
  store::PutGrant(w->store(), {.id = "g1", .account_id = "viewer-1", .version = 1, .state = "active"});
  store::SetGrantBlocked(w->store(), "g1", true, clock_.NowMs());
  store::PutNotifyDevice(w->store(), {.device_id = "dev1", .account_id = "viewer-1"});

  auto result = w->Reset({"owner", w->WorkerId()}, "cli");
  EXPECT_TRUE(store::Grants(w->store(), "viewer-1").empty());
  EXPECT_FALSE(store::GrantBlocked(w->store(), "g1"));
  EXPECT_TRUE(store::NotifyDevices(w->store()).empty());
  ASSERT_EQ(result.setup_code.size(), 8u);
  const std::string shown = result.setup_code.substr(0, 4) + "-" + result.setup_code.substr(4);
  EXPECT_NE(console.str().find("Setup code:  " + shown), std::string::npos) << console.str();
}

TEST_F(WorkerTest, TheVideoLevelRemovesTheFilesWithTheRows) {
  auto w = Worker::New(MakeConfig());
  const std::string rel = "Recordings/Porch/2026-01-01/11-00-00.mp4";
  std::filesystem::create_directories((DataDir() / rel).parent_path());
  std::ofstream(DataDir() / rel) << "not really a video";
  store::AddSegment(w->store(), {.did = "cam1", .quality = "hd", .path = rel});

  w->Reset({"video", w->WorkerId()}, "cli");
  EXPECT_TRUE(store::AllSegments(w->store()).empty());
  // A file left behind would be indexed again by the next reconcile.
  EXPECT_FALSE(std::filesystem::exists(DataDir() / rel));
}

TEST_F(WorkerTest, TheRecognitionLevelEmptiesAnOpenGalleryAndUnlinksItsPeople) {
  auto w = Worker::New(MakeConfig());
  store::PutEvent(w->store(),
                  {.id = "ev1", .kind = "person_known", .did = "cam1", .person_id = "per_0123456789abcdef"});
  // The worker's own gallery, which recognition opened.
  std::shared_ptr<gallery::Store> gallery = w->recognition().Gallery();
  const auto anna = gallery->CreatePerson("Anna", true);
  const auto ben = gallery->CreatePerson("Ben", true);
  gallery->CreateGroupOf("Cleaners", "staff", false);
  store::PutEvent(w->store(), {.id = "ev2", .kind = "person_known", .did = "cam1", .person_id = anna.id});
  store::PutEvent(w->store(), {.id = "ev3", .kind = "person_known", .did = "cam1", .person_id = ben.id});

  w->Reset({"recognition", w->WorkerId()}, "cli");
  EXPECT_TRUE(gallery->ListPeople().empty());
  const auto groups = gallery->ListGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, "grp_family");
  EXPECT_EQ(store::GetEvent(w->store(), "ev2").person_id, "");
  EXPECT_EQ(store::GetEvent(w->store(), "ev3").person_id, "");
  // Someone the gallery never had stays named.
  EXPECT_EQ(store::GetEvent(w->store(), "ev1").person_id, "per_0123456789abcdef");
}

TEST_F(WorkerTest, TheRecognitionLevelErasesTheLearnedLooks) {
  auto w = Worker::New(MakeConfig());
  LookService* look = w->look();
  ASSERT_NE(look, nullptr);
  ASSERT_TRUE(look->On());  // learn_look is on by default
  xcam::Track t = xcam::TrackOf("ev1", clock_.NowMs() * 1'000'000, 2, "per_0123456789abcdef");
  look->Track(t, true);
  look->DrainPuts();
  EXPECT_EQ(look->Status()["tracks_kept"], 1);

  w->Reset({"recognition", w->WorkerId()}, "cli");
  EXPECT_FALSE(look->On());
  EXPECT_EQ(look->Status()["state"], "off");
  EXPECT_EQ(look->Status()["tracks_kept"], 0);
}

}  // namespace
}  // namespace tavrel::worker
