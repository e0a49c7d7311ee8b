// The grid mosaic as a user meets it: the built tavrel serving four
// gst-rtsp-server cameras of one solid colour each (or of moving noise),
// added through the API, and headless Chromium in its own namespace opening
// a live session through the routes (with the owner's certificate or a
// share viewer's). Its "state" channel's hello names "mosaic2", a
// renegotiation adds the mosaic m-line and a "mosaic" request asks for the
// cells; the page measures what it decodes and reports every mosaic
// message.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json.h"
#include "live/mosaic_browser_testing.h"
#include "sharing/test_signer.h"
#include "worker/cameras/served_camera_testing.h"
#include "worker/owner/owner_api_testing.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

constexpr int kNet = 88;

json::Json ColourCamera(size_t i, const std::string& base_url) {
  return {{"provider", "rtsp"},
          {"name", "Colour " + std::to_string(i)},
          {"url", base_url + "/cam"},
          {"sd_url", base_url + "/sub"}};
}

class MosaicServePeer : public testing::ServedCameraTest {
 protected:
  // Camera i is the RTSP server on port 554 + i of the camera's namespace.
  void SetUp() override {
    Serve(kNet, Picture(0), [](const std::string& url) { return ColourCamera(0, url); });
    if (IsSkipped() || HasFatalFailure()) return;
    dids_.push_back(did_);
    for (size_t i = 1; i < std::size(live::testing::kMosaicColours); ++i) {
      const std::string port = std::to_string(554 + i);
      auto args = Picture(i);
      args.insert(args.end(), {"--address", "0.0.0.0", "--port", port});
      cameras_.push_back(provider::rtsp::testing::StartRtspServer(args, net_->InCam()));
      auto added = Curl("POST", "/v1/cameras", ColourCamera(i, "rtsp://" + net_->cam_ip + ":" + port).dump());
      ASSERT_EQ(added.status, 201) << added.text << hub_->Log();
      dids_.push_back(added.body["did"]);
      ASSERT_EQ(Curl("PUT", "/v1/cameras/" + dids_.back(), R"({"enabled":true})").status, 200);
    }
    // The hello offers the mosaic once the start-up's encoder check chose one.
    ASSERT_TRUE(
        testkit::WaitUntil([&] { return hub_->Log().find("grid mosaic encoder") != std::string::npos; }, seconds(60)))
        << hub_->Log();
  }

  // Camera i's picture: the i-th colour.
  virtual std::vector<std::string> Picture(size_t i) { return {"--color", "#" + live::testing::kMosaicColours[i].hex}; }

  void Pair(const std::filesystem::path& data_dir) override {
    testing::PairOwnerAccount(data_dir, owner_device_, owner_);
  }

  // Chromium, as the party of `cert`, opens a session whose mosaic has a
  // cell of cell_w x cell_h for each of `dids`; reports from here on are
  // its own.
  void Open(const testkit::Cert& cert, const std::vector<std::string>& dids, int cell_w = 320, int cell_h = 180) {
    browser_.reset();
    page_.reset();
    from_ = reports_.Lines().size();
    StartBrowser(live::testing::MosaicPage(dids, cell_w, cell_h),
                 [this, &cert](const std::string& offer) { return Create(cert, offer); });
  }

  // A live session with no camera tracks: the mosaic comes later, over
  // the "state" channel.
  std::string Create(const testkit::Cert& cert, const std::string& offer) {
    auto r = CurlApi(net_->hub.name(), &cert, "POST", "/v1/live/sessions",
                     json::Json({{"sdp", offer}, {"tracks", json::Json::array()}}).dump());
    if (r.status != 201) {
      reports_.Add("hub answered " + std::to_string(r.status) + " " + r.text);
      return "";
    }
    std::lock_guard lock(mu_);
    session_ = r.body["id"];
    return r.body["sdp"];
  }

  std::string Session() {
    std::lock_guard lock(mu_);
    return session_;
  }

