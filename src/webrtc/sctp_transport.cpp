#include "webrtc/sctp_transport.h"

#include <algorithm>

#include "base/log.h"

namespace tavrel::webrtc {
namespace {

// How much of the association's send buffer we fill. Data beyond it waits
// in the channels' own queues, where round-robin keeps a small message
// from waiting behind another channel's backlog.
constexpr size_t kFeedWindow = 128 * 1024;

const SctpSendPolicy kControlPolicy{};  // DCEP messages: ordered, reliable

}  // namespace

std::shared_ptr<SctpTransport> SctpTransport::Create(SctpAssociation::Output output, ChannelHandler on_channel) {
  std::shared_ptr<SctpTransport> t(new SctpTransport(std::move(on_channel)));
  t->assoc_ = std::make_unique<SctpAssociation>(std::move(output), static_cast<SctpListener&>(*t));
  return t;
}

SctpTransport::SctpTransport(ChannelHandler on_channel) : on_channel_(std::move(on_channel)) {}

SctpTransport::~SctpTransport() {
  assoc_.reset();
  std::map<uint16_t, Channel> channels;
  {
    std::lock_guard lock(mu_);
    channels.swap(channels_);
  }
  for (auto& [id, ch] : channels) ch.handle->DeliverClose();
}

void SctpTransport::HandleDtlsData(std::span<const uint8_t> packet) { assoc_->HandleDtlsData(packet); }

void SctpTransport::Poll() {
  assoc_->Dispatch();
  Pump();
}

void SctpTransport::SetRemoteMaxMessage(size_t bytes) {
  std::lock_guard lock(mu_);
  remote_max_ = bytes;
}

size_t SctpTransport::MaxMessage() const {
  std::lock_guard lock(mu_);
  return remote_max_ == 0 ? kSctpMaxMessage : std::min(remote_max_, kSctpMaxMessage);
}

bool SctpTransport::connected() const {
  std::lock_guard lock(mu_);
  return up_;
}

SctpTransportFigures SctpTransport::Figures() const {
  SctpFigures f = assoc_->Figures();
  SctpTransportFigures out{f.bytes_sent, f.in_flight, f.srtt_ms};
  std::lock_guard lock(mu_);
  for (const auto& [id, ch] : channels_) out.buffered_amount += ch.queued;
  return out;
}

bool SctpTransport::Enqueue(uint16_t id, uint32_t ppid, std::span<const uint8_t> data) {
  if (data.size() > MaxMessage()) return false;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.closing) return false;
    it->second.queue.push_back({ppid, std::vector<uint8_t>(data.begin(), data.end())});
    it->second.queued += data.size();
  }
  Pump();
  return true;
}

size_t SctpTransport::BufferedAmount(uint16_t id) const {
  std::lock_guard lock(mu_);
  Settle();
  auto it = channels_.find(id);
  return it == channels_.end() ? 0 : it->second.queued + it->second.in_flight;
}

void SctpTransport::CloseChannel(uint16_t id) {
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    it->second.closing = true;
  }
  Pump();
}

void SctpTransport::Settle() const {
  size_t now = assoc_->InFlight();
  if (now >= attributed_) return;
  size_t freed = attributed_ - now;
  // The association sends round-robin too, but attributing in send order
  // is close enough for a buffered amount and never lets it go negative.
  while (freed > 0 && !flight_.empty()) {
    auto& [id, bytes] = flight_.front();
    size_t take = std::min(bytes, freed);
    auto it = channels_.find(id);
    if (it != channels_.end()) {
      auto& ch = const_cast<Channel&>(it->second);
      ch.in_flight -= std::min(ch.in_flight, take);
    }
    bytes -= take;
    freed -= take;
    attributed_ -= take;
    if (bytes == 0) flight_.pop_front();
  }
}

