#include "live/sender.h"

namespace tavrel::live {

Sender::Sender(Media media, Codec codec, PacketHandler handler, size_t queue_len)
    : media_(std::move(media)), codec_(std::move(codec)), handler_(std::move(handler)), queue_(queue_len) {}

Sender::~Sender() {
  Stop();
  // The handler may hold the last owner of this sender: letting it go at the
  // end of Deliver destroys the sender on its own thread, which then returns
  // without touching it again.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

std::shared_ptr<Sender> Sender::Start(Media media, Codec codec, PacketHandler handler, size_t queue_len) {
  std::shared_ptr<Sender> s(new Sender(std::move(media), std::move(codec), std::move(handler), queue_len));
  s->thread_ = std::jthread([raw = s.get()] { raw->Deliver(); });
  return s;
}

void Sender::Deliver() {
  while (auto packet = queue_.Pop(std::stop_token())) {
    if (Stopped()) break;
    handler_(*packet);
  }
  // The handler may hold the consumer that holds this sender: let it go so a
  // stopped consumer is freed. Nothing of the sender is touched after.
  PacketHandler last = std::move(handler_);
  handler_ = nullptr;
  last = nullptr;  // may destroy this sender
}

bool Sender::Push(const Packet& packet) {
  if (Stopped()) return false;
  if (const uint32_t lost = lost_.load(std::memory_order_relaxed)) {
    Packet marked = packet;
    marked.lost_before = lost;
    if (queue_.TryPush(std::move(marked))) {
      lost_.fetch_sub(lost, std::memory_order_relaxed);
      return true;
    }
  } else if (queue_.TryPush(packet)) {
    return true;
  }
  if (!Stopped()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    lost_.fetch_add(1, std::memory_order_relaxed);
  }
  return false;
}

void Sender::Stop() {
  stopped_.store(true, std::memory_order_release);
  queue_.Close();
}

}  // namespace tavrel::live
