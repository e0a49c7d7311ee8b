#include "webrtc/turn_client.h"

#include <cstring>

#include "webrtc/rtp_bytes.h"
#include "webrtc/turn_framing.h"

namespace tavrel::webrtc {
namespace {

constexpr uint32_t kLifetimeS = 600;
constexpr int64_t kPermissionRefreshMs = 240'000;  // permissions last 300 s
constexpr int64_t kChannelRefreshMs = 540'000;     // channels last 600 s
constexpr int64_t kRetransmitMs = 500;
constexpr int kAttempts = 7;
constexpr int64_t kReliableTimeoutMs = 10'000;
constexpr uint8_t kUdp = 17;

TransportAddress IpOnly(TransportAddress a) {
  a.port = 0;
  return a;
}

}  // namespace

TurnClient::TurnClient(std::string username, std::string password, bool reliable, Listener& listener)
    : username_(std::move(username)), password_(std::move(password)), reliable_(reliable), listener_(listener) {}

void TurnClient::Start(int64_t now_ms) {
  if (state_ != State::kNew) return;
  state_ = State::kAllocating;
  Request(Kind::kAllocate, {}, now_ms);
}

void TurnClient::Request(Kind kind, const TransportAddress& peer, int64_t now_ms, bool retried_auth) {
  static constexpr StunMethod kMethods[] = {StunMethod::kAllocate, StunMethod::kRefresh,
                                            StunMethod::kCreatePermission, StunMethod::kChannelBind};
  StunTransactionId id = NewStunTransactionId();
  StunBuilder b(kMethods[static_cast<int>(kind)], StunClass::kRequest, id);
  switch (kind) {
    case Kind::kAllocate: {
      uint8_t transport[4] = {kUdp, 0, 0, 0};
      b.Add(stun_attr::kRequestedTransport, transport);
      b.AddUint32(stun_attr::kLifetime, kLifetimeS);
      break;
    }
    case Kind::kRefresh: b.AddUint32(stun_attr::kLifetime, state_ == State::kClosed ? 0 : kLifetimeS); break;
    case Kind::kPermission: b.AddXorAddress(stun_attr::kXorPeerAddress, peer); break;
    case Kind::kChannelBind: {
      uint8_t number[4] = {};
      Put16(number, channels_[peer].number);
      b.Add(stun_attr::kChannelNumber, number);
      b.AddXorAddress(stun_attr::kXorPeerAddress, peer);
      break;
    }
  }
  std::vector<uint8_t> packet;
  if (!nonce_.empty()) {
    b.AddText(stun_attr::kUsername, username_);
    b.AddText(stun_attr::kRealm, realm_);
    b.AddText(stun_attr::kNonce, nonce_);
    packet = b.Finish(key_, false);
  } else {
    packet = b.Finish({}, false);
  }
  listener_.OnTurnSend(packet);
  pending_[id] = Transaction{kind, peer, std::move(packet), now_ms, 1, retried_auth};
}

void TurnClient::Receive(std::span<const uint8_t> message, int64_t now_ms) {
  if (state_ == State::kFailed || state_ == State::kClosed) return;
  if (IsChannelData(message)) {
    const uint16_t number = Get16(message.data());
    const size_t length = Get16(message.data() + 2);
    auto it = channel_peers_.find(number);
    if (it == channel_peers_.end() || message.size() < 4 + length) return;
    listener_.OnTurnData(it->second, message.subspan(4, length));
    return;
  }
  auto parsed = StunMessage::Parse(message);
  if (!parsed) return;
  if (parsed->message_class() == StunClass::kIndication && parsed->method() == StunMethod::kData) {
    auto peer = parsed->XorAddress(stun_attr::kXorPeerAddress);
    auto data = parsed->Value(stun_attr::kData);
    if (peer && data && permissions_.count(IpOnly(*peer))) listener_.OnTurnData(*peer, *data);
    return;
  }
  if (parsed->message_class() == StunClass::kSuccess || parsed->message_class() == StunClass::kError) {
    OnResponse(*parsed, now_ms);
  }
}

void TurnClient::OnResponse(const StunMessage& m, int64_t now_ms) {
  auto it = pending_.find(m.transaction_id());
  if (it == pending_.end()) return;
  // Once we hold a key, only answers signed with it count.
  if (!key_.empty() && m.HasIntegrity() && !m.CheckIntegrity(key_)) return;
  Transaction t = std::move(it->second);
  pending_.erase(it);

  if (m.message_class() == StunClass::kError) {
    auto error = m.ErrorCode();
    int code = error ? error->code : 0;
    auto realm = m.Text(stun_attr::kRealm);
    auto nonce = m.Text(stun_attr::kNonce);
    // One retry per request: a server answering 401 or 438 to every try
    // would otherwise keep us in a tight request loop.
    bool can_retry = !t.retried_auth && ((code == 401 && realm && nonce) || (code == 438 && nonce));
    if (can_retry) {
      if (realm) realm_ = std::string(*realm);
      nonce_ = std::string(*nonce);
      key_ = StunLongTermKey(username_, realm_, password_);
      return Request(t.kind, t.peer, now_ms, true);
    }
    if (t.kind == Kind::kAllocate || t.kind == Kind::kRefresh) {
      return Fail("turn: " + std::to_string(code) + " " + (error ? error->reason : "error"));
    }
    return;  // a refused permission or channel only loses that peer
  }

  switch (t.kind) {
    case Kind::kAllocate: {
      auto relayed = m.XorAddress(stun_attr::kXorRelayedAddress);
      auto mapped = m.XorAddress(stun_attr::kXorMappedAddress);
      if (!relayed) return Fail("turn: allocation without relayed address");
      uint32_t lifetime = m.Uint32(stun_attr::kLifetime).value_or(kLifetimeS);
      relayed_ = relayed;
      refresh_ms_ = now_ms + static_cast<int64_t>(lifetime) * 1000 / 2;
      state_ = State::kReady;
      listener_.OnTurnAllocated(*relayed, mapped.value_or(TransportAddress{}));
      // Permissions asked for while allocating go out now.
      for (auto& [ip, refresh] : permissions_) {
        Request(Kind::kPermission, ip, now_ms);
        refresh = now_ms + kPermissionRefreshMs;
      }
      for (auto& [peer, channel] : channels_) {
        Request(Kind::kChannelBind, peer, now_ms);
        channel.refresh_ms = now_ms + kChannelRefreshMs;
      }
      break;
    }
    case Kind::kRefresh: {
      uint32_t lifetime = m.Uint32(stun_attr::kLifetime).value_or(kLifetimeS);
      refresh_ms_ = now_ms + static_cast<int64_t>(lifetime) * 1000 / 2;
      break;
    }
    case Kind::kPermission: break;
    case Kind::kChannelBind: channels_[t.peer].bound = true; break;
  }
}

void TurnClient::Fail(const std::string& why) {
  if (state_ == State::kFailed) return;
  state_ = State::kFailed;
  pending_.clear();
  listener_.OnTurnFailed(why);
}

void TurnClient::Tick(int64_t now_ms) {
  if (state_ == State::kFailed || state_ == State::kClosed || state_ == State::kNew) return;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Transaction& t = it->second;
    int64_t wait = reliable_ ? kReliableTimeoutMs : kRetransmitMs << std::min(t.attempts - 1, 4);
    if (now_ms - t.sent_ms < wait) {
      ++it;
      continue;
    }
    if (!reliable_ && t.attempts < kAttempts) {
      ++t.attempts;
      t.sent_ms = now_ms;
      listener_.OnTurnSend(t.packet);
      ++it;
      continue;
    }
    Kind kind = t.kind;
    it = pending_.erase(it);
    if (kind == Kind::kAllocate || kind == Kind::kRefresh) return Fail("turn: server did not answer");
  }
  if (state_ != State::kReady) return;
  if (now_ms >= refresh_ms_) {
    Request(Kind::kRefresh, {}, now_ms);
    refresh_ms_ = now_ms + kRetransmitMs * 20;  // until the answer sets the next one
  }
  for (auto& [ip, refresh] : permissions_) {
    if (now_ms >= refresh) {
      Request(Kind::kPermission, ip, now_ms);
      refresh = now_ms + kPermissionRefreshMs;
    }
  }
  for (auto& [peer, channel] : channels_) {
    if (now_ms >= channel.refresh_ms) {
      Request(Kind::kChannelBind, peer, now_ms);
      channel.refresh_ms = now_ms + kChannelRefreshMs;
    }
  }
}