  // The mosaic's ffmpeg processes in the hub's namespace: its encoders
  // (which read NV12) and its cell decoders (which write it).
  int MosaicProcesses() {
    int n = 0;
    std::istringstream pids(testkit::Run({"ip", "netns", "pids", net_->hub.name()}).out);
    for (std::string pid; pids >> pid;) {
      std::ifstream in("/proc/" + pid + "/cmdline");
      const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find("ffmpeg") != std::string::npos && cmdline.find(std::string("nv12\0", 5)) != std::string::npos)
        ++n;
    }
    return n;
  }

  std::optional<json::Json> Next(const std::string& prefix, const std::function<bool(const json::Json&)>& ok,
                                 seconds limit) {
    return live::testing::NextReport(reports_, prefix, ok, limit, from_);
  }

  // Every mosaic message the current page received so far.
  std::vector<json::Json> Messages() {
    std::vector<json::Json> out;
    const auto lines = reports_.Lines();
    for (size_t i = from_; i < lines.size(); ++i) {
      if (lines[i].starts_with("mosaic {")) out.push_back(json::Parse(lines[i].substr(7)));
    }
    return out;
  }

  std::string Failure() { return reports_.All() + hub_->Log(); }

  std::vector<provider::rtsp::testing::RtspServer> cameras_;  // cameras 1 to 3
  std::vector<std::string> dids_;
  size_t from_ = 0;
  sharing::testing::TestKey owner_device_;
  testkit::Cert viewer_cert_ = testkit::MakeCert(dir_.path(), "viewer", "ec");
  std::mutex mu_;
  std::string session_;  // the last one created; guarded by mu_
};

TEST_F(MosaicServePeer, AGridOfFourCamerasShowsEachCameraInItsQuadrant) {
  Open(owner_, dids_);
  auto features = Next(
      "features ", [](const json::Json&) { return true; }, seconds(45));
  ASSERT_TRUE(features) << Failure();
  // "mosaic" comes after "handover", the last of the others.
  ASSERT_GE(features->size(), 2u);
  EXPECT_EQ((*features)[features->size() - 2], "handover") << *features;
  EXPECT_EQ(features->back(), "mosaic") << *features;

  auto seen = live::testing::NextSeen(
      reports_, [](const json::Json& s) { return live::testing::Settled(s) && s["colours"].size() == 4; }, seconds(90),
      from_);
  ASSERT_TRUE(seen) << Failure();
  live::testing::ExpectGridOfFour(*seen, dids_);
  EXPECT_TRUE(Next(
      "seen ", [](const json::Json& s) { return s["fps"].get<double>() >= 10; }, seconds(30)))
      << Failure();

  // The "state" channel's message: the layout settled at the decoded size,
  // every cell live, their rectangles row by row.
  auto live = Next(
      "mosaic ",
      [](const json::Json& m) {
        return m["state"] == "live" && std::all_of(m["cells"].begin(), m["cells"].end(),
                                                   [](const json::Json& c) { return c["state"] == "live"; });
      },
      seconds(10));
  ASSERT_TRUE(live) << Failure();
  EXPECT_EQ((*live)["layout"], 1);
  EXPECT_EQ((*live)["w"], 640);
  EXPECT_EQ((*live)["h"], 360);
  EXPECT_EQ((*live)["encoder"], "libx264");
  EXPECT_GT((*live)["bitrate"].get<int64_t>(), 0);
  ASSERT_EQ((*live)["cells"].size(), 4u) << *live;
  for (size_t i = 0; i < 4; ++i) {
    const auto& c = (*live)["cells"][i];
    EXPECT_EQ(c["did"], dids_[i]);
    EXPECT_EQ(c["x"], i % 2 * 320) << c;
    EXPECT_EQ(c["y"], i / 2 * 180) << c;
    EXPECT_EQ(c["w"], 320) << c;
    EXPECT_EQ(c["h"], 180) << c;
  }

  // Closing the session ends the mosaic: its encoder and its four cell
  // decoders go.
  EXPECT_TRUE(testkit::WaitUntil([&] { return MosaicProcesses() >= 5; }, seconds(30)));
  ASSERT_EQ(Curl("DELETE", "/v1/live/sessions/" + Session()).status, 204);
  EXPECT_TRUE(testkit::WaitUntil([&] { return MosaicProcesses() == 0; }, seconds(30))) << hub_->Log();
}

// Cameras whose pictures need more bits than a 600 kbit/s link carries.
class NoisyMosaicServePeer : public MosaicServePeer {
 protected:
  std::vector<std::string> Picture(size_t) override { return {"--snow"}; }
};

TEST_F(NoisyMosaicServePeer, UnderA600kbitLinkTheRateFallsBelowTheBudgetAndPicturesKeepComing) {
  Open(owner_, dids_, 640, 360);
  live::testing::ExpectRateFallsUnderThrottle(reports_, from_, [this] {
    net_->hub.Exec("tc qdisc add dev " + viewer_link_ + " root tbf rate 600kbit burst 16kb latency 400ms");
  });
}

