// A Stream is the one shared connection to one camera stream (one camera,
// one quality). Consumers of the media graph attach to it; it dials the
// camera when the first arrives, binds each consumer's tracks to the
// camera's, replaces a connection that sends no video, reconnects with a
// stepped back-off when the connection is lost, waits while its gate is
// shut, reports its status, and disconnects when the last consumer leaves.
// Whole pictures reach subscribers through the stream's frame hub.
//
// Ownership: the builder owns the stream (always through the shared_ptr of
// New) and ends it with Close or Retire; the stream owns its producer and
// every thread it starts (joined by Close), and stops every consumer it
// still holds when it closes. Any thread may call the public operations.
//
// Locks: no lock of the stream is held while it dials, waits on its gate,
// reports a status or calls a frame subscriber; consumers' AddTrack and Stop
// and the producer's Stop run under the main lock. Lock order: frame hub,
// then the main lock, then the fan-out, hub or status lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "live/connection.h"
#include "live/errors.h"
#include "live/frame.h"
#include "live/gate.h"
#include "live/stream_status.h"
#include "live/task_group.h"

namespace tavrel::live {

class FrameHub;
class TimerQueue;

// Opens a fresh connection and returns a producer that has not started, or
// throws. A dial may take long; it should give up when `cancel` is stopped
// (the stream was closed meanwhile).
using DialFn = std::function<std::shared_ptr<Producer>(std::stop_token cancel)>;

// A frame subscriber: called one frame at a time, in order, without the
// frame hub's lock (see frame_hub.h). It must not block and must not
// subscribe, unsubscribe or prewarm on the same stream; slow subscribers
// queue and drop on their own. The frame's data is shared: never change it.
using FrameSubscriber = std::function<void(const Frame&)>;

// The wall-clock time (Unix ms) of a recording's RTP timestamp and whether
// that unit is to be decoded but not shown; nullopt when the time is unknown.
using PlaybackClock = std::function<std::optional<std::pair<int64_t, bool>>(uint32_t rtp_ts)>;

// What the builder gives a stream besides its dial.
struct StreamOptions {
  // Only carried for consumers that stamp frames of recordings; the stream
  // never calls it.
  PlaybackClock playback_clock;
  // Called with the new status after every change, in the order of the
  // changes, one call at a time, never under a lock of the stream (possibly
  // a little after the operation that changed it has returned, when another
  // thread is delivering). It may read the stream but must not Close or
  // Retire it.
  std::function<void(const StreamStatus&)> on_status;
  // When above 0, the stream stays connected this long after its last frame
  // subscriber leaves (while a keyframe is cached).
  base::Millis warm_hold{0};
  // While shut, no consumer is added and no reconnect is tried; none means
  // never paused.
  std::shared_ptr<Gate> gate;
};

struct Subscription {
  std::function<void()> unsubscribe;  // calling it again does nothing
  bool running = false;  // frames were already flowing
  bool idle = false;     // ... with nobody subscribed (a warm hold)
  int replayed = 0;      // cached frames delivered on subscribing
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  static constexpr base::Millis kNoVideoTimeout{10'000};
  static constexpr size_t kMaxCachedFrames = 300;
  static constexpr size_t kMaxCachedBytes = 8 << 20;

  static std::shared_ptr<Stream> New(DialFn dial, StreamOptions options = {},
                                     base::Clock& clock = base::SystemClock());
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // As given to New (playback_clock is for consumers that stamp frames).
  const StreamOptions& options() const { return options_; }

  StreamStatus Status() const;
  std::shared_ptr<Producer> CurrentProducer() const;
  bool Active() const { return active_.load(); }
  // Asks the camera for a keyframe when its producer can; true when it did.
  bool RequestKeyframe();

  // Attaches a consumer, dialling first when there is no connection (a
  // consumer added while that dial runs waits for it and binds to its
  // connection). Waits while the gate is shut. Throws kErrStreamReplaced on
  // a retired stream, kErrStreamClosed when Close came during the wait or
  // the dial, the dial's own error, or kErrCodecsNotMatched when no track
  // fits (the consumer is then not kept).
  void AddConsumer(const std::shared_ptr<Consumer>& consumer);
  // Stops and removes the consumer; the last one out stops the connection.
  void RemoveConsumer(const std::shared_ptr<Consumer>& consumer);
  // Stops every consumer and the connection, cancels a first dial or gate
  // wait in progress and waits for the stream's threads to end; the stream
  // can be used again. Not to be called from a frame subscriber or a status
  // observer.
  void Close();
  // Close for good: later AddConsumer calls fail with kErrStreamReplaced.
  void Retire();
  // Drops the current connection so that it is dialled again, keeping all
  // consumers; false when there is no connection.
  bool Interrupt();

  // Frames. Subscribe with `replay` delivers the cached group of pictures
  // first (all but the newest marked replayed). With `require_running` it
  // throws kErrStreamNotRunning unless frames already flow and a keyframe is
  // cached, and never dials. Otherwise it attaches the frame tap (dialling
  // when idle) and throws what AddConsumer throws.
  Subscription Subscribe(FrameSubscriber fn, bool replay, bool require_running = false);
  std::function<void()> SubscribeFrames(FrameSubscriber fn, bool replay) { return Subscribe(std::move(fn), replay).unsubscribe; }
  Subscription SubscribeRunning(FrameSubscriber fn) { return Subscribe(std::move(fn), true, true); }
  // Connects if needed, waits for a first keyframe (at most 6 s) and keeps
  // the stream warm for `d` after; returns whether frames already flowed.
  bool Prewarm(base::Millis d);
  // End of the current warm hold in Unix ms; 0 outside one.
  int64_t WarmUntilMs() const;
  // Calls fn with the cached group of pictures (or its keyframe alone);
  // false when nothing is cached.
  bool Replay(const FrameSubscriber& fn, bool keyframe_only);
  std::optional<Frame> LastKeyframe() const;
  bool HasGop() const { return LastKeyframe().has_value(); }

 private:
  friend class FrameHub;
  struct RunState;

  Stream(DialFn dial, StreamOptions options, base::Clock& clock);
  // Records a status change; SendStatuses delivers the recorded ones, called
  // once no lock of the stream is held.
  void RecordStatus(const std::function<void(StreamStatus&)>& edit);
  void SendStatuses();
  void CountDroppedFrames(uint64_t n) { dropped_frames_.fetch_add(n, std::memory_order_relaxed); }
  // Calls dial_ (no lock held); a producer, or what the dial threw (a null
  // producer as kErrNoConnection).
  std::pair<std::shared_ptr<Producer>, std::exception_ptr> Dial(std::stop_token cancel);
  void DialFirst(const std::shared_ptr<Consumer>& consumer, std::stop_token cancel, std::unique_lock<std::mutex>& lock);
  void AddConsumerLocked(const std::shared_ptr<Consumer>& consumer, bool dialled, std::unique_lock<std::mutex>& lock);
  void Guard(const std::shared_ptr<Producer>& producer);
  int BindLocked(const std::shared_ptr<Consumer>& consumer);
  std::shared_ptr<Receiver> TrackLocked(const Media& media, const Codec& codec);
  void DetachReceiversLocked();
  void MoveReceiversLocked(const std::shared_ptr<Producer>& fresh);
  void StopLocked();
  void StartWorker(std::shared_ptr<Producer> producer);
  void Worker(std::shared_ptr<Producer> producer, uint64_t gen, std::stop_token stop);
  std::exception_ptr Run(const std::shared_ptr<Producer>& producer, uint64_t gen, std::stop_token stop);
  std::shared_ptr<Producer> Reconnect(uint64_t gen, std::stop_token stop);
  Error CodecsError(const std::shared_ptr<Consumer>& consumer) const;
  std::stop_token DialToken();
  std::shared_ptr<FrameHub> CurrentHub() const;
  std::pair<Subscription, std::shared_ptr<FrameHub>> SubscribeOnHub(FrameSubscriber fn, bool replay, bool require_running);
  bool ReleaseIdleHold();
  TimerQueue& Timers();

  const DialFn dial_;
  const StreamOptions options_;
  base::Clock& clock_;

  mutable std::mutex st_mu_;  // guards status_, unsent_ and sending_
  StreamStatus status_;
  std::deque<StreamStatus> unsent_;  // changes not yet given to on_status
  bool sending_ = false;             // a thread is delivering unsent_
  std::atomic<uint64_t> dropped_frames_{0};

  mutable std::shared_mutex fan_;  // read: a packet on its way; write: consumers or receivers change

  mutable std::mutex hub_mu_;  // guards hub_ and timers_
  std::shared_ptr<FrameHub> hub_;
  std::unique_ptr<TimerQueue> timers_;

  std::atomic<int64_t> last_video_ms_{0};
  std::atomic<bool> retired_{false};
  std::atomic<bool> active_{false};

  std::mutex dial_mu_;  // guards dial_stop_; never held while dialling
  std::stop_source dial_stop_;

  mutable std::mutex mu_;  // the main lock: guards everything below
  std::condition_variable_any dial_done_;  // dialling_ went false
  std::shared_ptr<Producer> prod_;
  bool dialling_ = false;  // a first dial runs (without the lock)
  bool detached_ = false;  // prod_ was stopped with its receivers detached
  uint64_t gen_ = 0;
  std::stop_source gen_stop_;  // stopped when gen_ moves on
  std::vector<std::shared_ptr<Receiver>> receivers_;
  std::vector<std::shared_ptr<Consumer>> consumers_;

  TaskGroup workers_;   // one connection task per generation
  TaskGroup starters_;  // the producers' Start calls, one per run
};

// Back-off before reconnect attempt i (from 0): 1 s for 0-4, 5 s for 5-9,
// 10 s for 10-19, 30 s after.
base::Millis ReconnectBackoff(int attempt);

}  // namespace tavrel::live
