// Live view as a new user meets it: the built tavrel serving in the hub's
// network namespace, gst-rtsp-server as the RTSP camera in another, headless
// Chromium as the viewer in a third, and curl with the owner's certificate
// carrying the browser's offers to the live-session routes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "live/browser_testing.h"
#include "provider/rtsp/test_peer.h"
#include "sharing/test_signer.h"
#include "testkit/certs.h"
#include "testkit/page_server.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "webrtc/peer_testing.h"
#include "webrtc/transport_testing.h"
#include "worker/cameras/served_camera_testing.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

constexpr int kNet = 86;

constexpr char kPage[] = R"(<!doctype html><html><body><script>
const report = (what) => fetch('/report', {method: 'POST', body: what}).then((r) => r.ok, () => false);
const pc = new RTCPeerConnection({iceServers: [], bundlePolicy: 'max-bundle'});
pc.onconnectionstatechange = () => report('state ' + pc.connectionState);
@WATCH@
@NEGOTIATE@
(async () => {
  try {
    pc.addTransceiver('video', {direction: 'recvonly'});
    await negotiate(pc);
    watch();
    restartWhenAsked();
  } catch (e) {
    report('error ' + e);
  }
})();
</script></body></html>)";

class LivePeer : public testing::ServedCameraTest {
 protected:
  void SetUp() override {
    Serve(kNet, {"--main", "/stream1", "--sub", "/stream2", "--user", "admin", "--password", "pw-5d1c"},
          [](const std::string& url) {
            return json::Json({{"provider", "rtsp"},
                               {"name", "Hall"},
                               {"url", url + "/stream1"},
                               {"sd_url", url + "/stream2"},
                               {"username", "admin"},
                               {"password", "pw-5d1c"}});
          });
  }

  // The browser's offers go to the hub through the routes: the first
  // creates the session, from a client that offers only h2; later ones
  // restart it.
  std::string Answer(const std::string& offer) {
    std::lock_guard lock(mu_);
    Curled r;
    if (session_.empty()) {
      json::Json body = {{"sdp", offer}, {"tracks", {{{"mid", "0"}, {"did", did_}, {"quality", "hd"}}}}};
      r = H2OnlyApi(net_->hub.name(), &owner_, "POST", "/v1/live/sessions", body.dump());
      if (r.status == 201) session_ = r.body["id"];
    } else {
      r = Curl("POST", "/v1/live/sessions/" + session_ + "/restart", json::Json({{"sdp", offer}}).dump());
    }
    if (!r.body.is_object() || !r.body.contains("sdp")) {
      reports_.Add("hub answered " + std::to_string(r.status) + " " + r.text);
      return "";
    }
    return r.body["sdp"];
  }

  void StartBrowser() {
    StartBrowser(live::testing::WithWatchSize(kPage), [this](const std::string& offer) { return Answer(offer); },
                 [this](const std::string& path, const std::string&) -> std::string {
                   if (path == "/restart") return restart_ ? "yes" : "no";
                   return "ok";
                 });
  }
  using ServedCameraTest::StartBrowser;

  std::string Expect(const std::string& line) {
    auto got = reports_.WaitFor(line, seconds(45));
    EXPECT_TRUE(got) << "no '" << line << "' from the page\n" << reports_.All() << hub_->Log();
    return got.value_or("");
  }

  // Fetches a picture route into a file; the reply's status and headers.
  std::pair<int, std::string> Fetch(const std::string& path, const std::filesystem::path& out) {
    const std::string head = (out.string() + ".head");
    auto r = testkit::Run({"ip", "netns", "exec", net_->hub.name(), "curl", "-sk", "--http1.1", "--max-time", "30", "-o", out.string(),
                           "-D", head, "-w", "%{http_code}", "--cert", owner_.cert_path, "--key", owner_.key_path,
                           "https://127.0.0.1:8444" + path});
    std::ifstream in(head);
    std::stringstream headers;
    headers << in.rdbuf();
    return {std::atoi(r.out.c_str()), headers.str()};
  }

