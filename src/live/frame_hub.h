// The frame hub of one stream (internal to the stream): one frame tap
// attached to the stream as a consumer, the subscribers it fans frames out
// to, the cache of the current group of pictures and the warm hold.
//
// Subscribers are called without the hub's lock (a slow one holds up no
// Subscribe, Replay or LastKeyframe of another thread), one call at a time
// each: live frames in the tap's delivery thread, replayed frames in the
// subscribing thread before any live one. They must not block: a slow one
// delays the one delivery thread all subscribers share, the tap's queue
// then overflows and drops to the next keyframe (the cache is reset and the
// drops counted), so the camera's side never waits and every subscriber
// still gets decodable pictures. Once unsubscribe returns, the subscriber is
// not called again. The hub attaches and removes its tap (which may wait on
// the gate and dial) without its lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "live/frame_tap.h"
#include "live/stream.h"

namespace tavrel::live {

class FrameHub : public std::enable_shared_from_this<FrameHub> {
 public:
  FrameHub(std::weak_ptr<Stream> stream, base::Clock& clock);

  // nullopt when the hub was closed meanwhile: subscribe on the stream again.
  // A subscription made while another attaches the tap waits for it.
  std::optional<Subscription> Subscribe(FrameSubscriber fn, bool replay, bool require_running);
  void OnFrame(Frame frame);
  // Packets before the tap were lost: the cached pictures lead nowhere now.
  void OnLoss(const FrameLoss& loss);
  // Ends a warm hold after the camera connection was lost; true when it did.
  bool ReleaseIdleHold();
  bool Replay(const FrameSubscriber& fn, bool keyframe_only);
  std::optional<Frame> LastKeyframe();
  // Keeps the stream warm at least until then (Prewarm).
  void HoldAtLeast(int64_t until_ms);

  bool closed() const { return closed_.load(); }
  int64_t held_ms() const { return held_.load(); }

 private:
  // Attaches a new tap, with the lock released while the stream adds it;
  // throws what AddConsumer throws (the hub is then closed).
  void AttachTap(std::unique_lock<std::mutex>& lock);
  void Unsubscribe(uint64_t id);
  void Expire();
  // Ends the hub; returns the tap for the caller to remove from the stream
  // once the lock is released (RemoveTap).
  std::shared_ptr<FrameTap> CloseLocked();
  void RemoveTap(const std::shared_ptr<FrameTap>& tap);
  // Calls fn with the frames, all but the last marked replayed.
  static int DeliverReplay(const FrameSubscriber& fn, std::vector<Frame>& frames);
  void StopTimerLocked();

  const std::weak_ptr<Stream> stream_;
  base::Clock& clock_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> held_{0};  // warm_until_ms_, readable without the lock

  struct Subscriber {
    explicit Subscriber(FrameSubscriber f) : fn(std::move(f)) {}
    const FrameSubscriber fn;
    std::mutex call_mu;  // held during each call; guards active
    bool active = true;  // false once unsubscribed
  };

  std::mutex mu_;  // guards everything below; never held while a subscriber runs
  std::condition_variable attached_;  // attaching_ went false
  bool attaching_ = false;            // a subscriber attaches the tap, unlocked
  std::shared_ptr<FrameTap> tap_;
  std::map<uint64_t, std::shared_ptr<Subscriber>> subs_;
  uint64_t next_ = 0;
  std::vector<Frame> gop_;
  size_t bytes_ = 0;
  int64_t hold_until_ms_ = 0;
  int64_t warm_until_ms_ = 0;
  int64_t idle_since_ms_ = 0;
  std::optional<uint64_t> hold_timer_;
};

}  // namespace tavrel::live
