// The video of one camera stream on its way to every viewer's track: one
// frame-hub subscription per stream, each frame packetized once, and the
// same payloads handed to every track (each stamps its own SSRC, sequence
// numbers and payload type and protects them with its own SRTP keys).
//
// The hub's callback only queues the frame (at most kQueueFrames; when full
// the frame is dropped and so is everything until the next keyframe), so
// the hub lock is never held for a viewer. The work runs in order on the
// engine's media pool, no thread per viewer or per stream: the frame is
// packetized in the stream's order, then the tracks are split into lanes
// (at most one per pool thread) that send in parallel, each in frame order.
//
// Locks: attach_mu_ (subscribing and unsubscribing, which may dial) is
// taken before mu_; mu_ is taken by the hub's callback and is never held
// while calling into the stream.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "live/frame.h"
#include "live/stream.h"
#include "live/task_pool.h"
#include "webrtc/local_track.h"

namespace tavrel::live {

// One viewer's track fed by a fanout.
struct FanoutSink {
  std::shared_ptr<webrtc::LocalTrack> track;
  // Called once, on the media pool, when the track cannot carry the
  // stream's codec (`codec` is "H264" or "H265"); the track gets nothing.
  std::function<void(const std::string& codec)> on_mismatch;
  // Written on the sink's lane only.
  bool started = false;   // a keyframe went out
  bool mismatch = false;
};

using Payloads = std::vector<std::vector<uint8_t>>;

// A lane per 64 viewers, at most `max_lanes`: below that a lane's own
// wake-ups and system calls cost more CPU than the time it saves, and
// above it a keyframe to every viewer takes one core too long
// (bench/live_sessions_bench.cpp).
constexpr size_t kViewersPerLane = 64;
size_t LanesFor(size_t viewers, size_t max_lanes);
// The lane a new viewer joins, given how many each lane serves: the least
// loaded of those LanesFor opens with it (the first of equals).
size_t NextLane(std::span<const size_t> lane_sizes);

class VideoFanout : public std::enable_shared_from_this<VideoFanout> {
 public:
  static constexpr size_t kQueueFrames = 32;

  // Up to `lanes` groups of tracks are served in parallel on the media
  // pool, as many as LanesFor the viewers asks.
  VideoFanout(std::shared_ptr<Stream> stream, TaskPool& media, size_t lanes = 1);
  ~VideoFanout();

  // Subscribes to the stream with the first sink (which may dial; throws
  // what Stream::Subscribe throws). The sink gets frames from the next
  // keyframe on.
  void Add(const std::shared_ptr<FanoutSink>& sink);
  // The last sink out unsubscribes. Never waits for a dial.
  void Remove(const std::shared_ptr<FanoutSink>& sink);

  const std::shared_ptr<Stream>& stream() const { return stream_; }
  uint64_t dropped() const;

 private:
  struct Lane {
    std::shared_ptr<SerialTasks> serial;
    std::vector<std::shared_ptr<FanoutSink>> sinks;  // under mu_
  };
  void OnFrame(const Frame& frame);
  void Deliver();
  static void Send(const std::vector<std::shared_ptr<FanoutSink>>& sinks, const Frame& frame,
                   const std::shared_ptr<const Payloads>& payloads);

  const std::shared_ptr<Stream> stream_;
  std::shared_ptr<SerialTasks> serial_;
  std::vector<Lane> lanes_;

  std::mutex attach_mu_;  // serialises subscribing; guards unsub_
  std::function<void()> unsub_;

  mutable std::mutex mu_;  // guards the fields below
  size_t sinks_ = 0;
  std::deque<Frame> queue_;
  bool skip_to_keyframe_ = false;
  uint64_t dropped_ = 0;
};

// The profile of an H.264 access unit as an a=fmtp profile-level-id
// ("profile-level-id=640028") from its SPS; empty without one or for H.265.
std::string SourceFmtp(const Frame& frame);

}  // namespace tavrel::live