  // "WxH codec" of the first video stream as ffprobe reads the file.
  static std::string Probe(const std::filesystem::path& file, const std::string& format = "") {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    if (!format.empty()) argv.insert(argv.end(), {"-f", format});
    argv.insert(argv.end(), {"-select_streams", "v:0", "-show_entries", "stream=width,height,codec_name", "-of",
                             "csv=p=0", file.string()});
    auto r = testkit::Run(argv);
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string Session() {
    std::lock_guard lock(mu_);
    return session_;
  }

  std::atomic<bool> restart_{false};
  std::mutex mu_;
  std::string session_;  // guarded by mu_
};

TEST_F(LivePeer, ChromiumWatchesTheCameraThroughTheRoutes) {
  StartBrowser();
  Expect("size 320x240");
  const std::string id = Session();
  ASSERT_FALSE(id.empty());
  const std::string path = "/v1/live/sessions/" + id;
  // The status shows the slot's start: the camera, its quality, when it
  // connected and keyed, no error.
  auto live = Curl("GET", "/v1/status").body["live"];
  EXPECT_EQ(live["sessions"], 1);
  ASSERT_EQ(live["starts"].size(), 1u) << live;
  EXPECT_EQ(live["starts"][0]["did"], did_);
  EXPECT_EQ(live["starts"][0]["quality"], "hd");
  EXPECT_GT(live["starts"][0].value("keyframe_ms", 0), 0) << live;
  EXPECT_FALSE(live["starts"][0].contains("error")) << live;

  auto sd = Curl("PATCH", path, json::Json({{"slots", {{{"slot", "0"}, {"did", did_}, {"quality", "sd"}}}}}).dump());
  ASSERT_EQ(sd.status, 200) << sd.text;
  Expect("size 160x120");
  EXPECT_TRUE(testkit::WaitUntil([&] {
    auto slot = Curl("GET", path).body["slots"][0];
    return slot.value("quality", "") == "sd" && slot.value("width", 0) == 160 && slot.value("state", "") == "live";
  })) << Curl("GET", path).text;

  restart_ = true;
  EXPECT_EQ(Expect("restarted "), "restarted connected video");
  EXPECT_EQ(Curl("GET", path).status, 200);

  auto del = Curl("DELETE", path);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.text, "");
  EXPECT_EQ(Curl("GET", path).status, 404);
}

TEST_F(LivePeer, ASessionWhoseViewerLeftDropsOut) {
  StartBrowser();
  Expect("size 320x240");
  const std::string path = "/v1/live/sessions/" + Session();
  browser_.reset();
  // Consent to send ends 30 s after the viewer's last answer.
  EXPECT_TRUE(testkit::WaitUntil([&] { return Curl("GET", path).status == 404; }, seconds(60))) << hub_->Log();
}

TEST_F(LivePeer, SnapshotsAndKeyframesOfTheCamera) {
  const auto full = dir_ / "full.jpg";
  auto [status, headers] = Fetch("/v1/cameras/" + did_ + "/snapshot", full);
  ASSERT_EQ(status, 200) << headers << hub_->Log();
  EXPECT_EQ(Probe(full), "mjpeg,320,240");
  EXPECT_NE(headers.find("X-Captured-At: "), std::string::npos) << headers;
  EXPECT_TRUE(std::regex_search(headers, std::regex("X-Frame-Time: [0-9]+\\.[0-9]{3}\r\n"))) << headers;

  const auto small = dir_ / "small.jpg";
  ASSERT_EQ(Fetch("/v1/cameras/" + did_ + "/snapshot?w=160", small).first, 200);
  EXPECT_EQ(Probe(small), "mjpeg,160,120");

  const auto key = dir_ / "key.h264";
  std::tie(status, headers) = Fetch("/v1/cameras/" + did_ + "/keyframe?quality=hd", key);
  ASSERT_EQ(status, 200) << headers;
  EXPECT_NE(headers.find("X-Codec: H264"), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Quality: hd"), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Captured-At: "), std::string::npos) << headers;
  EXPECT_EQ(Probe(key, "h264"), "h264,320,240");
  // ffmpeg decodes the access unit alone into one whole picture.
  const auto raw = dir_ / "key.yuv";
  auto decoded = testkit::Run({"ffmpeg", "-v", "error", "-f", "h264", "-i", key.string(), "-frames:v", "1", "-f",
                               "rawvideo", "-pix_fmt", "yuv420p", "-y", raw.string()});
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_EQ(std::filesystem::file_size(raw), 320u * 240 * 3 / 2);
  std::tie(status, headers) = Fetch("/v1/cameras/" + did_ + "/keyframe", key);
  ASSERT_EQ(status, 200) << headers;
  EXPECT_EQ(Probe(key, "h264"), "h264,160,120");
}

