#include "live/sender.h"

namespace tavrel::live {

Sender::Sender(Media media, Codec codec, PacketHandler handler, size_t queue_len)
    : media_(std::move(media)), codec_(std::move(codec)), handler_(std::move(handler)), queue_(queue_len) {}

Sender::~Sender() = default;

std::shared_ptr<Sender> Sender::Start(Media media, Codec codec, PacketHandler handler, size_t queue_len) {
  std::shared_ptr<Sender> s(new Sender(std::move(media), std::move(codec), std::move(handler), queue_len));
  // The thread keeps the sender alive until its queue is closed and it has
  // left the handler; nobody joins it, so stopping never waits.
  std::thread(Deliver, s).detach();
  return s;
}

void Sender::Deliver(std::shared_ptr<Sender> self) {
  while (auto packet = self->queue_.Pop(std::stop_token())) {
    if (self->Stopped()) break;
    self->handler_(*packet);
  }
  // The handler may hold the consumer that holds this sender: let it go so
  // a stopped consumer is freed.
  self->handler_ = nullptr;
}

bool Sender::Push(const Packet& packet) {
  if (Stopped()) return false;
  if (queue_.TryPush(packet)) return true;
  if (!Stopped()) dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void Sender::Stop() {
  stopped_.store(true, std::memory_order_release);
  queue_.Close();
}

}  // namespace tavrel::live
