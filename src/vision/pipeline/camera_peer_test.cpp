// A camera on the real ffmpeg decoder: idle it decodes keyframes only,
// motion wakes it to the paced rate, bad packets do not stop it, and
// removing it leaves no ffmpeg behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/process.h"
#include "vision/decode/find_ffmpeg.h"
#include "vision/decode/real_streams_testing.h"
#include "vision/pipeline/pipeline.h"
#include "vision/pipeline/pipeline_testing.h"

namespace tavrel::vision::pipeline {
namespace {

using namespace std::chrono_literals;

using decode::testing::EncodeLavfi;

// Both codecs, keyframes every 1 s and every 4 s, B-frames: idle, only the
// keyframes are decoded, and a new picture size mid-stream is decoded on.
TEST(CameraPeer, EachCodecAndGopIdlesOnKeyframesAndDecodesOnAfterASizeChange) {
  for (const std::string codec : {"H264", "H265"}) {
    for (const int gop : {25, 100}) {
      SCOPED_TRACE(codec + " gop " + std::to_string(gop));
      const auto still = EncodeLavfi("color=c=gray:size=640x360:rate=25", 4, codec, gop);
      // Three keyframes or more after the change: with B-frames a keyframe's
      // picture waits in ffmpeg for the next packet fed.
      const auto smaller = EncodeLavfi("color=c=gray:size=320x180:rate=25", gop == 25 ? 4 : 12, codec, gop);
      Config cfg;
      cfg.detector = std::make_shared<ScriptedDetector>(nullptr);
      auto p = Pipeline::New(cfg);
      p->Start({});
      auto cam = p->AddCamera({.id = "peer", .codec = codec});
      uint32_t ts = 0;
      size_t keys = 0;
      for (const auto* s : {&still, &smaller}) {
        for (const decode::Packet& pk : s->packets) {
          keys += pk.keyframe ? 1 : 0;
          cam->Push(codec, pk.data, ts += 3600, pk.keyframe);
          std::this_thread::sleep_for(10ms);
        }
      }
      const size_t keys_before =
          keys - static_cast<size_t>(std::count_if(smaller.packets.begin(), smaller.packets.end(),
                                                   [](const decode::Packet& pk) { return pk.keyframe; }));
      // A picture of the smaller part came out: the size change did not
      // stop the camera. (The last keyframe may wait in ffmpeg.)
      bool on = false;
      for (auto limit = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < limit && !on;) {
        on = cam->Stats().frames_analysed > keys_before;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(on) << cam->Stats().frames_analysed << " analysed of " << keys << " keyframes";
      EXPECT_EQ(cam->Stats().mode, "idle");
      EXPECT_LE(cam->Stats().frames_analysed, keys) << "idle: keyframes only";
      EXPECT_EQ(cam->Stats().decoder.last_failure, "");
      p->Close();
    }
  }
}

TEST(CameraPeer, IdleKeyframesMotionWakeBadPacketsAndCleanRemoval) {
  const auto still = EncodeLavfi("color=c=gray:size=640x360:rate=25", 4);
  const auto moving = EncodeLavfi("testsrc2=size=640x360:rate=25", 4);
  auto det = std::make_shared<ScriptedDetector>(nullptr);
  auto rec = std::make_shared<Recording>();
  Config cfg;
  cfg.detector = det;
  auto p = Pipeline::New(cfg);
  p->SetObserver(rec);
  p->Start({});
  auto cam = p->AddCamera({.id = "peer", .codec = "H264"});

  uint32_t ts = 0;
  auto play = [&](const decode::testing::Stream& s) {
    for (const decode::Packet& pk : s.packets) {
      cam->Push("H264", pk.data, ts += 3600, pk.keyframe);
      std::this_thread::sleep_for(40ms);  // real time
    }
  };
  auto wait_for = [&](auto pred) {
    for (auto limit = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < limit;) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  play(still);
  // The last keyframe's picture may wait in ffmpeg for the next packet.
  ASSERT_TRUE(wait_for([&] { return cam->Stats().frames_analysed >= 3; }))
      << cam->Stats().frames_analysed << " analysed, " << cam->Stats().decoder.frames_delivered << " delivered, "
      << cam->Stats().decoder.packets_dropped << " dropped, " << cam->Stats().decoder.last_failure;
  EXPECT_EQ(cam->Stats().mode, "idle");
  EXPECT_LE(cam->Stats().frames_analysed, 4u) << "idle: keyframes only, not the 100 pictures";
  EXPECT_EQ(det->calls(), 0u);

  // Bad packets: empty, 16 MiB, not Annex B, another codec, time going back.
  cam->Push("H264", std::make_shared<const base::Bytes>(), ts += 3600, false);
  cam->Push("H264", std::make_shared<const base::Bytes>(16 << 20, uint8_t{0}), ts += 3600, true);
  cam->Push("H264", std::make_shared<const base::Bytes>(1000, uint8_t{0x55}), ts += 3600, false);
  cam->Push("H265", moving.packets[0].data, ts += 3600, true);
  cam->Push("H264", moving.packets[1].data, ts -= 90000, false);
  cam->Push("H264", nullptr, ts, false);

  play(moving);
  ASSERT_TRUE(wait_for([&] { return det->calls() > 0; })) << "the moving picture wakes the camera";
  EXPECT_EQ(rec->Modes().front(), "awake");
  // Awake at 5 frames a second: the four seconds give about 20 pictures,
  // far below the 100 decoded.
  EXPECT_LE(cam->Stats().frames_analysed, 4u + 4 + 30);
  EXPECT_GT(cam->Stats().decoder.packets_dropped, 0u);
  EXPECT_GE(FFmpegChildren(), 1);

  p->RemoveCamera("peer");
  EXPECT_EQ(FFmpegChildren(), 0) << "the decoder's ffmpeg is reaped before RemoveCamera returns";
  p->Close();
}

}  // namespace
}  // namespace tavrel::vision::pipeline