// The owner's and then a shared viewer's live session, each with a "state"
// channel that greets the hub and reports every batch it receives.
constexpr char kStatePage[] = R"(<!doctype html><html><body><script>
const report = (what) => fetch('/report', {method: 'POST', body: what}).then((r) => r.ok, () => false);
@NEGOTIATE@
async function join(who) {
  const pc = new RTCPeerConnection({iceServers: [], bundlePolicy: 'max-bundle'});
  pc.addTransceiver('video', {direction: 'recvonly'});
  const state = pc.createDataChannel('state');
  state.onopen = () => state.send(JSON.stringify({type: 'hello', id: 'h1'}));
  state.onmessage = (e) => report(who + ' ' + e.data);
  await negotiate(pc, '/offer/' + who);
}
(async () => {
  try {
    await join('owner');
    await join('viewer');
  } catch (e) {
    report('error ' + e);
  }
})();
</script></body></html>)";

// The batches of each party's "state" channel, as the page reported them.
class Batches {
 public:
  void Add(const std::string& who, json::Json batch) {
    std::lock_guard lock(mu_);
    of_[who].push_back(std::move(batch));
  }
  std::vector<json::Json> Of(const std::string& who) {
    std::lock_guard lock(mu_);
    return of_[who];
  }
  // Every message the party received, in batch order.
  std::vector<json::Json> Messages(const std::string& who) {
    auto batches = Of(who);
    std::sort(batches.begin(), batches.end(), [](const auto& a, const auto& b) { return a["seq"] < b["seq"]; });
    std::vector<json::Json> out;
    for (const auto& b : batches) out.insert(out.end(), b["messages"].begin(), b["messages"].end());
    return out;
  }
  bool Has(const std::string& who, const std::function<bool(const json::Json&)>& match) {
    auto all = Messages(who);
    return std::any_of(all.begin(), all.end(), match);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<json::Json>> of_;
};

class SharedStatePeer : public LivePeer {
 protected:
  // Shares are signed by the owner's device key; owner_'s key is the owner
  // account's, which is the owner on the API listener as well.
  void Pair(const std::filesystem::path& data_dir) override {
    testing::PairOwnerAccount(data_dir, owner_device_, owner_);
  }

  // The page's posts besides its first offer: each party's offer and
  // the batches its "state" channel received.
  std::string Post(const std::string& path, const std::string& body) {
    if (path == "/offer/owner") return Join(owner_, body);
    if (path == "/offer/viewer") return Join(viewer_cert_, body);
    for (const std::string who : {"owner", "viewer"}) {
      if (path == "/report" && body.starts_with(who + " ")) batches_.Add(who, json::Parse(body.substr(who.size() + 1)));
    }
    return "ok";
  }

  // Opens the party's session on the shared camera.
  std::string Join(const testkit::Cert& cert, const std::string& offer) {
    json::Json body = {{"sdp", webrtc::testing::StripCandidates(offer)},
                       {"tracks", {{{"mid", "0"}, {"did", did_}, {"quality", "sd"}}}}};
    auto r = CurlApi(net_->hub.name(), &cert, "POST", "/v1/live/sessions", body.dump());
    if (r.status != 201) {
      reports_.Add("hub answered " + std::to_string(r.status) + " " + r.text);
      return "";
    }
    return r.body["sdp"];
  }