// A camera that goes away stalls its own cell, which the message marks
// "camera_offline", while the grid goes on with the others.
TEST_F(MosaicServePeer, ACameraThatGoesAwayStallsItsCellAlone) {
  Open(owner_, dids_);
  ASSERT_TRUE(live::testing::NextSeen(
      reports_, [](const json::Json& s) { return live::testing::Settled(s) && s["colours"].size() == 4; }, seconds(90),
      from_))
      << Failure();
  cameras_[2].child.reset();
  const auto offline = [](const json::Json& c) { return c["state"] == "stalled" && c["code"] == "camera_offline"; };
  auto stalled = Next(
      "mosaic ", [&](const json::Json& m) { return m["cells"].size() == 4 && offline(m["cells"][3]); }, seconds(60));
  ASSERT_TRUE(stalled) << Failure();
  EXPECT_EQ((*stalled)["state"], "live");
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(offline((*stalled)["cells"][i])) << *stalled;
  // The camera's streams pause while the hub probes a new camera, so the
  // others may stall for a while too, but they come back and pictures keep
  // coming.
  from_ = reports_.Lines().size();
  auto after = Next(
      "seen ",
      [&](const json::Json& s) {
        if (s["colours"].size() != 4 || !offline(s["colours"][3])) return false;
        json::Json others = s;
        others["colours"].erase(3);
        return live::testing::Settled(others);
      },
      seconds(60));
  ASSERT_TRUE(after) << Failure();
  const int64_t decoded = (*after)["decoded"];
  EXPECT_TRUE(Next(
      "seen ", [&](const json::Json& s) { return s["decoded"].get<int64_t>() > decoded + 30; }, seconds(30)))
      << Failure();
}

// A share viewer asking for a shared and an unshared camera gets one cell
// with no pixel of the other, and no message names it; the owner asking
// the same gets both.
TEST_F(MosaicServePeer, AShareViewersGridHoldsOnlyItsSharedCamera) {
  testing::StoreLiveShare(dir_ / "config" / "tavrel", ListeningWorkerIds(hub_->Log()).at(0), owner_device_,
                          viewer_cert_, {dids_[0]});
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "share viewer" : "owner");
    Open(shared ? viewer_cert_ : owner_, {dids_[0], dids_[1]});
    auto seen = live::testing::NextSeen(
        reports_, [&](const json::Json& s) { return live::testing::SettledOrMiscounted(s, shared ? 1 : 2); },
        seconds(60), from_);
    ASSERT_TRUE(seen) << Failure();
    live::testing::ExpectSharedCellOnly(*seen, shared, dids_[0]);
    const auto messages = Messages();
    EXPECT_FALSE(messages.empty());
    for (const auto& m : messages) {
      if (shared) {
        EXPECT_EQ(m.dump().find(dids_[1]), std::string::npos) << m;
      }
    }
  }
}

// The owner revoking the share through the routes closes the viewer's
// session, and with it the viewer's mosaic.
TEST_F(MosaicServePeer, RevokingTheShareEndsTheViewersMosaic) {
  const std::string worker_id = ListeningWorkerIds(hub_->Log()).at(0);
  testing::StoreLiveShare(dir_ / "config" / "tavrel", worker_id, owner_device_, viewer_cert_, {dids_[0]});
  Open(viewer_cert_, {dids_[0]});
  ASSERT_TRUE(live::testing::NextSeen(
      reports_, [](const json::Json& s) { return live::testing::SettledOrMiscounted(s, 1); }, seconds(60), from_))
      << Failure();
  EXPECT_TRUE(testkit::WaitUntil([&] { return MosaicProcesses() >= 2; }, seconds(30)));  // its encoder and decoder

  ASSERT_EQ(Curl("GET", "/v1/status").body["live"]["sessions"], 1);

  const sharing::Revocation revoke{"g1", 1, worker_id, 1'700'000'200};
  auto r = Curl("POST", "/v1/grants/revocations",
                json::Json({{"blob", SignedDocument(revoke.Body(), owner_device_)}}).dump());
  ASSERT_EQ(r.status, 204) << r.text;
  EXPECT_TRUE(testkit::WaitUntil([&] { return MosaicProcesses() == 0; }, seconds(30))) << hub_->Log();
  EXPECT_TRUE(testkit::WaitUntil([&] { return Curl("GET", "/v1/status").body["live"]["sessions"] == 0; }))
      << Curl("GET", "/v1/status").text;
}

}  // namespace
}  // namespace tavrel::worker
