// The video decoder: a camera's H.264 or H.265 access units (Annex B, one
// per packet) in, pictures scaled by an ffmpeg child process out, as packed
// RGB or NV12. It decodes with the lowest delay ffmpeg allows, at a chosen
// picture rate (ModePaced) or key frames only (ModeKeyframes), never lets a
// slow or stuck child grow a backlog, and restarts ffmpeg from the current
// group of pictures when it fails. Failures of the child never reach the
// caller: they are logged, counted in Stats, and the output pauses.
//
// Ownership: whoever calls New owns the decoder and must Close it (the
// destructor does). Each delivered Frame owns its picture buffer until the
// receiver hands it back with Recycle. A Packet's bytes are shared, never
// copied: the frame hub's access-unit buffer can be passed as it is.
//
// Threading: Push from the stream's thread; NextOr/Next/TryNext/Recycle from
// one consumer; SetMode, mode, DiscardPending, GetStats, SPSInfo and
// Prestart from any thread. Inside, one feeder thread (its whole life) and
// one reader per ffmpeg process (its pictures and its standard error).
//
// Locks, innermost last: the stats lock is taken inside the input, output
// and process locks and nothing is ever nested otherwise; the reader never
// takes the process lock. The log function runs under the input and
// process locks: it must not call the decoder.
//
// Time: every time rule (the 50 ms tick, held pictures, kicks, the 1 s wait
// for a checksum line, the stall rule, the restart back-off) reads
// Config::clock, so tests move time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "vision/img/nv12.h"
#include "vision/img/rgb.h"
#include "vision/runtime/stats.h"

