// Cameras against real peers: gst-rtsp-server as an RTSP camera in a
// network namespace of its own, the built tavrel in the hub's namespace
// with curl and the owner's certificate as its client, and a worker in
// process whose streams and probe thumbnails run on the real camera and
// the real ffmpeg.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <future>

#include "base/clock.h"
#include "base/json.h"
#include "live/stream.h"
#include "provider/rtsp/producer.h"
#include "provider/rtsp/test_peer.h"
#include "testkit/certs.h"
#include "testkit/process.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

constexpr int kNet = 79;
const std::string kCam = "10.79.0.2";

class CamerasPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<provider::rtsp::testing::CameraNet>(kNet);
  }

  provider::rtsp::testing::RtspServer Camera(const std::string& codec = "h264") {
    return net_->Rtsp({"--codec", codec, "--main", "/stream1", "--sub", "/stream2", "--user", "admin", "--password",
                       "pw-0f9e"});
  }

  std::unique_ptr<provider::rtsp::testing::CameraNet> net_;
  testkit::TempDir dir_;
};

// --- The built program, as a new user would try it ---

class ServedCameras : public CamerasPeer {
 protected:
  void SetUp() override {
    CamerasPeer::SetUp();
    if (IsSkipped()) return;
    owner_ = testkit::MakeCert(dir_.path(), "owner", "ec");
    PairOwner(dir_ / "config" / "tavrel", owner_);
    hub_ = std::make_unique<testkit::Process>(
        net_->hub,
        std::vector<std::string>{"env", "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                 "XDG_STATE_HOME=" + (dir_ / "state").string(), TAVREL_BIN, "serve",
                                 record_ ? "-record=true" : "-record=false"},
        (dir_ / "serve.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] { return hub_->Log().find("worker listening") != std::string::npos; },
                                   seconds(20)))
        << hub_->Log();
  }

  Curled Curl(const std::string& method, const std::string& path, const std::string& body = "") {
    return CurlApi(net_->hub.name(), &owner_, method, path, body);
  }

  testkit::Cert owner_;
  std::unique_ptr<testkit::Process> hub_;
  bool record_ = true;
};

// Nothing records: a camera nobody watches stays idle.
class UnrecordedCameras : public ServedCameras {
 protected:
  UnrecordedCameras() { record_ = false; }
};

TEST_F(UnrecordedCameras, ProbeAddListChangeAndRemoveARealCamera) {
  auto server = Camera();
  auto probe = Curl("POST", "/v1/cameras/probe", R"({"host":")" + kCam + R"(","username":"admin","password":"pw-0f9e"})");
  ASSERT_EQ(probe.status, 200) << probe.text << hub_->Log();
  EXPECT_EQ(probe.body["url"], "rtsp://" + kCam + ":554/stream1");
  EXPECT_EQ(probe.body["sd_url"], "rtsp://" + kCam + ":554/stream2");
  EXPECT_EQ(probe.body["main"]["codec"], "H264");
  EXPECT_EQ(probe.body["brand"], "onvif");
  EXPECT_EQ(probe.text.find("pw-0f9e"), std::string::npos);

  auto wrong = Curl("POST", "/v1/cameras/probe", R"({"host":")" + kCam + R"(","username":"admin","password":"nope"})");
  EXPECT_EQ(wrong.status, 401) << wrong.text;
  EXPECT_EQ(wrong.body["error"]["code"], "camera_wrong_password");

  json::Json create = {{"provider", "rtsp"}, {"name", "Hall"},          {"url", probe.body["url"]},
                       {"sd_url", probe.body["sd_url"]}, {"username", "admin"}, {"password", "pw-0f9e"}};
  auto added = Curl("POST", "/v1/cameras", create.dump());
  ASSERT_EQ(added.status, 201) << added.text;
  const std::string did = added.body["did"];
  EXPECT_EQ(added.body["connection"]["has_password"], true);
  EXPECT_EQ(added.text.find("pw-0f9e"), std::string::npos);

  auto on = Curl("PUT", "/v1/cameras/" + did, R"({"enabled":true,"location":"indoor"})");
  ASSERT_EQ(on.status, 200) << on.text;
  auto list = Curl("GET", "/v1/cameras");
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body["items"].size(), 1u);
  const auto& cam = list.body["items"][0];
  EXPECT_EQ(cam["did"], did);
  EXPECT_EQ(cam["enabled"], true);
  EXPECT_EQ(cam["online"], true);
  EXPECT_EQ(cam["ip"], kCam);
  EXPECT_EQ(cam["state"], "idle");
  EXPECT_EQ(cam["capabilities"],
            json::Json({{"talk", nullptr}, {"audio", false}, {"ptz", nullptr}, {"source", "default"}}));
  EXPECT_EQ(list.text.find("pw-0f9e"), std::string::npos);

  EXPECT_EQ(Curl("PUT", "/v1/cameras/" + did, R"({"quality":"3"})").status, 422);
  EXPECT_EQ(Curl("PUT", "/v1/cameras/" + did, R"({"quality":"hd"})").status, 200);
  EXPECT_EQ(Curl("DELETE", "/v1/cameras/" + did).status, 204);
  EXPECT_EQ(Curl("GET", "/v1/cameras").body["items"], json::Json::array());
  EXPECT_EQ(Curl("DELETE", "/v1/cameras/" + did).status, 404);

  // No account and no camera left: refreshing has nothing to list.
  EXPECT_EQ(Curl("POST", "/v1/cameras/refresh").body["error"]["code"], "xiaomi_not_logged_in");
  auto providers = Curl("GET", "/v1/providers");
  EXPECT_EQ(providers.body["items"][0]["status"], "signed_out");
  EXPECT_EQ(providers.body["items"][1]["status"], "ready");
  EXPECT_EQ(hub_->Log().find("pw-0f9e"), std::string::npos);
}

