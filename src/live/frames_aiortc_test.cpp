// python3-aiortc, a WebRTC stack written apart from ours, as the viewer of
// "frames:" data channels: it puts every access unit back together from
// its fragments, and each must be byte for byte the unit the camera stream
// handed out, under the sequence number it was given. Starting with an
// "info" notice and a keyframe, units of 16,368 and 16,369 bytes, a burst
// the rate-limited link cannot carry (the gaps in the numbers are exactly
// the units dropped), a new "info" when the slot moves to the camera's
// H.265 stream, and "clock" notices of a stream whose playback clock knows the time.
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live/aiortc_testing.h"
#include "live/frames_slot.h"
#include "live/frames_testing.h"
#include "live/rtc_engine.h"
#include "live/rtc_errors.h"
#include "live/rtc_testing.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "webrtc/transport_testing.h"

namespace tavrel::live {
namespace {

using testing::ScriptedCamera;
using testing::Sha256Hex;

// One line of the peer about one channel.
struct Line {
  std::string kind;  // "notice", "unit", "bad", ...
  nlohmann::json notice;
  uint32_t seq = 0, ts = 0;
  int flags = 0;
  size_t size = 0;
  std::string sha;
};

std::vector<Line> LinesOf(const std::string& state, const std::string& label) {
  std::vector<Line> out;
  std::istringstream in(state);
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream words(text);
    Line l;
    std::string of;
    words >> l.kind >> of;
    if (of != label) continue;
    if (l.kind == "notice") {
      std::string rest;
      std::getline(words, rest);
      l.notice = nlohmann::json::parse(rest);
    } else if (l.kind == "unit") {
      words >> l.seq >> l.flags >> l.ts >> l.size >> l.sha;
    }
    if (l.kind == "open" || l.kind == "closed") continue;
    out.push_back(std::move(l));
  }
  return out;
}

class FramesAiortcTest : public testing::AiortcViewerTest {
 protected:
  void SetUp() override {
    AiortcViewerTest::SetUp();
    if (IsSkipped()) return;
    h264_ = testing::MakeClip(dir_.path(), "H264", 320, 240, 30, 15);
    h265_ = testing::MakeClip(dir_.path(), "H265", 320, 240, 15, 15);
    ASSERT_EQ(h264_.units.size(), 30u);
    ASSERT_EQ(h265_.units.size(), 15u);
  }

  // Starts the peer with the channels and answers its offer.
  void Open(const std::string& labels, StreamSource source) {
    SessionOptions o;
    o.source = std::move(source);
    AiortcViewerTest::Open("frames_peer.py", {labels}, std::move(o));
  }
  bool Reported(const std::function<bool(const std::string&)>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return testkit::WaitUntil([&] { return done(State()); }, limit);
  }
  // Pushes a unit into the camera and keeps what the stream handed out.
  void Push(ScriptedCamera& cam, const std::vector<uint8_t>& unit) {
    cam.Push(unit, ts_);
    ts_ += 3600;
  }

