// A video slot: one picture a viewer watches inside a session, here a video
// track of the offer (kind "track", its id the m-line's mid). Pointing binds
// it to a camera id and quality: it resolves the camera's shared Stream,
// subscribes to its frames for the slot's accounting, and adds the track to
// the stream's video fanout. Pointing again replaces the binding; the last
// pointing wins (the generation).
//
// Locks, in this order: op_ (a whole pointing or the hand-over of a close),
// then mu_ (everything the viewer sees). Neither is held while calling into
// a Stream, a fanout or the host, except op_, which is held across the
// stream calls of one pointing. OnFrame runs in the stream's frame-hub
// delivery: it only counts and publishes, never blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "live/frame.h"
#include "live/rtc_core.h"
#include "live/slot_base.h"
#include "live/slot_meter.h"
#include "live/slot_quality.h"
#include "live/slot_start.h"
#include "live/slot_state.h"
#include "live/stream.h"
#include "webrtc/local_track.h"

namespace tavrel::live {

// What a slot needs of its session.
class SlotHost {
 public:
  virtual ~SlotHost() = default;
  // False when the session can show no camera.
  virtual bool HasSource() const = 0;
  // The camera's shared stream; throws a StreamError or the source's error.
  virtual std::shared_ptr<Stream> Source(const std::string& did, const std::string& quality) = 0;
  // Starts watching a camera; the function returned stops it (may be empty).
  virtual std::function<void()> Watch(const std::string& did) = 0;
  virtual void Publish(const SlotState& state) = 0;
};

class VideoSlot : public SlotBase, public std::enable_shared_from_this<VideoSlot> {
 public:
  static constexpr int64_t kStallMs = SlotMeter::kStallMs;

  // `track` is null when the m-line cannot carry the hub's video;
  // `no_track_reason` then says why, for the viewer.
  VideoSlot(std::weak_ptr<SlotHost> host, RtcCore& core, std::string id, std::shared_ptr<webrtc::LocalTrack> track,
            std::string no_track_reason, std::shared_ptr<webrtc::LocalTrack> audio = nullptr);
  ~VideoSlot() override;

  const std::string& id() const override { return id_; }
  // Sets the state before the first pointing ("starting" is set by Point).
  void Init(const std::string& did, const std::string& quality);
  // Binds the slot; blocks while the camera is resolved and dialled. A
  // failure leaves the slot in "error" and is published, never thrown.
  void Point(const std::string& did, const std::string& quality) { Point(did, quality, Ask()); }
  // Pointings run on tasks that may start in any order: each is asked for
  // (Ask, in the caller's order) before it is posted, and one whose ticket
  // is older than the newest asked does nothing, so the last asked wins.
  uint64_t Ask() override { return ++asked_; }
  void Point(const std::string& did, const std::string& quality, uint64_t ticket) override;
  // Once a second from the session's ticker.
  void Tick(int64_t now_ms) override;
  // Waits for a running pointing, then releases the feed.
  void Close(bool publish) override;
  SlotState Snapshot() const override;
  // A track's tile: its received bitrate and frame rate.
  SlotTile TakeTile() override;
  // SlotBase. A track shows HD or SD, or is paused (never keyframes only);
  // the case taken is 1, 2, 3 or 5 (a track has no bridge).
  int Apply(const std::string& did, bool force) override;

 private:
  struct Feed;
  void OnFrame(const std::shared_ptr<Feed>& feed, const Frame& frame);
  void Fail(uint64_t gen, const std::string& did, const std::exception_ptr& error);
  // Drops the feed of a pause unless a newer pointing was asked for.
  void Release(uint64_t ticket);
  void StopFeed(const std::shared_ptr<Feed>& feed);
  void FinishStartLocked(const std::string& error);
  void PublishState(const SlotState& s);
  SlotState Fresh(const std::string& did, const std::string& quality, const char* state) const;
  int64_t AutoBitrateLocked() const override { return st_.bitrate; }

  const std::weak_ptr<SlotHost> host_;
  RtcCore& core_;
  const std::string id_;
  const std::shared_ptr<webrtc::LocalTrack> track_;
  const std::string no_track_reason_;
  const std::shared_ptr<webrtc::LocalTrack> audio_;  // the request's AudioMID, if any

  std::mutex op_;  // held for a whole pointing and the hand-over in Close
  std::atomic<uint64_t> asked_{0};

  // Guarded by mu_ (slot_base.h), with the state and quality there.
  uint64_t gen_ = 0;
  std::shared_ptr<Feed> cur_;
  std::function<void()> watched_;
  SlotMeter meter_;
  std::unique_ptr<PendingStart> start_;  // the start in progress
};

}  // namespace tavrel::live
