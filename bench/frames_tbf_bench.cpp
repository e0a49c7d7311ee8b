// Automatic quality under a real rate limit: python3-aiortc watches four
// "auto" frames tiles (one selected) of cameras playing about 1.5 Mbit/s
// HD and 0.4 Mbit/s SD each, while tbf holds the hub's link to 2 Mbit/s
// for 60 s, then the limit is lifted. Prints the time from the limit to the
// first step down, the tier changes per minute under the limit, the time
// from lifting it until every tile is back where its place asks, and what
// the viewer received under the limit (the peer's figure) against the
// link's rate. A plain program; needs root for its network namespaces.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "live/frames_slot.h"
#include "live/frames_testing.h"
#include "live/rtc_engine.h"
#include "live/rtc_errors.h"
#include "live/rtc_testing.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "webrtc/transport_testing.h"

namespace {

using namespace tavrel;
using namespace std::chrono;
constexpr int kTiles = 4;

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes of whole units the viewer reported so far.
size_t ReceivedBytes(const std::string& state) {
  size_t total = 0;
  std::istringstream in(state);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string kind, label;
    uint64_t seq, flags, ts, size;
    if (w >> kind >> label >> seq >> flags >> ts >> size && kind == "unit") total += size;
  }
  return total;
}

int Run() {
  if (!testkit::HaveRoot()) {
    std::fprintf(stderr, "needs root for network namespaces\n");
    return 1;
  }
  testkit::TempDir dir;
  auto hd = live::testing::MakeClip(dir.path(), "H264", 960, 540, 50, 25, 1500);
  auto sd = live::testing::MakeClip(dir.path(), "H264", 480, 270, 50, 25, 400);
  if (hd.units.empty() || sd.units.empty()) return 1;
  std::vector<std::unique_ptr<live::testing::ScriptedCamera>> cams;
  for (int i = 0; i < 2 * kTiles; ++i) cams.push_back(std::make_unique<live::testing::ScriptedCamera>(std::vector<std::string>{"H264"}));
  webrtc::testing::TwoHosts hosts;
  auto engine = live::testing::HubEngine(hosts);
  std::jthread player([&](std::stop_token stop) {
    for (uint32_t i = 0; !stop.stop_requested(); ++i) {
      for (int c = 0; c < kTiles; ++c) {
        cams[2 * c]->Push(hd.units[i % hd.units.size()], i * 3600);
        cams[2 * c + 1]->Push(sd.units[i % sd.units.size()], i * 3600);
      }
      std::this_thread::sleep_for(milliseconds(40));
    }
  });
  std::string labels;
  for (int i = 0; i < kTiles; ++i) labels += (i ? "," : "") + std::string("frames:cam") + std::to_string(i) + ":hd";
  testkit::Process peer(hosts.viewer,
                        {"/usr/bin/python3", std::string(TAVREL_LIVE_TESTDATA) + "/frames_peer.py", dir.path().string(),
                         labels, std::string(TAVREL_WEBRTC_TESTDATA)},
                        (dir.path() / "aiortc.log").string());
  if (!testkit::WaitUntil([&] { return std::filesystem::exists(dir.path() / "offer.sdp"); }, seconds(30))) return 1;
  live::SessionOptions o;
  o.source = [&](const std::string& did, const std::string& quality) -> std::shared_ptr<live::Stream> {
    int c = did.size() == 4 && did.starts_with("cam") ? did[3] - '0' : -1;
    if (c < 0 || c >= kTiles) throw live::StreamError("camera_not_found", "no such camera");
    return cams[size_t(2 * c + (quality == "sd" ? 1 : 0))]->stream;
  };
  auto session = engine->OpenSession(ReadText(dir.path() / "offer.sdp"), std::move(o));
  {
    std::ofstream out(dir.path() / "answer.tmp");
    out << session->answer();
  }
  std::filesystem::rename(dir.path() / "answer.tmp", dir.path() / "answer.sdp");

  auto tile = [&](int i) { return session->SlotFor("frames:cam" + std::to_string(i) + ":hd"); };
  auto snapshot = [&](int i) { auto t = tile(i); return t ? t->Snapshot() : live::SlotState{}; };
  if (!testkit::WaitUntil([&] {
        for (int i = 0; i < kTiles; ++i)
          if (snapshot(i).state != "live") return false;
        return true;
      }, seconds(30))) {
    std::fprintf(stderr, "tiles never went live\n");
    return 1;
  }
  const int heights[kTiles] = {540, 360, 240, 120};
  for (int i = 0; i < kTiles; ++i) {
    auto slot = std::dynamic_pointer_cast<live::FramesSlot>(tile(i));
    slot->Retarget("cam" + std::to_string(i), "auto",
                   live::SlotView{.w = heights[i] * 16 / 9, .h = heights[i], .visible = true, .selected = i == 0});
  }
  auto at_view = [&] {
    for (int i = 0; i < kTiles; ++i) {
      auto s = snapshot(i);
      if (s.state != "live" || !s.pending.empty() || s.reason == "bandwidth" || s.mode == "keyframe") return false;
      if (s.quality != (i == 0 ? "hd" : "sd")) return false;
    }
    return true;
  };
  if (!testkit::WaitUntil(at_view, seconds(30))) {
    std::fprintf(stderr, "tiles never settled\n");
    return 1;
  }
  std::this_thread::sleep_for(seconds(5));

  // Tier of each tile as the viewer sees it, sampled every 50 ms.
  auto tiers = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < kTiles; ++i) {
      auto s = snapshot(i);
      out.push_back(s.state == "paused" ? "paused" : s.quality + (s.mode == "keyframe" ? "/key" : ""));
    }
    return out;
  };
  hosts.hub.Exec("tc qdisc add dev th0 root tbf rate 2mbit burst 16kb latency 400ms");
  auto limited = steady_clock::now();
  size_t bytes0 = ReceivedBytes(ReadText(dir.path() / "state.txt"));
  double first_down_s = -1;
  int changes = 0;
  auto last = tiers();
  while (steady_clock::now() - limited < seconds(60)) {
    std::this_thread::sleep_for(milliseconds(50));
    auto now = tiers();
    for (int i = 0; i < kTiles; ++i) {
      if (now[size_t(i)] != last[size_t(i)]) ++changes;
    }
    last = now;
    if (first_down_s < 0) {
      for (int i = 0; i < kTiles; ++i)
        if (snapshot(i).reason == "bandwidth") first_down_s = duration<double>(steady_clock::now() - limited).count();
    }
  }
  size_t bytes1 = ReceivedBytes(ReadText(dir.path() / "state.txt"));
  hosts.hub.Exec("tc qdisc del dev th0 root");
  auto lifted = steady_clock::now();
  bool back = testkit::WaitUntil(at_view, seconds(180));
  double recover_s = duration<double>(steady_clock::now() - lifted).count();

  std::printf("frames auto quality under tbf 2 Mbit/s (4 tiles, HD ~1.5 Mbit/s, SD ~0.4 Mbit/s):\n");
  std::printf("  time to first step down:   %.2f s\n", first_down_s);
  std::printf("  tier changes per minute:   %d\n", changes);
  std::printf("  time to recover:           %s%.1f s\n", back ? "" : "not within ", recover_s);
  std::printf("  viewer received (aiortc):  %.0f kbit/s under the limit (link 2000 kbit/s)\n",
              double(bytes1 - bytes0) * 8 / 60 / 1000);
  std::ofstream(dir.path() / "stop").close();
  session->Close();
  player = {};
  engine->Close();
  return 0;
}

}  // namespace

int main() { return Run(); }
