// One viewer session's place in a mosaic: turns the mosaic's packetised
// access units into RTP packets on the viewer's own track through a pacer,
// keeps the viewer's bandwidth estimates and loss reports for the mosaic's
// rate control, and forwards the viewer's keyframe needs.
//
// Its mosaic is set by the hub's Join and Leave, whose callers hold the
// session's mosaic lock; it is also kept under the viewer's own lock, so
// that the network thread (a PLI) and the pacer (an overrun) read it
// without waiting behind a SetMosaic that is looking up cameras.
//
// Threading: any. The viewer's lock is a leaf: a mosaic takes it inside its
// own lock (Feedback, Send), nothing is called under it but the pacer's
// Push and Close, which never block.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "live/mosaic_pacer.h"
#include "live/mosaic_rate.h"
#include "live/timer_queue.h"

namespace tavrel::live {

class Mosaic;

// What a viewer's session does for its mosaic viewer.
class MosaicSession {
 public:
  virtual ~MosaicSession() = default;
  // Hands one encoded "mosaic" message to the session's "state" channels
  // (topic and key "mosaic"); only queues.
  virtual void PublishMosaic(const std::string& json) = 0;
};

class MosaicSub : public std::enable_shared_from_this<MosaicSub> {
 public:
  // `write` sends one packet on the viewer's track (which numbers and
  // stamps it); none: the viewer has no bound track and gets nothing.
  // `share` is "owner" or "viewer:<log id>". `timers` and `clock` must
  // outlive the viewer.
  MosaicSub(std::weak_ptr<MosaicSession> session, std::string mid, MosaicPacer::Write write, std::string share,
            uint8_t abs_id, TimerQueue& timers, base::Clock& clock);
  ~MosaicSub();

  const std::string& mid() const { return mid_; }
  const std::string& share() const { return share_; }
  uint8_t abs_id() const { return abs_id_; }

  std::shared_ptr<Mosaic> mosaic() const;
  void SetMosaic(std::shared_ptr<Mosaic> m);

  // One access unit's payloads at RTP time `ts`, paced at `pace` bits/s.
  void Send(const std::vector<std::vector<uint8_t>>& payloads, uint32_t ts, int64_t pace);
  // Asks the viewer's mosaic, if any, for a keyframe.
  void Keyframe();
  // Closes the pacer: queued packets are dropped, nothing is sent again.
  void Stop();
  // A receiver estimate: a drop when more than 3 % below the one before.
  void SetRemb(int64_t bps, int64_t now_ms);
  void SetLoss(int64_t now_ms, double fraction);
  // Forgets estimate, drop and loss (the viewer's network path changed).
  void ClearFeedback();
  // Adds this viewer's fresh reports to `fb`: the lowest estimate under 5 s
  // old, the latest drop, the highest loss under 2 s old.
  void Feedback(MosaicFeedback& fb, int64_t now_ms) const;
  // Sends `json` (a "mosaic" message for this viewer) to its session.
  void Publish(const std::string& json) const;

 private:
  const std::weak_ptr<MosaicSession> session_;
  const std::string mid_, share_;
  const MosaicPacer::Write write_;
  const uint8_t abs_id_;
  TimerQueue& timers_;
  base::Clock& clock_;

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<Mosaic> mosaic_;
  std::unique_ptr<MosaicPacer> pacer_;
  bool stopped_ = false;
  int64_t remb_ = 0, remb_at_ms_ = 0, drop_at_ms_ = 0;
  double loss_ = 0;
  int64_t loss_at_ms_ = 0;
};

}  // namespace tavrel::live