void TurnClient::Permit(const TransportAddress& peer, int64_t now_ms) {
  if (state_ == State::kFailed || state_ == State::kClosed) return;
  TransportAddress ip = IpOnly(peer);
  if (!permissions_.count(ip)) {
    permissions_[ip] = now_ms + kPermissionRefreshMs;
    if (state_ == State::kReady) Request(Kind::kPermission, ip, now_ms);
  }
  if (peer.port != 0 && !channels_.count(peer) && next_channel_ <= 0x4FFF) {
    Channel& c = channels_[peer];
    c.number = next_channel_++;
    c.refresh_ms = now_ms + kChannelRefreshMs;
    channel_peers_[c.number] = peer;
    if (state_ == State::kReady) Request(Kind::kChannelBind, peer, now_ms);
  }
}

bool TurnClient::SendTo(const TransportAddress& peer, std::span<const uint8_t> data) {
  if (state_ != State::kReady || data.size() > 0xFFFF - 64) return false;
  if (auto it = channels_.find(peer); it != channels_.end() && it->second.bound) {
    std::vector<uint8_t> out((4 + data.size() + 3) & ~size_t{3}, 0);
    Put16(out.data(), it->second.number);
    Put16(out.data() + 2, static_cast<uint16_t>(data.size()));
    std::memcpy(out.data() + 4, data.data(), data.size());
    listener_.OnTurnSend(out);
    return true;
  }
  StunBuilder b(StunMethod::kSend, StunClass::kIndication, NewStunTransactionId());
  b.AddXorAddress(stun_attr::kXorPeerAddress, peer);
  b.Add(stun_attr::kData, data);
  listener_.OnTurnSend(b.Finish({}, false));
  return true;
}

void TurnClient::Close() {
  if (state_ == State::kClosed) return;
  bool was_ready = state_ == State::kReady;
  state_ = State::kClosed;
  if (was_ready) Request(Kind::kRefresh, {}, 0);
  pending_.clear();
}

}  // namespace tavrel::webrtc
