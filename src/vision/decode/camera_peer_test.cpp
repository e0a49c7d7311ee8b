// A real camera into the decoder: the RTSP test server (GStreamer's x264enc
// and x265enc behind rtph264pay and rtph265pay with config-interval=-1)
// dialled into a live stream, whose frame-hub subscriber pushes each access unit (its buffer
// shared, not copied) into a decoder; the pictures carry the packets'
// timestamps. Only this test links live: the decoder itself never does.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "live/stream.h"
#include "provider/rtsp/provider.h"
#include "provider/rtsp/test_peer.h"
#include "store/store.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "vision/decode/decoder.h"
#include "vision/decode/time_limit_testing.h"

namespace tavrel::decode {
namespace {

TEST(CameraPeerTest, PicturesCarryTheCameraPacketsTimestamps) {
  ASSERT_TRUE(testkit::HaveRoot()) << "needs root for network namespaces";
  provider::rtsp::testing::CameraNet net(79);
  testkit::TempDir dir;
  auto db = store::Store::Open(dir.path());
  provider::rtsp::Options o;
  o.store = db.get();
  provider::rtsp::Provider rtsp(std::move(o));
  for (const std::string codec : {"h264", "h265"}) {
    auto server = net.Rtsp({"--codec", codec, "--user", "admin", "--password", "pw"});
    provider::Connection c;
    c.name = "Hall";
    c.url = "rtsp://admin:pw@10.79.0.2/cam";
    const provider::Camera cam = rtsp.Add(c);
    net.hub.Call([&] {
      Config cfg;
      cfg.codec = codec == "h264" ? "H264" : "H265";
      cfg.width = 160;
      cfg.height = 120;
      cfg.queue_len = 32;
      cfg.logf = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
      auto decoder = Decoder::New(cfg);
      decoder->SetMode(Mode::kPaced, 0);
      decoder->Start();
      std::mutex mu;
      std::set<uint32_t> pushed;
      auto stream = rtsp.Stream(cam, provider::StreamOptions{"main"});
      auto sub = stream->Subscribe(
          [&](const live::Frame& f) {
            {
              std::lock_guard lock(mu);
              pushed.insert(f.timestamp);
            }
            decoder->Push({f.codec, f.data, f.timestamp, f.keyframe});
          },
          false);
      std::vector<uint32_t> got;
      try {
        for (int i = 0; i < 15; ++i) {
          testing::TimeLimit limit(std::chrono::seconds(30));
          Frame f = decoder->NextOr(limit.token());
          got.push_back(f.timestamp);
          EXPECT_EQ(f.image->w(), 160);
          decoder->Recycle(std::move(f));
        }
      } catch (const std::exception& e) {
        const Stats st = decoder->GetStats();
        ADD_FAILURE() << codec << ": " << e.what() << " after " << got.size() << " pictures; packets in "
                      << st.packets_in << ", fed " << st.packets_fed << ", decoded " << st.frames_decoded << ", lost "
                      << st.frames_lost << ", restarts " << st.restarts << ", last failure " << st.last_failure;
      }
      sub.unsubscribe();
      stream->Close();
      decoder->Close();
      std::lock_guard lock(mu);
      for (uint32_t ts : got) EXPECT_TRUE(pushed.count(ts)) << codec << " " << ts;
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << codec;
      EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), got.size()) << codec;
      // x264's sliced threads cut each key frame into slices and the
      // payloader sends SPS and PPS before every one: dropped before
      // ffmpeg, they cost no extra picture and so no restart.
      const Stats st = decoder->GetStats();
      EXPECT_EQ(st.restarts, 0u) << codec << ": " << st.last_failure;
    });
    rtsp.Remove(cam.did);
  }
}

}  // namespace
}  // namespace tavrel::decode