void SctpTransport::Pump() {
  {
    std::lock_guard lock(mu_);
    if (pumping_) {
      pump_again_ = true;  // the running pump picks our message up
      return;
    }
    pumping_ = true;
  }
  for (;;) {
    uint16_t id = 0;
    Outgoing msg;
    SctpSendPolicy policy;
    bool picked = false;
    {
      std::lock_guard lock(mu_);
      Settle();
      size_t in_flight = assoc_->InFlight();
      if (up_ && !channels_.empty()) {
        auto start = channels_.lower_bound(next_turn_);
        for (size_t n = 0; n < channels_.size(); ++n, ++start) {
          if (start == channels_.end()) start = channels_.begin();
          Channel& ch = start->second;
          if (ch.queue.empty()) continue;
          size_t size = ch.queue.front().data.size();
          if (in_flight > 0 && in_flight + size > kFeedWindow) break;
          id = start->first;
          msg = std::move(ch.queue.front());
          ch.queue.pop_front();
          ch.queued -= msg.data.size();
          const DataChannelOpen& p = ch.handle->params_;
          policy = msg.ppid == kPpidControl ? kControlPolicy
                                            : SctpSendPolicy{p.ordered, p.max_retransmits, p.max_packet_lifetime_ms};
          picked = true;
          break;
        }
      }
      if (!picked) {
        if (pump_again_) {
          pump_again_ = false;
          continue;
        }
        pumping_ = false;
        break;
      }
    }
    SctpSendResult result = assoc_->Send(id, msg.ppid, policy, msg.data);
    std::lock_guard lock(mu_);
    auto it = channels_.find(id);
    if (result == SctpSendResult::kSent) {
      next_turn_ = static_cast<uint16_t>(id + 1);
      if (it != channels_.end()) it->second.in_flight += msg.data.size();
      flight_.emplace_back(id, msg.data.size());
      attributed_ += msg.data.size();
    } else if (result == SctpSendResult::kWouldBlock) {
      if (it != channels_.end()) {
        it->second.queued += msg.data.size();
        it->second.queue.push_front(std::move(msg));
      }
      pumping_ = false;  // OnSctpWritable pumps again
      break;
    } else {
      log::Warn("sctp: message refused by the association", {{"stream", id}, {"bytes", msg.data.size()}});
    }
  }
  for (uint16_t id : ResetsDue()) {
    if (!assoc_->ResetStream(id)) continue;  // busy: Poll retries
    std::lock_guard lock(mu_);
    auto it = channels_.find(id);
    if (it != channels_.end()) it->second.reset_sent = true;
  }
}

std::vector<uint16_t> SctpTransport::ResetsDue() {
  std::lock_guard lock(mu_);
  std::vector<uint16_t> due;
  if (!up_) return due;
  for (const auto& [id, ch] : channels_) {
    if (ch.closing && !ch.reset_sent && ch.queue.empty()) due.push_back(id);
  }
  return due;
}

std::shared_ptr<DataChannel> SctpTransport::Finish(uint16_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return nullptr;
  auto handle = it->second.handle;
  channels_.erase(it);
  return handle;
}

void SctpTransport::OnSctpUp() {
  {
    std::lock_guard lock(mu_);
    up_ = true;
  }
  Pump();
}

void SctpTransport::OnSctpLost() {
  std::map<uint16_t, Channel> channels;
  {
    std::lock_guard lock(mu_);
    up_ = false;
    channels.swap(channels_);
    flight_.clear();
    attributed_ = 0;
  }
  for (auto& [id, ch] : channels) ch.handle->DeliverClose();
}

void SctpTransport::OnSctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data) {
  if (ppid == kPpidControl) {
    if (!data.empty() && data[0] == kDcepOpen) HandleOpen(stream, data);
    return;  // an ACK answers an open the hub never sends
  }
  std::shared_ptr<DataChannel> handle;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(stream);
    if (it == channels_.end() || it->second.peer_reset) return;
    handle = it->second.handle;
  }
  switch (ppid) {
    case kPpidText:
      handle->DeliverMessage(data, false);
      break;
    case kPpidBinary:
      handle->DeliverMessage(data, true);
      break;
    case kPpidTextEmpty:
      handle->DeliverMessage({}, false);
      break;
    case kPpidBinaryEmpty:
      handle->DeliverMessage({}, true);
      break;
    default:
      break;  // deprecated partial messages and unknown PPIDs
  }
}

void SctpTransport::HandleOpen(uint16_t stream, std::span<const uint8_t> message) {
  auto open = ParseDataChannelOpen(message);
  if (!open) {
    log::Warn("sctp: malformed channel open refused", {{"stream", stream}});
    assoc_->ResetStream(stream);
    return;
  }
  auto handle = std::make_shared<DataChannel>(stream, std::move(*open), weak_from_this());
  {
    std::lock_guard lock(mu_);
    if (channels_.count(stream) != 0) {
      log::Warn("sctp: channel open on a stream in use ignored", {{"stream", stream}});
      return;
    }
    Channel& ch = channels_[stream];
    ch.handle = handle;
    static constexpr uint8_t kAck[1] = {kDcepAck};
    ch.queue.push_back({kPpidControl, std::vector<uint8_t>(std::begin(kAck), std::end(kAck))});
    ch.queued = 1;
  }
  Pump();
  if (on_channel_) on_channel_(handle);
  handle->DeliverOpen();
}

void SctpTransport::OnSctpStreamReset(uint16_t stream, bool incoming) {
  std::shared_ptr<DataChannel> done;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    Channel& ch = it->second;
    if (incoming) {
      // The viewer closed the channel: what we still queued has no reader.
      ch.peer_reset = true;
      ch.closing = true;
      ch.queue.clear();
      ch.queued = 0;
      ch.handle->SetClosing();
    }
    if (ch.peer_reset && (ch.reset_sent || !incoming)) done = Finish(stream);
  }
  if (done) {
    done->DeliverClose();
  } else if (incoming) {
    Pump();  // sends our own reset, which finishes the close
  }
}

void SctpTransport::OnSctpWritable() { Pump(); }

}  // namespace tavrel::webrtc
