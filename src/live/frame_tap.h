// The frame tap: a consumer that turns a camera's H.264 or H.265 video into
// whole access units (Frame values) and hands each to one function, in the
// tap's delivery thread, one at a time. The frame hub makes one per stream.
//
// Drop to keyframe: when packets are lost before the tap (its queue was full
// or the RTP sequence jumps), the pictures after the loss reference what is
// gone, so the tap hands out nothing more until the next keyframe that
// starts after the loss. The loss function hears of each loss and counts
// the frames that will never be handed out.
#pragma once

#include <functional>
#include <memory>

#include "live/connection.h"
#include "live/frame.h"

namespace tavrel::live {

using FrameFn = std::function<void(Frame)>;

struct FrameLoss {
  bool gap = false;  // packets were just lost: what came before leads nowhere
  // Frames never handed out: lost in the queue (for whole-unit tracks, where
  // a packet is a frame) or thrown away while waiting for a keyframe.
  uint64_t frames = 0;
};
using FrameLossFn = std::function<void(const FrameLoss&)>;

class FrameTap final : public Consumer, public ConnectionBase, public std::enable_shared_from_this<FrameTap> {
 public:
  explicit FrameTap(FrameFn on_frame, FrameLossFn on_loss = {});

  std::vector<Media> Medias() override { return medias(); }
  // The tap must be owned by a shared_ptr: its senders keep it alive until
  // they have stopped. The receiver's (camera's) codec decides the chain: RTP depacketizing or
  // access-unit repair, then the frame maker. Never fails.
  void AddTrack(const Media& media, const Codec& codec, const std::shared_ptr<Receiver>& receiver) override;
  void Stop() override { StopSenders(); }

 private:
  FrameFn on_frame_;
  FrameLossFn on_loss_;
};

std::shared_ptr<FrameTap> NewFrameTap(FrameFn on_frame, FrameLossFn on_loss = {});

}  // namespace tavrel::live
