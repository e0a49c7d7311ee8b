// A mosaic with the real libx264 encoder: its first unit is a keyframe, a
// retune on a viewer's falling estimate switches every viewer to the new
// process at its first keyframe, and the track's sequence numbers run on
// across the switch and their 16-bit wrap.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "live/mosaic.h"
#include "live/mosaic_testing.h"
#include "vision/decode/find_ffmpeg.h"
#include "webrtc/rtp_output.h"
#include "webrtc/rtp_packet.h"
#include "webrtc/rtp_stream_sender.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;

template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return done();
}

struct Packet {
  uint16_t seq;
  uint32_t ts;
  bool marker, key, abs_time;
};

// Whether a payload begins a keyframe: SPS or IDR alone, in a STAP-A or as
// the start of an FU-A.
bool StartsKeyframe(std::span<const uint8_t> p) {
  if (p.size() < 3) return false;
  const int type = p[0] & 0x1f;
  if (type == 24) return (p[3] & 0x1f) == 7 || (p[3] & 0x1f) == 5;
  if (type == 28) return (p[1] & 0x80) && (p[1] & 0x1f) == 5;
  return type == 7 || type == 5;
}

// The viewer's side of the track: the stack's sender numbering from near
// the wrap and stamping abs-send-time with id 3, and what it sent.
class RecordedTrack : public webrtc::RtpOutput {
 public:
  RecordedTrack() {
    webrtc::RtpSenderConfig c;
    c.payload_type = 96;
    c.abs_send_time_id = 3;
    c.first_sequence = 65500;
    sender = std::make_shared<webrtc::RtpStreamSender>(c, *this, base::SystemClock());
  }
  bool SendRtp(std::span<const uint8_t> bytes) override {
    auto v = webrtc::ParseRtp(bytes);
    if (!v) return false;
    std::lock_guard lock(mu);
    packets.push_back({v->sequence, v->timestamp, v->marker, StartsKeyframe(v->payload), v->Extension(3).has_value()});
    return true;
  }
  bool SendRtcp(std::span<const uint8_t>) override { return true; }
  std::vector<Packet> Sent() {
    std::lock_guard lock(mu);
    return packets;
  }

  std::shared_ptr<webrtc::RtpStreamSender> sender;
  std::mutex mu;
  std::vector<Packet> packets;
};

TEST(MosaicPeerTest, ARetuneSwitchesViewersAtTheNewProcesssFirstKeyframe) {
  base::Clock& clock = base::SystemClock();
  TimerQueue timers(clock);
  MosaicHub hub(clock, testing::IdleFeeds(),
                {[] { return decode::FindFFmpeg(""); }, [](const std::string&) { return std::string("libx264"); }, {}});
  RecordedTrack track;
  auto session = std::make_shared<testing::FakeMosaicSession>();
  auto sub = std::make_shared<MosaicSub>(
      session, "1",
      [&](const MosaicPacket& p) {
        webrtc::RtpView v;
        v.payload = p.payload;
        v.timestamp = p.timestamp;
        v.marker = p.marker;
        track.sender->SendPacket(v);
      },
      "owner", 3, timers, clock);
  const MosaicPlan plan = PlanMosaic(0, 0, {{"a", {}, {}, 320, 180}, {"b", {}, {}, 320, 180}});
  hub.Join(sub, plan, {});
  auto feed = hub.Acquire("owner", "a", 320, 180, {});
  feed->Put(testing::FlatPicture(320, 180, 180, 60), clock.NowMs());
  auto m = sub->mosaic();
  ASSERT_TRUE(m);

  ASSERT_TRUE(WaitFor([&] { return track.Sent().size() > 20; }, 20s)) << session->messages().back();
  EXPECT_EQ(session->Last()["state"], "live");

  // The estimate falls by more than 3 %: the rate follows it down at once
  // and a standby with that rate takes over at its first keyframe.
  std::this_thread::sleep_for(1100ms);
  sub->SetRemb(1'000'000, clock.NowMs());
  sub->SetRemb(150'000, clock.NowMs());
  ASSERT_TRUE(WaitFor([&] { return m->figures().rate == 150000; }, 20s));
  const int standby = m->figures().standby_pid;  // 0 when it took over already
  ASSERT_TRUE(WaitFor([&] { return m->figures().standby_pid == 0; }, 20s));
  if (standby != 0) EXPECT_EQ(m->figures().current_pid, standby);
  const size_t at_switch = track.Sent().size();
  ASSERT_TRUE(WaitFor([&] { return track.Sent().size() > at_switch + 20; }, 20s));
  EXPECT_TRUE(WaitFor([&] { return session->Last().value("bitrate", 0) == 150000; }, 5s)) << session->Last();
  hub.Leave(sub);
  sub->Stop();
  hub.Release(feed);

  const auto sent = track.Sent();
  ASSERT_TRUE(sent[0].key);  // the first unit is a keyframe
  int keys = 0;
  bool wrapped = false;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].abs_time) << i;
    if (i == 0) continue;
    EXPECT_EQ(sent[i].seq, static_cast<uint16_t>(sent[i - 1].seq + 1)) << i;
    EXPECT_GE(static_cast<int32_t>(sent[i].ts - sent[i - 1].ts), 0) << i;
    wrapped |= sent[i].seq < sent[i - 1].seq;
    // A unit's first packet follows a marker.
    if (sent[i].key && sent[i - 1].marker) ++keys;
  }
  EXPECT_TRUE(wrapped);
  // The old processes' next keyframes are 10 s of pictures away: the later
  // keyframes are the first units of the processes that took over.
  EXPECT_GE(keys, 1);
}

}  // namespace
}  // namespace tavrel::live
