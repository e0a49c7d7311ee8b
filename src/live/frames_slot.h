// A slot whose picture travels as whole access units on a "frames:" data
// channel (frame_sender.h). Besides pointing, it owns the quality moves of
// a slot (slot_quality.h): a retarget or a bandwidth tier applies the
// effective quality by pausing, keeping, switching back to the bridge or
// starting a new feed; an HD start keeps the SD stream, or the feed on
// screen, playing as a bridge until the new feed's first keyframe, and
// falls back to it when that keyframe does not come in 15 s or the start
// fails, trying again after 30 s doubling to 300 s.
//
// Locks, in this order: op_ (a whole pointing or release), send_mu_ (the
// frame sender), mu_ (everything else). mu_ is never held while taking
// send_mu_, nor while calling into a stream, a feed or the host. OnFrame
// runs in the stream's frame delivery under its frame hub lock: it only
// writes to the sender, counts, and publishes.
//
// Generations: every change of feed increments gen_; pointings, releases,
// bridges and start failures carry the generation they were made for and
// do nothing once it moved on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "live/frame_sender.h"
#include "live/rtc_core.h"
#include "live/slot_base.h"
#include "live/slot_meter.h"
#include "live/slot_quality.h"
#include "live/video_slot.h"

namespace tavrel::live {

class FramesSlot : public SlotBase, public std::enable_shared_from_this<FramesSlot> {
 public:
  // Longest wait for the first keyframe of a pending feed while a bridge plays.
  static constexpr int64_t kPendingMs = 15'000;
  // Least time between two viewer keyframe requests.
  static constexpr int64_t kKeyframeGapMs = 1000;

  // `replay_decode_only` is the session's switch; `close_channel` closes
  // the data channel (a message was refused).
  FramesSlot(std::weak_ptr<SlotHost> host, RtcCore& core, std::string id, std::shared_ptr<FrameSink> sink,
             std::function<void()> close_channel, std::shared_ptr<const std::atomic<bool>> replay_decode_only);
  ~FramesSlot() override;

  // The state before the first pointing (empty camera for a bad label).
  void Init(const std::string& did, const std::string& quality);

  // Slot
  const std::string& id() const override { return id_; }
  SlotState Snapshot() const override;
  uint64_t Ask() override;
  void Point(const std::string& did, const std::string& quality, uint64_t ticket) override;
  void Tick(int64_t now_ms) override;
  void Close(bool publish) override;
  SlotTile TakeTile() override;

  // SlotBase: the case taken is 1-5.
  int Apply(const std::string& did, bool force) override;
  // Replays the cached group of pictures (the keyframe alone in keyframe
  // mode); false when there is no feed or the last request is under 1 s old.
  bool RequestKeyframe();
  // Fallback check, once a second while live or stalled.
  void HandoverTick(int64_t now_ms);
  // Sets the sender's replay-decode-only switch (the session's "hello").
  void SetReplayDecodeOnly(bool on);
  base::Millis QueueDelay() override;

 private:
  struct Feed;

  void OnFrame(const std::shared_ptr<Feed>& feed, const Frame& frame);
  void Fail(uint64_t gen, const std::string& did, const std::string& quality, const std::exception_ptr& error);
  std::shared_ptr<Feed> BridgeSD(uint64_t gen, const std::string& did, const std::string& wanted,
                                 const std::shared_ptr<Stream>& stream);
  // Stops the feeds and the camera watch when `gen` is still current (0:
  // whatever it is, for a close); waits for a running pointing.
  void Release(uint64_t gen);
  FrameSubscriber Deliver(const std::shared_ptr<Feed>& feed);
  void FinishStartLocked(const std::string& error);
  void FallbackLocked(const std::string& quality, const std::string& message);
  void RefreshLocked(SlotState& s) const;
  // Gives up the pending feed: the bridge becomes current; returns the
  // feed to stop once mu_ is released.
  std::shared_ptr<Feed> BridgeBecomesCurrentLocked();
  SlotState Fresh(const std::string& did, const std::string& quality, const char* state) const;
  void PublishState(const SlotState& s);
  int64_t Now() const { return core_.clock.NowMs(); }
  int64_t AutoBitrateLocked() const override { return sent_rate_; }

  const std::weak_ptr<SlotHost> host_;
  RtcCore& core_;
  const std::string id_;
  const std::function<void()> close_channel_;
  const std::shared_ptr<const std::atomic<bool>> replay_decode_only_;

  std::mutex op_;  // a whole pointing or release

  std::mutex send_mu_;  // guards sender_
  FrameSender sender_;

  // Guarded by mu_ (slot_base.h), with the state and quality there.
  uint64_t gen_ = 0;
  std::shared_ptr<Feed> cur_, bridge_;
  std::function<void()> watched_;
  SlotMeter meter_;
  // Quality.
  int64_t key_at_ = 0, req_at_ = 0;
  int64_t sent_rate_ = 0;
  // Starts and fallback.
  std::unique_ptr<PendingStart> start_;
  std::optional<SlotStart> last_start_;
  int64_t pending_at_ = 0;
  std::string fallback_, fallback_q_;
  int64_t retry_at_ = 0;
  int fails_ = 0;
};

}  // namespace tavrel::live
