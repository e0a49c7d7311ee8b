// A scripted HD decoder, packets with hand-made parameter sets and a peek
// at the feed's group of pictures, so HD feed tests and the GOP fuzz entry
// drive a feed on a FakeClock without ffmpeg. Every wait has a limit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "codec/bit_writer.h"
#include "vision/pipeline/hd_feed.h"
#include "vision/pipeline/pipeline_testing.h"
#include "vision/pipeline/sources.h"

namespace tavrel::vision::pipeline {

struct HDFeedTesting {
  static std::pair<size_t, uint64_t> Group(const HDFeed& f) {
    std::lock_guard lock(f.mu_);
    return {f.gop_.size(), f.gop_.bytes()};
  }
  // The group's bounds and shape: at most 300 packets and 16 MiB, its byte
  // count the sum of its packets', a key packet first.
  static bool GroupHolds(const HDFeed& f) {
    std::lock_guard lock(f.mu_);
    uint64_t sum = 0;
    for (const auto& p : f.gop_.packets()) sum += p.data ? p.data->size() : 0;
    return f.gop_.size() <= kGOPMaxPackets && f.gop_.bytes() <= kGOPMaxBytes && sum == f.gop_.bytes() &&
           (f.gop_.empty() || f.gop_.packets().front().keyframe);
  }
  static bool StartArmed(const HDFeed& f) {
    std::lock_guard lock(f.mu_);
    return f.start_t_ != 0;
  }
};

namespace hdtest {

// An SPS unit (with its start code) of that size: H.264 with frame
// cropping (4:4:4 when a side is odd, so any size can be written), or
// H.265 with the size as coded.
inline base::Bytes Sps(const std::string& codec, int64_t w, int64_t h) {
  codec::BitWriter b;
  base::Bytes unit = {0, 0, 0, 1};
  if (codec == "H264") {
    const bool odd = w % 2 != 0 || h % 2 != 0;
    const int64_t unit_px = odd ? 1 : 2;
    const int64_t mbs_w = (w + 15) / 16, mbs_h = (h + 15) / 16;
    unit.push_back(0x67);
    b.Bits(odd ? 244 : 100, 8);  // high profiles carry chroma_format_idc
    b.Bits(0, 8);
    b.Bits(40, 8);
    b.Ue(0);            // sps id
    b.Ue(odd ? 3 : 1);  // chroma_format_idc
    if (odd) b.Flag(false);
    b.Ue(0);  // bit depths
    b.Ue(0);
    b.Flag(false);
    b.Flag(false);  // no scaling matrix
    b.Ue(0);        // log2_max_frame_num_minus4
    b.Ue(2);        // poc type
    b.Ue(1);        // refs
    b.Flag(false);
    b.Ue(uint32_t(mbs_w - 1));
    b.Ue(uint32_t(mbs_h - 1));
    b.Flag(true);  // frame_mbs_only
    b.Flag(true);  // direct_8x8
    const int64_t cut_w = mbs_w * 16 - w, cut_h = mbs_h * 16 - h;
    b.Flag(cut_w != 0 || cut_h != 0);
    if (cut_w != 0 || cut_h != 0) {
      b.Ue(0);
      b.Ue(uint32_t(cut_w / unit_px));
      b.Ue(0);
      b.Ue(uint32_t(cut_h / unit_px));
    }
    b.Flag(false);  // no VUI
  } else {
    unit.insert(unit.end(), {0x42, 0x01});
    b.Bits(0, 4);  // vps id
    b.Bits(0, 3);  // one sub-layer
    b.Flag(true);  // temporal id nesting
    b.Bits(1, 8);  // profile space, tier, Main
    b.Bits(0x60000000, 32);
    b.Bits(0x9, 4);
    b.Bits(0, 32);
    b.Bits(0, 12);
    b.Bits(93, 8);  // level 3.1
    b.Ue(0);        // sps id
    b.Ue(1);        // 4:2:0
    b.Ue(uint32_t(w));
    b.Ue(uint32_t(h));
    b.Flag(false);  // no conformance window
  }
  b.Flag(true);  // rbsp stop bit
  const base::Bytes payload = codec::AddEmulationPrevention(b.bytes());
  unit.insert(unit.end(), payload.begin(), payload.end());
  return unit;
}

// A key access unit: SPS (when w > 0) and an IDR slice; `pad` bytes of
// slice data make its size.
inline std::shared_ptr<const base::Bytes> Key(const std::string& codec, int64_t w, int64_t h, size_t pad = 16) {
  auto b = std::make_shared<base::Bytes>(w > 0 ? Sps(codec, w, h) : base::Bytes{});
  if (codec == "H264") {
    b->insert(b->end(), {0, 0, 0, 1, 0x65, 0x88});
  } else {
    b->insert(b->end(), {0, 0, 0, 1, 0x26, 0x01, 0xaf});
  }
  b->resize(b->size() + pad, 0x5a);
  return b;
}

// A later access unit of `n` bytes (at least 8): a reference slice, or one
// no later picture refers to (H.264 nal_ref_idc 0; H.265 TRAIL_N).
inline std::shared_ptr<const base::Bytes> Delta(const std::string& codec, bool reference, size_t n = 16) {
  auto b = std::make_shared<base::Bytes>();
  if (codec == "H264") {
    b->insert(b->end(), {0, 0, 0, 1, uint8_t(reference ? 0x41 : 0x01), 0x9a});
  } else {
    b->insert(b->end(), {0, 0, 0, 1, uint8_t(reference ? 0x02 : 0x00), 0x01, 0xd0});
  }
  if (b->size() < n) b->resize(n, 0x5a);
  return b;
}

// The HD decoder stand-in: a scripted source made for a configuration,
// delivering pictures of the configured size.
class FakeHD : public ScriptedSource {
 public:
  explicit FakeHD(decode::Config c) : cfg(std::move(c)) {}

  // Runs first in Close when set (a decoder slow to stop).
  void Close() override {
    if (before_close) before_close();
    ScriptedSource::Close();
  }

  // Hands the feed one picture and waits until its collect task has taken
  // it and come back for the next.
  bool Deliver(uint32_t ts, int64_t received_ms) {
    decode::Frame f;
    f.yuv = img::NV12::FromBuffer(cfg.width, cfg.height, base::Bytes(size_t(cfg.width * cfg.height * 3 / 2), 0x80));
    f.timestamp = ts;
    f.received_ms = received_ms;
    Feed(std::move(f));
    return WaitForWaits(0);
  }

  const decode::Config cfg;
  std::function<void()> before_close{};  // set before the feed may close it
};

// Makes FakeHDs and keeps them for the test; fails while `fail` is set.
struct FakeHDs {
  DecoderFactory factory() {
    return [this](decode::Config c) -> std::shared_ptr<FrameSource> {
      std::lock_guard lock(mu);
      if (fail) throw Error("decode: no ffmpeg here");
      made.push_back(std::make_shared<FakeHD>(std::move(c)));
      return made.back();
    };
  }
  std::shared_ptr<FakeHD> last() {
    std::lock_guard lock(mu);
    return made.empty() ? nullptr : made.back();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return made.size();
  }

  std::mutex mu;
  std::vector<std::shared_ptr<FakeHD>> made;
  bool fail = false;
};

}  // namespace hdtest
}  // namespace tavrel::vision::pipeline