TEST_F(ServedCameras, AnEnabledCameraRecordsIntoItsRing) {
  auto server = Camera();
  json::Json create = {{"provider", "rtsp"}, {"name", "Hall"}, {"url", "rtsp://" + kCam + ":554/stream1"},
                       {"username", "admin"}, {"password", "pw-0f9e"}};
  auto added = Curl("POST", "/v1/cameras", create.dump());
  ASSERT_EQ(added.status, 201) << added.text;
  ASSERT_EQ(Curl("PUT", "/v1/cameras/" + added.body["did"].get<std::string>(), R"({"enabled":true})").status, 200);
  // Recording in events mode: one HD ring, its segment growing as .part.
  const auto recordings = dir_ / "config" / "tavrel" / "Recordings";
  auto files = [&](const std::string& ext) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(recordings, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ext && it->file_size() > 20'000) out.push_back(it->path());
    }
    return out;
  };
  // A hang guard: a loaded machine encodes the test camera slowly.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !files(".part").empty(); }, seconds(90))) << hub_->Log();
  // Stopped, the hub finishes the segment it writes.
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(20)), 0) << hub_->Log();
  const auto done = files(".mp4");
  ASSERT_EQ(done.size(), 1u) << hub_->Log();
  EXPECT_TRUE(files(".part").empty());
  auto probe = testkit::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames",
                             "-of", "json", done[0].string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.err, "");
  const json::Json streams = json::Parse(probe.out)["streams"];
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_GT(std::stoi(streams[0]["nb_read_frames"].get<std::string>()), 10);
}

