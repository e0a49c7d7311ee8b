// A camera's HD feed. Faces, snapshots, poses and look samples need more
// pixels than the SD picture has: the feed keeps the current group of
// pictures of the camera's HD stream while the analysis service delivers
// it, runs an HD decoder (NV12 out) only while the camera wants HD, and
// hands out the latest HD picture when it was received close enough to the
// SD frame being analysed.
//
// States (from wanted, decoder, feeding):
//   Off      not wanted, no decoder        packets kept in the group, counted Ignored
//   Waiting  wanted, no decoder feeding    each packet arms the 15 ms start timer
//   Feeding  wanted, decoder fed           packets kept and pushed to the decoder
//   Paused   not wanted, decoder kept      packets counted Ignored; the 600 s keep
//                                          timer stops the decoder unless wanted again
// A renewed want with the same picture size and codec reuses the paused
// decoder and feeds it only the packets after those it already holds; a new
// size or codec stops the old decoder in a task of its own and makes a new
// one. Sizes come from the key packet's SPS: none, odd or above 4096 never
// start (the feed stays Waiting).
//
// Ownership: the Camera owns its feed (shared only so that a timer callback
// running late finds it alive). Pictures handed out by FrameNear are shared
// read-only: their buffer returns to the decoder's pool only when the last
// holder lets go, and is freed once the decoder is gone; the feed never
// recycles a picture it has handed out.
//
// Threading: every method may be called from any task. Push comes from the
// analysis service's HD packet task, Released from its HD runner, SetWanted,
// FrameNear, Coming and Close from the camera task, Stats from anyone.
// One lock, mu_, guards every field; beside those callers it is taken by the
// decoder's collect task and by the start and keep timers (on the
// pipeline's TimerQueue and clock), whose callbacks re-check under mu_
// because they may run after being cancelled. Under mu_ the feed calls only
// decoder operations that never wait (Push, DiscardPending, Recycle,
// GetStats). Stopping a decoder waits for its collect task, which takes
// mu_, so a stop runs only with mu_ released: in a stopper task the feed
// owns and joins (size or codec change, keep timer), or in Close after it
// lets go of mu_. HDDemand, the trace writer and the log function are
// called with mu_ released (Logf: a decoder that cannot be made is logged
// under mu_, the log function must not block). HDDemand is called only
// from SetWanted and Close, so its calls for a camera never overlap.
// Lock order: mu_, then the decoder's own locks, then the stream clock's.
// Nothing runs after Close returns.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "vision/decode/decoder.h"
#include "vision/pipeline/config.h"
#include "vision/pipeline/gop.h"
#include "vision/pipeline/observation.h"
#include "vision/pipeline/sources.h"
#include "vision/pipeline/stream_clock.h"
#include "vision/pipeline/trace.h"
#include "vision/runtime/stats.h"

namespace tavrel::live {
class TimerQueue;
}

namespace tavrel::vision::pipeline {

inline constexpr std::chrono::milliseconds kHDStartDelay{15};  // a packet's start retry
inline constexpr std::chrono::seconds kHDKeep{600};            // a paused decoder's life
inline constexpr std::chrono::milliseconds kHDComing{450};     // how long a want expects a picture
inline constexpr int64_t kHDMaxSide = 4096;

// A camera's HD figures (part of CameraStats). The feed fills all but
// first_face, face_runs, sd_face_runs, eye_hd and eye_sd, which the camera
// adds from the face stage's counters.
struct HDStats {
  bool wanted = false;
  bool decoding = false;  // a decoder exists and is fed
  int64_t width = 0, height = 0;
  uint64_t starts = 0;  // starts of feeding
  uint64_t spawns = 0;  // decoders made
  bool paused = false;  // a decoder exists and is not fed
  uint64_t non_ref_skipped = 0;
  int64_t max_gop = 0;            // the longest group seen at a start
  runtime::Stats first_frame{};   // want to first collected picture
  runtime::Stats first_face{};    // a track's start to its first HD face run
  decode::Stats decoder{};        // zero without a decoder
  uint64_t ignored = 0;           // packets while HD was not wanted
  uint64_t face_runs = 0;         // face runs on HD crops
  uint64_t sd_face_runs = 0;      // face runs on SD crops
  std::array<float, 2> eye_hd{};  // median, maximum
  std::array<float, 2> eye_sd{};
};

// One collected HD picture.
struct HDFrame {
  NV12Ptr yuv{};
  uint32_t timestamp = 0;
  int64_t received_ms = 0;  // its packet reached the decoder
  int64_t fed_ms = 0;
  int64_t decoded_ms = 0;
};

// What the feed needs of its camera and pipeline.
struct HDFeedContext {
  std::string camera{};                // the camera's id
  std::string hwaccel{};               // for the HD decoder
  std::function<void(bool)> demand{};  // the camera's HDDemand; may be absent
  base::Clock* clock = nullptr;        // the pipeline's wall clock; required
  live::TimerQueue* timers = nullptr;  // on that clock; required, outlives the feed
  DecoderFactory decoders{};           // required (decode::Config with pix_fmt "nv12")
  Logf logf{};                         // may be absent
  TraceWriter trace{};                 // absent: no traces
  // The camera's gap tracing of the HD stream (label "hd"); may be absent.
  std::function<void(const StreamClock::Step&, int64_t now_ns)> gap_trace{};
};

class HDFeed : public std::enable_shared_from_this<HDFeed> {
 public:
  static std::shared_ptr<HDFeed> New(HDFeedContext ctx);
  ~HDFeed();  // Close
  HDFeed(const HDFeed&) = delete;
  HDFeed& operator=(const HDFeed&) = delete;

