#include "live/receiver.h"

#include <algorithm>

namespace tavrel::live {

Receiver::Receiver(Media media, Codec codec)
    : media_(std::move(media)), codec_(std::move(codec)), input_([this](const Packet& p) { Deliver(p); }) {}

void Receiver::Deliver(const Packet& packet) {
  if (!packet.owner) {
    Packet owned = OwnedPacket({packet.payload.begin(), packet.payload.end()}, packet.timestamp, packet.marker, packet.sequence);
    owned.payload_type = packet.payload_type;
    Deliver(owned);
    return;
  }
  std::lock_guard lock(mu_);
  bool stopped = false;
  for (const auto& child : children_) {
    if (!child->Push(packet) && child->Stopped()) stopped = true;
  }
  if (stopped) std::erase_if(children_, [](const auto& c) { return c->Stopped(); });
}

void Receiver::AddChild(std::shared_ptr<Sender> sender) {
  std::lock_guard lock(mu_);
  children_.push_back(std::move(sender));
}

void Receiver::TakeChildren(Receiver& other) {
  if (&other == this) return;
  std::scoped_lock lock(mu_, other.mu_);
  for (auto& c : other.children_)
    if (!c->Stopped()) children_.push_back(std::move(c));
  other.children_.clear();
}

size_t Receiver::ChildCount() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

}  // namespace tavrel::live
