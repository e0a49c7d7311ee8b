// The frame tap: a consumer that turns a camera's H.264 or H.265 video into
// whole access units (Frame values) and hands each to one function, in the
// tap's delivery thread, one at a time. The frame hub makes one per stream.
#pragma once

#include <functional>
#include <memory>

#include "live/connection.h"
#include "live/frame.h"

namespace tavrel::live {

using FrameFn = std::function<void(Frame)>;

class FrameTap final : public Consumer, public ConnectionBase, public std::enable_shared_from_this<FrameTap> {
 public:
  explicit FrameTap(FrameFn on_frame);

  std::vector<Media> Medias() override { return medias(); }
  // The tap must be owned by a shared_ptr: its senders keep it alive until
  // they have stopped. The receiver's (camera's) codec decides the chain: RTP depacketizing or
  // access-unit repair, then the frame maker. Never fails.
  void AddTrack(const Media& media, const Codec& codec, const std::shared_ptr<Receiver>& receiver) override;
  void Stop() override { StopSenders(); }

 private:
  FrameFn on_frame_;
};

std::shared_ptr<FrameTap> NewFrameTap(FrameFn on_frame);

}  // namespace tavrel::live
