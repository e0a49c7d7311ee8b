// The stream-quality probe: connects to each quality level of a camera in
// turn, watches its video for a few seconds, measures codec, picture size,
// frame rate, keyframe interval and bit rate, decodes a sample to catch
// broken codec settings, and gives one Result per level; Choose names the
// levels to use as HD and SD.
//
// Sources handed to the probe must not wait on the camera's pause gate: the
// probe runs while that gate is shut.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "live/stream.h"

namespace tavrel::streamprobe {

inline constexpr Sentinel kErrNoDecoder{"streamprobe: no decoder"};

struct Level {
  std::string quality;
  bool adaptive = false;
};

// One level of one camera (a live::Stream fits).
class Source {
 public:
  virtual ~Source() = default;
  // Cancels a connection in progress and releases the source; repeatable.
  virtual void Close() = 0;
  // Throws when it cannot connect.
  virtual std::function<void()> SubscribeFrames(live::FrameSubscriber fn, bool replay) = 0;
};

// Adapts a stream to Source (the stream is closed with the source).
std::unique_ptr<Source> SourceOf(std::shared_ptr<live::Stream> stream);

struct Decoded {
  int pictures = 0;
  int green = 0;
};
// Decodes access units (Annex B) of a codec ("H264" or "H265"). Throws; an
// error that is kErrNoDecoder means the sample was left unchecked.
using Decoder = std::function<Decoded(std::stop_token, const std::string& codec, const std::vector<live::Frame>& sample)>;

struct Options {
  base::Millis first_keyframe{0};  // default 12 s: start of the level to its first keyframe
  base::Millis window{0};          // default 6 s: longest watch after the first keyframe
  base::Millis min_watch{0};       // default 1.5 s: shortest watch with two keyframes
  int max_decode = 0;              // default 50 pictures
  Decoder decode;                  // none: the decode check is skipped
};

struct Result {
  std::string quality;
  bool ok = false;
  std::string reason;
  bool adaptive = false;
  std::string codec;
  int width = 0, height = 0;
  double fps = 0;
  double keyframe_s = 0;
  int64_t kbps = 0;
  std::string decoded;  // "ok" or "unchecked"
  int64_t took_ms = 0;

  int64_t Pixels() const { return int64_t(width) * height; }
};

json::Json ToJson(const Result& r);
Result ResultFromJson(const json::Json& j);

using OpenFn = std::function<std::unique_ptr<Source>(const std::string& quality)>;

// One result per level, in order; levels left when `stop` is requested are
// "not tried: the probe ran out of time".
std::vector<Result> Probe(std::stop_token stop, const std::vector<Level>& levels, const OpenFn& open,
                          const Options& options, base::Clock& clock = base::SystemClock());

// Measures one level; closes the source before returning. Failures are
// results with ok false and a reason, never errors.
Result Measure(std::stop_token stop, const std::string& quality, bool adaptive, Source& source, Options options,
               base::Clock& clock = base::SystemClock());

struct Choice {
  std::string hd, sd;
  bool any = false;
};
Choice Choose(const std::vector<Result>& results);

// The decoder that runs ffmpeg (scaling pictures to 32x18).
Decoded FFmpeg(std::stop_token stop, const std::string& codec, const std::vector<live::Frame>& sample);

// Whole pictures in raw planar YUV 4:2:0 of the given size, and how many are
// green (at least 80 % of the chroma positions with U and V both below 64).
Decoded CountPictures(std::span<const uint8_t> yuv, int width, int height);

}  // namespace tavrel::streamprobe
