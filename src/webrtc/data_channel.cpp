#include "webrtc/data_channel.h"

#include "webrtc/sctp_transport.h"

namespace tavrel::webrtc {

DataChannel::DataChannel(uint16_t id, DataChannelOpen params, std::weak_ptr<SctpTransport> transport)
    : id_(id), params_(std::move(params)), transport_(std::move(transport)) {}

void DataChannel::OnOpen(Handler h) {
  std::lock_guard lock(mu_);
  on_open_ = std::move(h);
}

void DataChannel::OnMessage(MessageHandler h) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(h);
}

void DataChannel::OnClose(Handler h) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(h);
}

bool DataChannel::SendText(std::string_view text) {
  if (!IsOpen()) return false;
  auto t = transport_.lock();
  if (!t) return false;
  // An empty message travels as one zero byte with its own PPID.
  static constexpr uint8_t kZero = 0;
  if (text.empty()) return t->Enqueue(id_, kPpidTextEmpty, std::span(&kZero, 1));
  return t->Enqueue(id_, kPpidText, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool DataChannel::SendBinary(std::span<const uint8_t> data) {
  if (!IsOpen()) return false;
  auto t = transport_.lock();
  if (!t) return false;
  static constexpr uint8_t kZero = 0;
  if (data.empty()) return t->Enqueue(id_, kPpidBinaryEmpty, std::span(&kZero, 1));
  return t->Enqueue(id_, kPpidBinary, data);
}

size_t DataChannel::BufferedAmount() const {
  auto t = transport_.lock();
  return t ? t->BufferedAmount(id_) : 0;
}

void DataChannel::Close() {
  State open = State::kOpen;
  if (!state_.compare_exchange_strong(open, State::kClosing)) return;
  if (auto t = transport_.lock()) t->CloseChannel(id_);
}

void DataChannel::DeliverOpen() {
  Handler h;
  {
    std::lock_guard lock(mu_);
    h = on_open_;
  }
  if (h) h();
}

void DataChannel::DeliverMessage(std::span<const uint8_t> data, bool binary) {
  MessageHandler h;
  {
    std::lock_guard lock(mu_);
    h = on_message_;
  }
  if (h) h(data, binary);
}

void DataChannel::DeliverClose() {
  if (state_.exchange(State::kClosed) == State::kClosed) return;
  Handler h;
  {
    std::lock_guard lock(mu_);
    h = on_close_;
  }
  if (h) h();
}

}  // namespace tavrel::webrtc