namespace tavrel::decode {

// NextOr's ends without a picture (tested by identity).
inline constexpr Sentinel kErrClosed{"decode: decoder closed"};
inline constexpr Sentinel kErrInterrupted{"decode: wait interrupted"};
inline constexpr Sentinel kErrCancelled{"decode: wait cancelled"};

// Limits on outside input beyond the configured ones.
inline constexpr size_t kMaxGroup = 900;            // packets in one group of pictures
inline constexpr size_t kMaxPacketBytes = 8 << 20;  // a larger access unit is refused
inline constexpr size_t kMaxGroupBytes = 64 << 20;  // a larger group is closed like a full one
inline constexpr size_t kInfoQueue = 1024;          // checksum lines waiting for their picture

enum class Mode : int32_t {
  kKeyframes = 0,  // key frames only, one picture each
  kPaced = 1,      // every packet decoded, pictures delivered at most at the rate of SetMode
};

struct Config {
  std::string codec;  // "H264" or "H265", exactly
  // Output size; both 0 give 640 x 360, else each must be 1..4096.
  int64_t width = 0;
  int64_t height = 0;
  std::string ffmpeg;  // explicit program; empty: FindFFmpeg
  // ffmpeg's hardware decoding method ("vaapi", ...). Empty means "none" on
  // this platform: the designed default, "d3d11va", does not exist on Linux
  // and would cost two dead processes per decoder before the fall-back.
  std::string hwaccel;
  std::string pix_fmt;                         // "rgb24" (empty) or "nv12" (even sides)
  int skip_first = 0;                          // leading pictures the first process drops
  int queue_len = 0;                           // output queue; <= 0 gives 2
  int max_pending = 0;                         // input queue in packets; <= 0 gives 256
  std::chrono::milliseconds stall_timeout{0};  // <= 0 gives 5 s
  // Called (on a reader thread) when held pictures persist after a restart:
  // the owner should reopen the camera stream.
  std::function<void(const std::string&)> on_persistent_hold{};
  // One finished log line; absent discards. Must not call the decoder.
  std::function<void(const std::string&)> logf{};
  base::Clock* clock = nullptr;  // null: the system clock
};

// One compressed access unit.
struct Packet {
  std::string codec;                        // must equal Config::codec, else the packet is dropped
  std::shared_ptr<const base::Bytes> data;  // Annex B from its first byte, else dropped
  uint32_t timestamp = 0;                   // RTP 90 kHz
  bool keyframe = false;
};

// One delivered picture.
struct Frame {
  std::optional<img::RGB> image;  // pix_fmt "rgb24"
  std::optional<img::NV12> yuv;   // pix_fmt "nv12"
  uint32_t timestamp = 0;         // the packet's
  int64_t received_ms = 0;        // Push took the packet
  int64_t fed_ms = 0;             // written to ffmpeg
  int64_t decoded_ms = 0;         // picture read back
  bool keyframe = false;
  uint64_t seq = 0;  // frames_delivered after this delivery (1 for the first)
};

// Counters since New.
struct Stats {
  uint64_t packets_in = 0;  // calls of Push
  // Waiting for a key frame, flushed input queues (each queued packet and
  // the one that overflowed it), packets without an open group, and packets
  // refused (another codec, not starting with a start code, above
  // kMaxPacketBytes).
  uint64_t packets_dropped = 0;
  uint64_t packets_fed = 0;        // writes to ffmpeg, re-feeds and kicks included
  uint64_t frames_decoded = 0;     // pictures tied to a fed packet (delivered + skipped)
  uint64_t frames_delivered = 0;   // put on the output queue
  uint64_t frames_skipped = 0;     // decoded but not delivered
  uint64_t frames_overwrite = 0;   // deliveries into a full output queue
  uint64_t frames_lost = 0;        // fed packets passed over by a later picture
  uint64_t kicks = 0;              // key frames fed again to push their picture out
  uint64_t restarts = 0;           // dead processes replaced
  std::string hwaccel;             // method in use ("none" after the switch)
  vision::runtime::Stats latency;  // Push to picture read back, per decoded picture
  Mode mode = Mode::kKeyframes;
  int64_t last_frame_at_ms = 0;
  int64_t consecutive_fails = 0;  // processes in a row without a picture
  int64_t proc_started_ms = 0;
  std::chrono::milliseconds proc_spawn{0};
  std::string last_failure;
  uint64_t sps_rewritten = 0;  // H.265 key frames sent with a no-reorder SPS
  std::string sps_ordering;    // "dpb %d reorder %d latency %d", "no SPS", or the parse failure
  uint64_t sps_changes = 0;
  uint64_t held_frames = 0;
  uint64_t held_restarts = 0;
  uint64_t held_reopens = 0;
  uint64_t hole_resets = 0;
};

class Decoder {
 public:
  // Checks and completes the configuration; starts nothing. Throws
  // "decode: unsupported codec %q", "decode: bad output size %d×%d",
  // "decode: NV12 needs an even size, not %d×%d", "decode: unsupported
  // pixel format %q", or kErrFFmpegNotFound as FindFFmpeg throws it.
  static std::unique_ptr<Decoder> New(Config config);
  ~Decoder();  // Close
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Starts the feeder; a stop request of `ctx` ends it like Close. Once.
  void Start(std::stop_token ctx = {});
  // Stops the feeder, kills and reaps ffmpeg, joins every thread. Nothing
  // when never started; idempotent.
  void Close();
  // Queues one packet; never waits for decoding.
  void Push(Packet packet);
  // The oldest queued picture; waits for one. Throws kErrClosed once the
  // decoder has ended and nothing is queued, kErrCancelled when `ctx` stops,
  // kErrInterrupted when `interrupt` stops. A queued picture is returned
  // even after `ctx` stopped.
  Frame NextOr(std::stop_token ctx, std::stop_token interrupt = {});
  Frame Next(std::stop_token ctx) { return NextOr(std::move(ctx)); }
  // The oldest queued picture, or nothing; never waits.
  std::optional<Frame> TryNext();
  // Hands a delivered picture's buffer back for reuse.
  void Recycle(Frame&& frame);
  // Drops what is on its way out: pending pictures in ffmpeg are decoded
  // and skipped, queued ones recycled. The stall rule rests until the next
  // Push.
  void DiscardPending();
  // fps <= 0: no rate limit. Wakes the feeder.
  void SetMode(Mode mode, double fps);
  Mode mode() const;
  // Starts ffmpeg now, so the first key frame does not wait for it.
  void Prestart();
  // The SPS ordering note and how often it changed.
  std::pair<std::string, uint64_t> SPSInfo() const;
  Stats GetStats() const;

  struct Impl;

 private:
  friend struct DecoderTesting;
  explicit Decoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::decode
