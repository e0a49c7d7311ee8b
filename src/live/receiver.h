// A receiver is where one track of a producer enters the graph. Its input
// handler (which the stream wraps with its guard) hands every packet to its
// children, the senders of the consumers bound to the track.
//
// Children may be added, taken over and pruned from any thread; Input is
// called by the producer's thread(s).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "live/media.h"
#include "live/sender.h"

namespace tavrel::live {

class Receiver {
 public:
  Receiver(Media media, Codec codec);

  const Media& media() const { return media_; }
  const Codec& codec() const { return codec_; }

  // Entry point of the track's packets: runs the input handler.
  void Input(const Packet& packet) { input_(packet); }
  // Replaces the input handler; call before the producer starts. The default
  // handler is Deliver.
  void SetInput(PacketHandler input) { input_ = std::move(input); }
  const PacketHandler& input() const { return input_; }

  // Hands the packet to every child; stopped children are let go. A packet
  // without an owner is copied once so queued children can keep it.
  void Deliver(const Packet& packet);

  void AddChild(std::shared_ptr<Sender> sender);
  // Moves every child of `other` to this receiver.
  void TakeChildren(Receiver& other);
  size_t ChildCount() const;

 private:
  const Media media_;
  const Codec codec_;
  PacketHandler input_;
  mutable std::mutex mu_;  // guards children_
  std::vector<std::shared_ptr<Sender>> children_;
};

}  // namespace tavrel::live
