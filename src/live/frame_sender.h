// The writer of one "frames:" data channel: access units of a camera
// stream go out as fragments (frame_wire.h) from a keyframe on, each with
// a sequence number; when the channel backs up whole groups of pictures
// are dropped, never waited for.
//
// Thread-safety: none of its own. Its owner (the slot) guards every call
// with one lock, its send lock; Write runs under the frame hub's lock, so
// nothing here blocks: the sink's calls only queue (send_lanes.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "live/frame.h"
#include "live/frame_wire.h"
#include "live/stream.h"

namespace tavrel::live {

// What the sender needs of a data channel.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Bytes handed over and not yet sent.
  virtual size_t BufferedAmount() const = 0;
  // False when the channel refused the message.
  virtual bool SendBinary(std::span<const uint8_t> data) = 0;
  virtual bool SendText(std::string_view text) = 0;
};

// Frames queued longer than this are dropped by group of pictures. One
// value for the process, set at start.
void SetMaxQueueDelay(base::Millis d);
base::Millis MaxQueueDelay();

// Frame counts since the last TakeCounts.
struct SenderCounts {
  int64_t sent = 0, dropped = 0, skipped = 0, sent_bytes = 0;
};

class FrameSender {
 public:
  // A buffer above this many bytes is congestion whatever the delay.
  static constexpr size_t kMaxBuffered = 1 << 20;
  static constexpr size_t kMaxMarks = 512;

  // `sink` may be null (a slot without a channel): Write then only counts
  // nothing and Delay is 0.
  FrameSender(std::shared_ptr<FrameSink> sink, base::Clock& clock);

  // A new feed: the next keyframe starts a new stream of frames with an
  // "info" notice. Sequence numbers and counters carry on. `clock` is the
  // stream's playback clock (none for a camera).
  void Reset(const std::string& did, const std::string& quality, PlaybackClock clock, bool key_only,
             bool replay_decode_only);
  void SetKeyOnly(bool on) { key_only_ = on; }
  void SetReplayDecodeOnly(bool on) { replay_decode_only_ = on; }

  // Sends one access unit or drops it. False only when the channel refused
  // a message; the caller then closes the channel.
  bool Write(const Frame& frame);
  // Sends one notice; false when the channel refused it.
  bool Notice(const FrameNotice& notice);
  // How long the oldest message still waiting in the channel has waited.
  base::Millis Delay();
  SenderCounts TakeCounts();

  bool started() const { return started_; }
  bool dropping() const { return dropping_; }
  uint32_t next() const { return next_; }
  size_t marks() const { return marks_.size(); }

 private:
  struct Mark {
    uint64_t end;  // queued_ after the message
    int64_t at_ms;
  };
  void MarkSent(size_t bytes);
  bool Congested();

  const std::shared_ptr<FrameSink> sink_;
  base::Clock& clock_;
  std::string did_, quality_, codec_;
  PlaybackClock playback_;
  bool started_ = false;
  bool dropping_ = false;
  bool key_only_ = false;
  bool replay_decode_only_ = false;
  uint32_t next_ = 0;
  std::vector<uint8_t> msg_;
  SenderCounts counts_;
  uint64_t queued_ = 0;
  std::deque<Mark> marks_;
};

}  // namespace tavrel::live