  testing::Clip h264_, h265_;
  uint32_t ts_ = 90'000;
};

TEST_F(FramesAiortcTest, ReassemblesTheStreamsAccessUnitsByteForByte) {
  const std::string label = "frames:cam1:hd", clocked_label = "frames:mihome:cam2:sd";
  ScriptedCamera cam({"H264"});
  ScriptedCamera sd({"H265"});
  StreamOptions clocked_options;
  // Recording time of every other unit is known; those are shown, the rest
  // decoded only.
  clocked_options.playback_clock = [](uint32_t ts) -> std::optional<std::pair<int64_t, bool>> {
    if ((ts / 3600) % 2 == 1) return std::nullopt;
    return std::pair<int64_t, bool>{1'700'000'000'000 + ts / 90, (ts / 3600) % 4 == 2};
  };
  ScriptedCamera clocked({"H264"}, clocked_options);
  const std::string refused = "frames:cam1:HD";
  Open(label + "," + clocked_label + "," + refused, [&](const std::string& did, const std::string& quality) -> std::shared_ptr<Stream> {
    if (did == "cam1") return quality == "hd" ? cam.stream : sd.stream;
    if (did == "cam2" && quality == "sd") return clocked.stream;
    throw StreamError(std::string(kCodeCameraNotFound), "no such camera");
  });
  ASSERT_TRUE(cam.WaitDial(0)) << State() << peer_->Log();

  // What the stream hands out, by RTP timestamp.
  std::mutex mu;
  std::map<uint32_t, Frame> handed;
  std::map<std::string, std::vector<uint32_t>> order;  // by codec: one per stream here
  FrameSubscriber keep = [&](const Frame& f) {
    std::lock_guard lock(mu);
    handed[f.timestamp] = f;
    order[f.codec].push_back(f.timestamp);
  };
  auto unsub = cam.stream->SubscribeFrames(keep, false);
  auto index_of = [&](uint32_t ts, const std::string& codec = "H264") {
    std::lock_guard lock(mu);
    const auto& o = order[codec];
    return std::find(o.begin(), o.end(), ts) - o.begin();
  };
  auto has_unit = [&](const std::string& state) {
    for (const auto& l : LinesOf(state, label))
      if (l.kind == "unit") return true;
    return false;
  };
  // Play until the channel is open and a first group went out.
  for (int i = 0; !has_unit(State()) && i < 300; ++i) {
    Push(cam, h264_.units[i % 15]);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  ASSERT_TRUE(has_unit(State())) << State() << peer_->Log();

  // A keyframe, units of exactly one and just over one message, the rest
  // of the group.
  uint32_t exact_ts = 0, over_ts = 0;
  Push(cam, h264_.units[15]);
  exact_ts = ts_;
  Push(cam, testing::PadUnit(h264_.units[16], "H264", 16'368));
  over_ts = ts_;
  Push(cam, testing::PadUnit(h264_.units[17], "H264", 16'369));
  for (size_t i = 18; i < 30; ++i) Push(cam, h264_.units[i]);

  // A burst the link cannot carry: 4 MB against 4 Mbit/s.
  hosts_->hub.Exec("tc qdisc add dev th0 root tbf rate 4mbit burst 16kb latency 400ms");
  for (int i = 0; i < 40; ++i) Push(cam, testing::PadUnit(h264_.units[1 + i % 14], "H264", 100'000));
  // Keyframes again until one finds the channel clear and arrives.
  uint32_t after_burst = 0;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        Push(cam, h264_.units[0]);
        uint32_t key = ts_ - 3600;
        Push(cam, h264_.units[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const auto& l : LinesOf(State(), label))
          if (l.kind == "unit" && index_of(l.ts) > index_of(over_ts) + 40) after_burst = key;
        return after_burst != 0;
      },
      std::chrono::seconds(40)))
      << State();
  hosts_->hub.Exec("tc qdisc del dev th0 root");

  // The viewer moves the slot to the camera's SD stream, which is H.265:
  // HD stays on screen until SD's first keyframe, announced by a new "info".
  auto slot = std::dynamic_pointer_cast<FramesSlot>(session_->SlotFor(label));
  ASSERT_TRUE(slot);
  slot->Retarget("cam1", "sd", std::nullopt);
  ASSERT_TRUE(sd.WaitDial(0));
  auto sd_unsub = sd.stream->SubscribeFrames(keep, false);
  ASSERT_TRUE(testkit::WaitUntil([&] {
    for (const auto& u : h265_.units) Push(sd, u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& l : LinesOf(State(), label))
      if (l.kind == "unit" && (l.flags & kFrameH265)) return true;
    return false;
  })) << State();
  sd_unsub();

  // The recording's stream.
  ASSERT_TRUE(clocked.WaitDial(0));
  ASSERT_TRUE(testkit::WaitUntil([&] {
    for (int i = 0; i < 15; ++i) {
      clocked.Push(h264_.units[i], ts_);
      ts_ += 3600;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int units = 0;
    for (const auto& l : LinesOf(State(), clocked_label)) units += l.kind == "unit";
    return units >= 20;
  })) << State();
  unsub();

  // Checks on the camera's channel.
  auto lines = LinesOf(State(), label);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].kind, "notice");
  EXPECT_EQ(lines[0].notice, nlohmann::json::parse(R"({"type":"info","codec":"H264","did":"cam1","quality":"hd"})"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1].kind, "unit");
  EXPECT_TRUE(lines[1].flags & kFrameKeyframe);
  std::map<std::string, std::optional<Line>> anchor;  // by codec
  int checked = 0, gaps = 0, h265_infos = 0;
  uint32_t last_seq = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    EXPECT_NE(l.kind, "bad");
    if (l.kind == "notice" && l.notice["type"] == "info" && l.notice["codec"] == "H265") {
      ++h265_infos;
      ASSERT_LT(i + 1, lines.size());
      EXPECT_EQ(lines[i + 1].flags, kFrameKeyframe | kFrameH265) << "the new info comes right before the H.265 keyframe";
    }
    if (l.kind != "unit") continue;
    Frame f;
    {
      std::lock_guard lock(mu);
      auto it = handed.find(l.ts);
      if (it == handed.end()) continue;  // replayed before the test listened
      f = it->second;
    }
    EXPECT_EQ(l.size, f.size()) << "ts " << l.ts;
    EXPECT_EQ(l.sha, Sha256Hex(*f.data)) << "ts " << l.ts;
    EXPECT_EQ(bool(l.flags & kFrameKeyframe), f.keyframe) << "ts " << l.ts;
    EXPECT_EQ(bool(l.flags & kFrameH265), f.codec == "H265") << "ts " << l.ts;
    if (l.ts == exact_ts) {
      EXPECT_EQ(l.size, 16'368u);
    }
    if (l.ts == over_ts) {
      EXPECT_EQ(l.size, 16'369u);
    }
    // Units are numbered in the order their stream handed them out, sent
    // or not, so every gap is units left out.
    auto& a = anchor[f.codec];
    if (!a) {
      a = l;
    } else {
      EXPECT_EQ(static_cast<int64_t>(l.seq - a->seq), index_of(l.ts, f.codec) - index_of(a->ts, f.codec)) << "ts " << l.ts;
    }
    if (checked > 0) gaps += static_cast<int>(l.seq - last_seq) - 1;
    last_seq = l.seq;
    ++checked;
  }
  EXPECT_GT(checked, 40);
  EXPECT_GT(gaps, 0) << "the burst dropped nothing";
  EXPECT_EQ(h265_infos, 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(handed[exact_ts].size(), 16'368u);
    EXPECT_EQ(handed[over_ts].size(), 16'369u);
  }

  // A label the hub does not take: one error notice, then the channel closes.
  auto no = LinesOf(State(), refused);
  ASSERT_EQ(no.size(), 1u) << State();
  EXPECT_EQ(no[0].notice, nlohmann::json::parse(R"({"type":"error","code":"camera_not_found",)"
                                                R"("message":"frames channel needs the label frames:<did>:<hd|sd> and must be ordered and reliable"})"));
  EXPECT_NE(State().find("closed " + refused + "\n"), std::string::npos) << State();

  // Checks on the recording's channel: each unit whose time is known comes
  // right after a "clock" notice with its number.
  auto rec = LinesOf(State(), clocked_label);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec[0].notice["did"], "cam2");
  int clocks = 0;
  for (size_t i = 1; i < rec.size(); ++i) {
    if (rec[i].kind != "unit") continue;
    bool known = (rec[i].ts / 3600) % 2 == 0;
    bool has_clock = rec[i - 1].kind == "notice" && rec[i - 1].notice["type"] == "clock";
    EXPECT_EQ(has_clock, known) << "ts " << rec[i].ts;
    if (!has_clock) continue;
    ++clocks;
    EXPECT_EQ(rec[i - 1].notice["seq"], rec[i].seq);
    EXPECT_EQ(rec[i - 1].notice["wall_ms"], 1'700'000'000'000 + rec[i].ts / 90);
    EXPECT_EQ(bool(rec[i].flags & kFrameDecodeOnly), (rec[i].ts / 3600) % 4 == 2);
  }
  EXPECT_GT(clocks, 5);
}

}  // namespace
}  // namespace tavrel::live
