#include "webrtc/ice_agent.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/ids.h"

namespace tavrel::webrtc {
namespace {

constexpr size_t kMaxPairs = 64;

std::string RandomIceChars(size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto bytes = base::RandomBytes(n);
  std::string out;
  for (uint8_t b : bytes) out += kChars[b % 62];
  return out;
}


uint16_t LocalPreference(IceProtocol protocol) { return protocol == IceProtocol::kUdp ? 0xFFFF : 0x5FFF; }

}  // namespace

IceCredentials IceCredentials::Generate() { return {RandomIceChars(8), RandomIceChars(24)}; }

std::string_view IceStateName(IceState state) {
  switch (state) {
    case IceState::kNew: return "new";
    case IceState::kChecking: return "checking";
    case IceState::kConnected: return "connected";
    case IceState::kDisconnected: return "disconnected";
    case IceState::kFailed: return "failed";
    case IceState::kClosed: return "closed";
  }
  return "new";
}

IceConflict ResolveRoleConflict(IceRole role, uint64_t tie_breaker, const StunMessage& request) {
  if (role == IceRole::kControlling) {
    auto theirs = request.Uint64(stun_attr::kIceControlling);
    if (!theirs) return IceConflict::kNone;
    return tie_breaker >= *theirs ? IceConflict::kRespond487 : IceConflict::kSwitchRole;
  }
  auto theirs = request.Uint64(stun_attr::kIceControlled);
  if (!theirs) return IceConflict::kNone;
  return tie_breaker >= *theirs ? IceConflict::kSwitchRole : IceConflict::kRespond487;
}

IceAgent::IceAgent(IceCredentials local, IceCredentials remote, uint64_t tie_breaker, Listener& listener,
                   int64_t now_ms, IceTimers timers)
    : local_(std::move(local)),
      remote_(std::move(remote)),
      tie_breaker_(tie_breaker),
      listener_(listener),
      timers_(timers),
      checking_since_ms_(now_ms),
      jitter_(static_cast<uint32_t>(tie_breaker ^ (tie_breaker >> 32)) | 1u) {}

void IceAgent::AddRemoteCandidate(const IceCandidate& candidate) {
  if (remote_candidates_.size() < 64) remote_candidates_.push_back(candidate);
}

IceCandidateType IceAgent::selected_remote_type() const { return selected_remote_type_; }

IceAgent::Pair* IceAgent::FindPair(const IceTuple& tuple) {
  for (auto& p : pairs_) {
    if (p.tuple == tuple) return &p;
  }
  return nullptr;
}

IceAgent::Pair& IceAgent::FindOrAddPair(const IceTuple& tuple, IceCandidateType remote_type) {
  if (Pair* p = FindPair(tuple)) return *p;
  if (pairs_.size() >= kMaxPairs) {
    // Forget the oldest pair that is neither selected nor working.
    auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
      return p.state != Pair::State::kSucceeded && !(selected_ && p.tuple == *selected_);
    });
    if (it == pairs_.end()) it = pairs_.begin() + (selected_ && pairs_.front().tuple == *selected_ ? 1 : 0);
    pairs_.erase(it);
  }
  Pair p;
  p.tuple = tuple;
  p.remote_type = remote_type;
  pairs_.push_back(p);
  return pairs_.back();
}

void IceAgent::OnStun(const StunMessage& message, const IceTuple& tuple, int64_t now_ms) {
  if (state_ == IceState::kClosed || state_ == IceState::kFailed) return;
  if (message.method() != StunMethod::kBinding) return;
  switch (message.message_class()) {
    case StunClass::kRequest: OnRequest(message, tuple, now_ms); break;
    case StunClass::kSuccess:
    case StunClass::kError: OnResponse(message, tuple, now_ms); break;
    case StunClass::kIndication: break;
  }
}

void IceAgent::SendError(const StunMessage& request, const IceTuple& tuple, int code, std::string_view reason,
                         bool sign) {
  StunBuilder b(StunMethod::kBinding, StunClass::kError, request.transaction_id());
  b.AddErrorCode(code, reason);
  auto packet = sign ? b.Finish(base::AsBytes(local_.pwd)) : b.Finish();
  listener_.OnIceSend(tuple, packet);
}