// Recorded, stopped and started again, the camera's recordings are listed,
// exported and deleted through the API, as a new user would.
TEST_F(ServedCameras, RecordingsAreListedExportedAndDeleted) {
  auto server = Camera();
  json::Json create = {{"provider", "rtsp"}, {"name", "Hall \"1\""}, {"url", "rtsp://" + kCam + ":554/stream1"},
                       {"username", "admin"}, {"password", "pw-0f9e"}};
  auto added = Curl("POST", "/v1/cameras", create.dump());
  ASSERT_EQ(added.status, 201) << added.text;
  const std::string did = added.body["did"];
  ASSERT_EQ(Curl("PUT", "/v1/cameras/" + did, R"({"enabled":true})").status, 200);
  auto settings = Curl("PUT", "/v1/cameras/" + did + "/recording", R"({"mode":"continuous"})");
  ASSERT_EQ(settings.status, 200) << settings.text;
  EXPECT_EQ(settings.body["mode"], "continuous");
  const auto data = dir_ / "config" / "tavrel";
  auto part_bytes = [&] {
    uintmax_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(data / "Recordings", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".part") n = std::max(n, it->file_size());
    }
    return n;
  };
  // A hang guard: a loaded machine encodes the test camera slowly.
  ASSERT_TRUE(testkit::WaitUntil([&] { return part_bytes() > 150'000; }, seconds(90))) << hub_->Log();
  // Stopped, the hub finishes its segment; started again, it serves it.
  ASSERT_EQ(hub_->Signal(SIGTERM, seconds(20)), 0) << hub_->Log();
  hub_ = ServeListening(net_->hub, dir_.path(), 2);
  ASSERT_TRUE(hub_);

  const int64_t now = base::SystemClock().NowMs();
  auto timeline = Curl("GET", "/v1/recordings/" + did + "/timeline?from=" + std::to_string(now - 3'600'000) +
                                  "&to=" + std::to_string(now));
  ASSERT_EQ(timeline.status, 200) << timeline.text;
  ASSERT_GE(timeline.body["ranges"].size(), 1u) << timeline.text;
  const json::Json range = timeline.body["ranges"][0];
  const int64_t start = range["start_ms"], end = range["end_ms"];
  EXPECT_LT(start, end);

  const std::time_t t = start / 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char month[8];
  std::strftime(month, sizeof month, "%Y-%m", &tm);
  auto days = Curl("GET", "/v1/recordings/" + did + "/days?month=" + month);
  ASSERT_EQ(days.status, 200) << days.text;
  EXPECT_EQ(days.body["days"][tm.tm_mday - 1]["video"], true) << days.text;

  const auto file = dir_ / "export.mp4";
  auto exported = testkit::Run({"ip", "netns", "exec", net_->hub.name(), "curl", "-sk", "--http1.1", "--max-time", "60",
                                "--cert", owner_.cert_path, "--key", owner_.key_path, "-D", "/dev/stdout", "-o", file.string(),
                                "https://127.0.0.1:8444/v1/recordings/" + did + "/export?from=" + std::to_string(start) +
                                    "&to=" + std::to_string(end)});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_NE(exported.out.find("HTTP/1.1 200"), std::string::npos) << exported.out;
  // The file's name as the folder names it, percent-encoded.
  static const std::regex kName("filename\\*=UTF-8''Hall[A-Za-z0-9%._~-]+\\.mp4\r\n");
  EXPECT_TRUE(std::regex_search(exported.out, kName)) << exported.out;
  auto probe = testkit::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                             "stream=codec_name,nb_read_frames", "-of", "json", file.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.err, "");
  const json::Json streams = json::Parse(probe.out)["streams"];
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_GT(std::stoi(streams[0]["nb_read_frames"].get<std::string>()), 10);

  auto deleted = Curl("DELETE", "/v1/recordings?did=" + did);
  ASSERT_EQ(deleted.status, 200) << deleted.text;
  // A loaded machine may split the recording where frames came late.
  EXPECT_GE(deleted.body["deleted_segments"].get<int>(), 1) << deleted.text;
  EXPECT_EQ(deleted.body["kept_segments"], 0) << deleted.text;
  std::ifstream journal(data / "admin-journal.jsonl");
  int entries = 0;
  for (std::string line; std::getline(journal, line);) {
    if (line.find("\"recordings.delete\"") != std::string::npos) ++entries;
  }
  EXPECT_EQ(entries, 1);
  auto after = Curl("GET", "/v1/recordings/" + did + "/timeline?from=" + std::to_string(now - 3'600'000) +
                               "&to=" + std::to_string(now));
  // What was recorded before is gone (the running ring may have added since).
  for (const json::Json& r : after.body["ranges"]) EXPECT_GT(r["start_ms"].get<int64_t>(), end) << after.text;
}

// --- A worker in process, in the hub's namespace ---

// Counts frames; waits are hang guards only.
struct FrameCount {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  live::FrameSubscriber Fn() {
    return [this](const live::Frame&) {
      std::lock_guard lock(mu);
      ++n;
      cv.notify_all();
    };
  }
  bool WaitFor(int more) {
    std::unique_lock lock(mu);
    const int target = n + more;
    return cv.wait_for(lock, seconds(30), [&] { return n >= target; });
  }
};

class InProcessCameras : public CamerasPeer {
 protected:
  // Runs the test body in the hub's namespace, with a worker built there.
  void InHub(const std::function<void(CameraApiTest&)>& body) {
    struct Fixture : CameraApiTest {
      void TestBody() override {}
    };
    net_->hub.Call([&] {
      Fixture f;
      f.SetUp();
      body(f);
    });
  }
};

TEST_F(InProcessCameras, StreamingStateQualityChangeAndDelete) {
  auto server = Camera();
  InHub([&](CameraApiTest& t) {
    auto added = t.Call("POST", "/v1/cameras",
                        R"({"provider":"rtsp","name":"Hall","url":"rtsp://admin:pw-0f9e@)" + kCam + R"(/stream1"})");
    ASSERT_EQ(added.status, 201) << added.text;
    const std::string did = added.body["did"];
    ASSERT_EQ(t.Call("PUT", "/v1/cameras/" + did, R"({"enabled":true})").status, 200);

    auto stream = t.worker_->cameras().Source(did, "hd");
    FrameCount frames;
    auto sub = stream->Subscribe(frames.Fn(), false);
    ASSERT_TRUE(frames.WaitFor(5));
    auto cam = t.Call("GET", "/v1/cameras").body["items"][0];
    EXPECT_EQ(cam["state"], "streaming");
    EXPECT_EQ(cam["stream"]["state"], "online");

    ASSERT_EQ(t.Call("PUT", "/v1/cameras/" + did, R"({"quality":"hd"})").status, 200);
    EXPECT_FALSE(stream->Active());  // dropped: closed, its camera connection ended
    EXPECT_EQ(t.worker_->cameras().StreamCount(), 0u);
    EXPECT_EQ(t.Call("GET", "/v1/cameras").body["items"][0]["state"], "idle");
    sub.unsubscribe();

    auto again = t.worker_->cameras().Source(did, "hd");
    EXPECT_NE(again, stream);
    FrameCount more;
    auto sub2 = again->Subscribe(more.Fn(), false);
    ASSERT_TRUE(more.WaitFor(5));
    ASSERT_EQ(t.Call("DELETE", "/v1/cameras/" + did).status, 204);
    EXPECT_FALSE(again->Active());
    EXPECT_EQ(t.worker_->cameras().StreamCount(), 0u);
    sub2.unsubscribe();
  });
}

TEST_F(InProcessCameras, ProbeThumbnailsOfBothCodecsThroughFFmpeg) {
  for (const std::string codec : {"h264", "h265"}) {
    SCOPED_TRACE(codec);
    auto server = Camera(codec);
    InHub([&](CameraApiTest& t) {
      t.mi_->SetReady(true);
      t.PutMiCamera("101", kCam, true);
      t.mi_->SetDial([](std::stop_token cancel) -> std::shared_ptr<live::Producer> {
        return provider::rtsp::RtspProducer::Open("rtsp://admin:pw-0f9e@" + kCam + "/stream1", std::move(cancel));
      });
      t.mi_->SetProbe([](std::stop_token stop, const provider::ProbeOptions& o) {
        const provider::Thumb a = o.picture(stop, 0);
        const provider::Thumb b = o.picture(stop, a.at_ms);
        provider::ProbeReport r;
        provider::ProbeStep step{"still", true, "", json::Json::object(), 0};
        step.data = {{"w", a.w}, {"h", a.h}, {"pixels", a.pix.size()}, {"later", b.at_ms > a.at_ms}};
        r.steps.push_back(step);
        return r;
      });
      httpserver::Mux admin({.listener = "admin"},
                            {{"POST", "/admin/v1/cameras/{did}/probe",
                              [&](auto& w, auto& r) { t.worker_->cameras().HandleCameraProbe(w, r); }, 0}});
      auto r = CameraApiTest::ServeOn(admin, "POST", "/admin/v1/cameras/101/probe", "");
      ASSERT_EQ(r.status, 200) << r.text;
      EXPECT_EQ(r.body["report"]["steps"][0]["data"],
                json::Json({{"w", 64}, {"h", 36}, {"pixels", 2304}, {"later", true}}));
    });
  }
}

TEST_F(InProcessCameras, StreamProbeChoosesMainAndSubAndAFailedProbeKeepsThem) {
  auto server = std::make_unique<provider::rtsp::testing::RtspServer>(Camera());
  InHub([&](CameraApiTest& t) {
    json::Json create = {{"provider", "rtsp"},
                         {"name", "Hall"},
                         {"url", "rtsp://" + kCam + "/stream1"},
                         {"sd_url", "rtsp://" + kCam + "/stream2"},
                         {"username", "admin"},
                         {"password", "pw-0f9e"}};
    auto added = t.Call("POST", "/v1/cameras", create.dump());
    ASSERT_EQ(added.status, 201) << added.text;
    const std::string did = added.body["did"];
    ASSERT_EQ(t.Call("PUT", "/v1/cameras/" + did, R"({"enabled":true})").status, 200);
    httpserver::Mux admin({.listener = "admin"}, {{"POST", "/admin/v1/cameras/{did}/probe",
                                                   [&](auto& w, auto& r) { t.worker_->cameras().HandleCameraProbe(w, r); }, 0}});
    auto probe = [&] { return CameraApiTest::ServeOn(admin, "POST", "/admin/v1/cameras/" + did + "/probe", R"({"streams":true})"); };

    auto first = probe();
    ASSERT_EQ(first.status, 200) << first.text;
    EXPECT_EQ(first.body["probe"]["hd"], "main") << first.text;
    EXPECT_EQ(first.body["probe"]["sd"], "sub") << first.text;
    EXPECT_FALSE(first.body.contains("note"));
    EXPECT_EQ(first.body["capabilities"]["stream"]["hd"], "main") << first.text;
    auto stored = t.worker_->cameras().StreamProbeOf(did);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sd, "sub");

    // The camera goes away: nothing works, the earlier choice stays.
    server.reset();
    auto second = probe();
    ASSERT_EQ(second.status, 200) << second.text;
    EXPECT_EQ(second.body["probe"]["hd"], "main");
    EXPECT_TRUE(second.body.value("note", "").starts_with("no level worked; the levels chosen on ")) << second.text;
    EXPECT_EQ(t.worker_->cameras().StreamProbeOf(did)->at, stored->at);
  });
}

}  // namespace
}  // namespace tavrel::worker