  // One HD access unit, in stream order; the bytes are shared, never
  // copied; null data counts as empty. Waits only for mu_. Ignored after
  // Close.
  void Push(const std::string& codec, std::shared_ptr<const base::Bytes> data, uint32_t ts, bool keyframe);
  // The camera's HD want; calls HDDemand (outside mu_) only on a change.
  // now_ns is not used: the feed reads its clock.
  void SetWanted(bool wanted, int64_t now_ns);
  // The latest picture when received within ±skew of t_ns (both ends
  // included), marked as handed out; else none.
  std::optional<HDFrame> FrameNear(int64_t t_ns, Nanos skew);
  // An HD picture is expected shortly: wanted, none held, the want younger
  // than 450 ms and the last HD packet younger than 1 s.
  bool Coming(int64_t now_ns) const;
  // The analysis service unsubscribed the HD stream: the group is emptied
  // and the stream clock reset; the decoder and the want stay.
  void Released();
  HDStats Stats() const;
  // Stops the decoder and every stopper task, waits for them, drops the
  // group and, when HD was wanted, calls HDDemand(false). Idempotent; later
  // calls of the other methods do nothing.
  void Close();

 private:
  struct Decoding;  // one decoder with its collect task
  struct Stopper;   // a task running a stop function
  using StopFn = std::function<void()>;
  friend struct HDFeedTesting;

  explicit HDFeed(HDFeedContext ctx);

  // True when feeding began.
  bool BeginLocked();
  void PauseLocked();
  StopFn StopLocked();
  void DropLatestLocked();
  void NoteFedLocked(const decode::Packet& p);
  void ArmStartLocked();
  void ArmKeepLocked();
  void OnStartTimer(uint64_t seq);
  void OnKeepTimer(uint64_t seq, uint64_t gen);
  // Runs a stop function in an owned task, reaping finished ones.
  void StopInTaskLocked(StopFn stop);
  void Collect(std::stop_token signal, Decoding* d);
  void CancelTimerLocked(uint64_t& id);

  const HDFeedContext ctx_;
  StreamClock clock_;  // the HD stream's, for gap tracing; its own lock

  mutable std::mutex mu_;  // guards everything below
  bool closed_ = false;
  GOP gop_;
  bool wanted_ = false;
  int64_t wanted_at_ns_ = 0;
  std::unique_ptr<Decoding> dec_;
  int64_t w_ = 0, h_ = 0;
  std::string codec_;
  NV12Ptr latest_;
  HDFrame latest_meta_;  // latest_'s times (its yuv unset)
  bool wait_lat_ = false;
  uint64_t start_t_ = 0;  // timer ids, 0 when none
  uint64_t keep_t_ = 0;
  // Arming order, so a callback that ran late knows whether it is current.
  uint64_t timer_seq_ = 0, start_seq_ = 0, keep_seq_ = 0;
  bool feeding_ = false;
  uint32_t from_ = 0;
  uint32_t fed_key_ = 0, fed_last_ = 0;
  bool have_fed_ = false;
  uint64_t spawns_ = 0, skipped_ = 0, starts_ = 0, dropped_ = 0;
  int64_t max_gop_ = 0;
  std::unique_ptr<Trace> trace_;
  runtime::Recorder first_;
  std::vector<Stopper> stoppers_;
};

}  // namespace tavrel::vision::pipeline