void IceAgent::OnRequest(const StunMessage& message, const IceTuple& tuple, int64_t now_ms) {
  auto username = message.Text(stun_attr::kUsername);
  if (!username || !message.HasIntegrity()) return SendError(message, tuple, 400, "Bad Request", false);
  size_t colon = username->find(':');
  if (colon == std::string_view::npos || username->substr(0, colon) != local_.ufrag ||
      !message.CheckIntegrity(base::AsBytes(local_.pwd))) {
    return SendError(message, tuple, 401, "Unauthorized", false);
  }
  switch (ResolveRoleConflict(role_, tie_breaker_, message)) {
    case IceConflict::kRespond487: return SendError(message, tuple, 487, "Role Conflict", true);
    case IceConflict::kSwitchRole:
      role_ = role_ == IceRole::kControlled ? IceRole::kControlling : IceRole::kControlled;
      break;
    case IceConflict::kNone: break;
  }

  StunBuilder b(StunMethod::kBinding, StunClass::kSuccess, message.transaction_id());
  b.AddXorAddress(stun_attr::kXorMappedAddress, tuple.remote);
  listener_.OnIceSend(tuple, b.Finish(base::AsBytes(local_.pwd)));

  IceCandidateType remote_type = IceCandidateType::kPeerReflexive;
  for (const auto& c : remote_candidates_) {
    if (c.Address() == tuple.remote) {
      remote_type = c.type;
      break;
    }
  }
  Pair& pair = FindOrAddPair(tuple, remote_type);
  if (state_ == IceState::kNew) SetState(IceState::kChecking);
  if (role_ == IceRole::kControlled && message.Has(stun_attr::kUseCandidate)) {
    pair.nominated = true;
    if (pair.state == Pair::State::kSucceeded) Select(pair);
  }
  // Triggered check (RFC 8445 §7.3.1.4): our own check makes the pair valid.
  if ((pair.state == Pair::State::kWaiting || pair.state == Pair::State::kFailed) && !pair.txid) {
    SendCheck(pair, now_ms, false);
  }
}

void IceAgent::OnResponse(const StunMessage& message, const IceTuple& tuple, int64_t now_ms) {
  auto it = std::find_if(pairs_.begin(), pairs_.end(),
                         [&](const Pair& p) { return p.txid && *p.txid == message.transaction_id(); });
  // Responses must come back on the path the check took (RFC 8445 §7.2.5.2.1).
  if (it == pairs_.end() || !(it->tuple == tuple)) return;
  if (!message.CheckIntegrity(base::AsBytes(remote_.pwd))) return;
  Pair& pair = *it;
  pair.txid.reset();
  if (message.message_class() == StunClass::kError) {
    auto error = message.ErrorCode();
    if (error && error->code == 487) {
      role_ = role_ == IceRole::kControlled ? IceRole::kControlling : IceRole::kControlled;
      if (pair.state != Pair::State::kSucceeded) pair.state = Pair::State::kWaiting;
    } else if (!pair.consent_check) {
      pair.state = Pair::State::kFailed;
    }
    return;
  }
  pair.state = Pair::State::kSucceeded;
  pair.last_response_ms = now_ms;
  bool is_selected = selected_ && *selected_ == pair.tuple;
  if (is_selected && state_ == IceState::kDisconnected) SetState(IceState::kConnected);
  if (!is_selected && (pair.nominated || role_ == IceRole::kControlling)) Select(pair);
}