  // A share of the camera for viewer_cert_'s key.
  void Share(const std::string& did) {
    testing::StoreLiveShare(dir_ / "config" / "tavrel", ListeningWorkerIds(hub_->Log()).at(0), owner_device_,
                            viewer_cert_, {did});
  }

  // Waits for a message of the party that match accepts.
  void Expect(const std::string& who, const std::string& what, const std::function<bool(const json::Json&)>& match) {
    EXPECT_TRUE(testkit::WaitUntil([&] { return batches_.Has(who, match); }, seconds(45)))
        << who << " never got " << what << "\n" << reports_.All() << hub_->Log();
  }

  sharing::testing::TestKey owner_device_;
  testkit::Cert viewer_cert_ = testkit::MakeCert(dir_.path(), "viewer", "ec");
  Batches batches_;
};

bool IsCamera(const json::Json& m, const std::string& did, const std::string& stream_state) {
  return m["type"] == "camera" && m["did"] == did && m.contains("stream") && m["stream"]["state"] == stream_state;
}

TEST_F(SharedStatePeer, StateChannelsCarryWhatEachPartyMaySee) {
  json::Json yard = {{"provider", "rtsp"},
                     {"name", "Yard"},
                     {"url", "rtsp://" + net_->cam_ip + ":554/stream2"},
                     {"username", "admin"},
                     {"password", "pw-5d1c"}};
  auto added = Curl("POST", "/v1/cameras", yard.dump());
  ASSERT_EQ(added.status, 201) << added.text;
  const std::string unshared = added.body["did"];
  ASSERT_EQ(Curl("PUT", "/v1/cameras/" + unshared, R"({"enabled":true})").status, 200);
  // Lists both cameras to the hub, which replays them to channels opened later.
  ASSERT_EQ(Curl("POST", "/v1/cameras/refresh").status, 200);
  Share(did_);
  StartBrowser(kStatePage, [this](const std::string& offer) { return Answer(offer); },
               [this](const std::string& path, const std::string& body) { return Post(path, body); });

  for (const std::string who : {"owner", "viewer"}) {
    Expect(who, "the hello result", [](const json::Json& m) {
      if (m["type"] != "result" || m["id"] != "h1" || m["ok"] != true || !m["features"].is_array()) return false;
      const auto& f = m["features"];
      return std::find(f.begin(), f.end(), "keyframe") != f.end() && std::find(f.begin(), f.end(), "mosaic") == f.end();
    });
    Expect(who, "the shared camera streaming", [&](const json::Json& m) { return IsCamera(m, did_, "online"); });
  }
  Expect("owner", "the other camera",
         [&](const json::Json& m) { return m["type"] == "camera" && m["did"] == unshared; });

  const json::Json layout = {{"mode", "grid"}, {"grid", {{"columns", 2}, {"order", {did_}}}}};
  auto put = Curl("PUT", "/v1/layouts/regular", layout.dump());
  ASSERT_EQ(put.status, 200) << put.text;
  Expect("owner", "the layout", [&](const json::Json& m) { return m["type"] == "layout" && m["layout"] == put.body; });

  // The camera goes away: both parties learn it, after the layout.
  camera_.child.reset();
  for (const std::string who : {"owner", "viewer"}) {
    Expect(who, "the shared camera reconnecting",
           [&](const json::Json& m) { return IsCamera(m, did_, "reconnecting"); });
  }
  EXPECT_FALSE(batches_.Has("viewer", [](const json::Json& m) { return m["type"] == "layout"; }));
  EXPECT_FALSE(batches_.Has("viewer", [&](const json::Json& m) { return m.value("did", "") == unshared; }));
  for (const std::string who : {"owner", "viewer"}) {
    std::vector<uint64_t> seqs;
    for (const auto& b : batches_.Of(who)) {
      EXPECT_EQ(b["type"], "batch");
      seqs.push_back(b["seq"]);
    }
    std::sort(seqs.begin(), seqs.end());
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1) << who;
  }
}

}  // namespace
}  // namespace tavrel::worker
