// Test helpers for frames channels (header only, linked by tests alone):
// ffmpeg-made H.264 and H.265 clips cut into access units, and a scripted
// camera whose every dial may bring another codec, as a camera whose
// setting changed brings it on its next connection.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "codec/test_streams.h"
#include "live/stream.h"
#include "live/test_helpers.h"
#include "testkit/process.h"

namespace tavrel::live::testing {

// An encoded clip, each access unit in the camera's length-prefixed form.
struct Clip {
  std::string codec;  // "H264" or "H265"
  std::vector<std::vector<uint8_t>> units;
};

// `frames` frames of ffmpeg's test picture (or of the lavfi `source`, such
// as "color=c=0xFF0000"), a keyframe every `gop`, no B-frames; with `kbps`,
// noise on the picture so that it really takes that rate. Empty when
// ffmpeg fails.
inline Clip MakeClip(const std::filesystem::path& dir, const std::string& codec, int width, int height, int frames,
                     int gop, int kbps = 0, const std::string& source = "testsrc") {
  bool h265 = codec == "H265";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  auto file = dir / (source.substr(source.find_last_of("=x") + 1) + size + (h265 ? ".h265" : ".h264"));
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   source + (source.find('=') == std::string::npos ? "=" : ":") + "size=" + size +
                                       ":rate=25",
                                   "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p"};
  if (kbps > 0) {
    args.insert(args.end(), {"-vf", "noise=alls=40:allf=t+u", "-b:v", std::to_string(kbps) + "k", "-maxrate",
                             std::to_string(kbps) + "k", "-bufsize", std::to_string(kbps) + "k"});
  }
  if (h265) {
    args.insert(args.end(), {"-c:v", "libx265", "-x265-params",
                             "log-level=error:keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
                                 ":bframes=0:scenecut=0",
                             "-f", "hevc"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-profile:v", "baseline", "-g", std::to_string(gop), "-bf", "0",
                             "-sc_threshold", "0", "-f", "h264"});
  }
  args.insert(args.end(), {"-y", file.string()});
  Clip clip{codec, {}};
  if (testkit::Run(args).exit_code != 0) return clip;
  auto bytes = codec::testing::ReadFile(file.string());
  auto kind = h265 ? codec::Codec::kH265 : codec::Codec::kH264;
  for (const auto& au : codec::testing::AccessUnits(kind, bytes)) clip.units.push_back(codec::testing::LengthPrefixed(au));
  return clip;
}

// A camera stream whose n-th dial (from 0) brings codecs[min(n, last)].
class ScriptedCamera {
 public:
  ScriptedCamera(std::vector<std::string> codecs, StreamOptions options = {},
                 base::Clock& clock = base::SystemClock())
      : codecs_(std::move(codecs)) {
    stream = Stream::New(
        [this](std::stop_token) {
          std::lock_guard lock(mu_);
          auto codec = codecs_[std::min(producers_.size(), codecs_.size() - 1)];
          auto p = std::make_shared<TestProducer>(
              std::vector<Media>{RecvMedia("video", {VideoCodec(codec, "", Codec::kWholeAccessUnits)})});
          producers_.push_back(p);
          cv_.notify_all();
          return p;
        },
        std::move(options), clock);
  }
  ~ScriptedCamera() { stream->Close(); }

  // The producer of dial n (from 0), once it has started; null after kWaitLimit.
  std::shared_ptr<TestProducer> WaitDial(size_t n) {
    std::shared_ptr<TestProducer> p;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kWaitLimit, [&] { return producers_.size() > n; });
      if (producers_.size() <= n) return nullptr;
      p = producers_[n];
    }
    p->WaitStarted();
    return p;
  }
  size_t dials() {
    std::lock_guard lock(mu_);
    return producers_.size();
  }
  // Pushes one length-prefixed access unit into the newest connection.
  void Push(const std::vector<uint8_t>& unit, uint32_t timestamp) {
    std::shared_ptr<TestProducer> p;
    {
      std::lock_guard lock(mu_);
      if (producers_.empty()) return;
      p = producers_.back();
    }
    p->Push("video", OwnedPacket(unit, timestamp));
  }

  std::shared_ptr<Stream> stream;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::vector<std::string> codecs_;
  std::vector<std::shared_ptr<TestProducer>> producers_;
};

// A length-prefixed access unit grown to exactly `bytes` (in Annex B form,
// which has the same size) by a filler unit of the codec.
inline std::vector<uint8_t> PadUnit(std::vector<uint8_t> unit, const std::string& codec, size_t bytes) {
  size_t fill = bytes - unit.size() - 4;  // the filler unit's bytes after its length
  std::vector<uint8_t> filler(fill, 0xff);
  if (codec == "H265") {
    filler[0] = 38 << 1;  // FD_NUT
    filler[1] = 1;
  } else {
    filler[0] = 12;  // filler data
  }
  filler.back() = 0x80;  // rbsp trailing bits
  codec::AppendLengthPrefixed(unit, filler);
  return unit;
}

}  // namespace tavrel::live::testing