void IceAgent::SendCheck(Pair& pair, int64_t now_ms, bool consent) {
  StunTransactionId id = NewStunTransactionId();
  StunBuilder b(StunMethod::kBinding, StunClass::kRequest, id);
  b.AddText(stun_attr::kUsername, remote_.ufrag + ":" + local_.ufrag);
  b.AddUint32(stun_attr::kPriority,
              IceCandidatePriority(IceCandidateType::kPeerReflexive, LocalPreference(pair.tuple.local.protocol)));
  if (role_ == IceRole::kControlled) {
    b.AddUint64(stun_attr::kIceControlled, tie_breaker_);
  } else {
    b.AddUint64(stun_attr::kIceControlling, tie_breaker_);
    b.AddFlag(stun_attr::kUseCandidate);
  }
  auto packet = b.Finish(base::AsBytes(remote_.pwd));
  pair.txid = id;
  pair.sent_ms = now_ms;
  pair.attempts = 1;
  pair.consent_check = consent;
  if (pair.state != Pair::State::kSucceeded) pair.state = Pair::State::kInProgress;
  listener_.OnIceSend(pair.tuple, packet);
  pending_[id] = std::move(packet);
}

void IceAgent::Select(Pair& pair) {
  selected_ = pair.tuple;
  selected_remote_type_ = pair.remote_type;
  next_consent_ms_ = pair.last_response_ms + NextConsentDelay();
  listener_.OnIceSelected(pair.tuple);
  SetState(IceState::kConnected);
}

void IceAgent::SetState(IceState state) {
  if (state_ == state) return;
  state_ = state;
  listener_.OnIceState(state);
}

int64_t IceAgent::NextConsentDelay() {
  std::uniform_int_distribution<int64_t> d(timers_.consent_interval_ms * 8 / 10, timers_.consent_interval_ms * 12 / 10);
  return d(jitter_);
}

void IceAgent::Tick(int64_t now_ms) {
  if (state_ == IceState::kClosed || state_ == IceState::kFailed) return;
  for (auto& pair : pairs_) {
    if (pair.txid) {
      bool tcp = pair.tuple.local.protocol == IceProtocol::kTcp;
      if (tcp ? now_ms - pair.sent_ms < timers_.tcp_check_timeout_ms
              : now_ms - pair.sent_ms < timers_.check_retransmit_ms) {
        continue;
      }
      if (!tcp && pair.attempts < timers_.check_attempts) {
        ++pair.attempts;
        pair.sent_ms = now_ms;
        if (auto it = pending_.find(*pair.txid); it != pending_.end()) listener_.OnIceSend(pair.tuple, it->second);
        continue;
      }
      pending_.erase(*pair.txid);
      pair.txid.reset();
      if (!pair.consent_check) pair.state = Pair::State::kFailed;
    } else if (pair.state == Pair::State::kWaiting) {
      SendCheck(pair, now_ms, false);
    }
  }
  std::erase_if(pending_, [&](const auto& entry) {
    return std::none_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.txid == entry.first; });
  });

  Pair* sel = selected_ ? FindPair(*selected_) : nullptr;
  if (!sel) {
    if (now_ms - checking_since_ms_ >= timers_.connect_timeout_ms) SetState(IceState::kFailed);
    return;
  }
  int64_t age = now_ms - sel->last_response_ms;
  if (age >= timers_.consent_lost_ms) return SetState(IceState::kFailed);
  if (age >= timers_.disconnected_after_ms && state_ == IceState::kConnected) SetState(IceState::kDisconnected);
  if (now_ms >= next_consent_ms_ && !sel->txid) {
    SendCheck(*sel, now_ms, true);
    bool late = age >= timers_.consent_interval_ms;
    next_consent_ms_ = now_ms + (late ? timers_.consent_retry_ms : NextConsentDelay());
  }
}

void IceAgent::Restart(IceCredentials local, IceCredentials remote, int64_t now_ms) {
  if (state_ == IceState::kClosed) return;
  local_ = std::move(local);
  remote_ = std::move(remote);
  remote_candidates_.clear();
  pending_.clear();
  std::erase_if(pairs_, [&](const Pair& p) { return !(selected_ && p.tuple == *selected_); });
  for (auto& p : pairs_) {
    p.txid.reset();
    p.nominated = false;
  }
  checking_since_ms_ = now_ms;
  // Consent on the kept pair is asked at once under the new credentials.
  next_consent_ms_ = now_ms;
  if (!selected_) SetState(IceState::kChecking);
}

void IceAgent::Close() {
  pairs_.clear();
  pending_.clear();
  SetState(IceState::kClosed);
}

}  // namespace tavrel::webrtc
