// The ICE agent of one transport (RFC 8445), on the controlled side as the
// answering hub always is: it answers the peer's connectivity checks, sends
// triggered checks back on every pair it learns (peer-reflexive pairs
// included), selects the pair the peer nominates once its own check on it
// succeeded, and keeps consent on the selected pair (RFC 7675).
//
// It does no I/O: packets leave through the listener, time comes in as the
// now_ms argument of each call, so tests drive it with a fake clock. Not
// thread-safe: its owner serialises every call. Listener calls happen
// synchronously inside the calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "webrtc/ice_candidate.h"
#include "webrtc/stun_message.h"
#include "webrtc/transport_address.h"

namespace tavrel::webrtc {

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  // Random credentials of the lengths browsers use (RFC 8839: at least 4
  // and 22 characters).
  static IceCredentials Generate();
};

enum class IceRole { kControlled, kControlling };
enum class IceState { kNew, kChecking, kConnected, kDisconnected, kFailed, kClosed };
std::string_view IceStateName(IceState state);

// One local endpoint of the media port that packets can leave from: a UDP
// socket, one accepted TCP connection, or a TURN relay allocation.
struct IceLocal {
  uint32_t id = 0;
  IceCandidateType type = IceCandidateType::kHost;
  IceProtocol protocol = IceProtocol::kUdp;
};

// A path: which local endpoint, which remote address.
struct IceTuple {
  IceLocal local;
  TransportAddress remote;
  bool operator==(const IceTuple& o) const { return local.id == o.local.id && remote == o.remote; }
};

// What a role conflict (RFC 8445 §7.3.1.1) asks of the receiver of a check.
enum class IceConflict { kNone, kRespond487, kSwitchRole };
IceConflict ResolveRoleConflict(IceRole role, uint64_t tie_breaker, const StunMessage& request);

// Deliberate timers; the defaults are the ones the hub runs with.
struct IceTimers {
  int64_t check_retransmit_ms = 500;    // UDP check retransmission
  int check_attempts = 7;               // then the pair fails
  int64_t tcp_check_timeout_ms = 5000;  // one attempt over TCP
  int64_t consent_interval_ms = 5000;   // randomised ×0.8..1.2
  int64_t consent_retry_ms = 1000;      // while consent is late
  int64_t disconnected_after_ms = 10000;
  int64_t consent_lost_ms = 30000;      // then failed (RFC 7675)
  int64_t connect_timeout_ms = 30000;   // no selected pair by then: failed
};

class IceAgent {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnIceSend(const IceTuple& tuple, std::span<const uint8_t> packet) = 0;
    virtual void OnIceState(IceState state) = 0;
    virtual void OnIceSelected(const IceTuple& tuple) = 0;
  };

  IceAgent(IceCredentials local, IceCredentials remote, uint64_t tie_breaker, Listener& listener, int64_t now_ms,
           IceTimers timers = {});

  // A remote candidate from the offer; tells the type of a known address.
  void AddRemoteCandidate(const IceCandidate& candidate);
  // A STUN Binding message that arrived on `tuple`. Requests must carry our
  // ufrag and integrity; responses must match a check we sent.
  void OnStun(const StunMessage& message, const IceTuple& tuple, int64_t now_ms);
  // Runs retransmissions, consent checks and state timers.
  void Tick(int64_t now_ms);
  // ICE restart: new credentials on both sides. The selected pair keeps
  // carrying media until the peer nominates one under the new credentials.
  void Restart(IceCredentials local, IceCredentials remote, int64_t now_ms);
  void Close();

  IceState state() const { return state_; }
  IceRole role() const { return role_; }
  const IceCredentials& local_credentials() const { return local_; }
  const std::optional<IceTuple>& selected() const { return selected_; }
  // Remote candidate type of the selected pair ("host", "prflx", ...).
  IceCandidateType selected_remote_type() const;

 private:
  struct Pair {
    IceTuple tuple;
    IceCandidateType remote_type = IceCandidateType::kPeerReflexive;
    enum class State { kWaiting, kInProgress, kSucceeded, kFailed } state = State::kWaiting;
    bool nominated = false;  // the peer sent USE-CANDIDATE on it
    std::optional<StunTransactionId> txid;
    int64_t sent_ms = 0;
    int attempts = 0;
    bool consent_check = false;
    int64_t last_response_ms = 0;
  };

  Pair& FindOrAddPair(const IceTuple& tuple, IceCandidateType remote_type);
  Pair* FindPair(const IceTuple& tuple);
  void OnRequest(const StunMessage& message, const IceTuple& tuple, int64_t now_ms);
  void OnResponse(const StunMessage& message, const IceTuple& tuple, int64_t now_ms);
  void SendCheck(Pair& pair, int64_t now_ms, bool consent);
  void SendError(const StunMessage& request, const IceTuple& tuple, int code, std::string_view reason, bool sign);
  void Select(Pair& pair);
  void SetState(IceState state);
  int64_t NextConsentDelay();

  IceCredentials local_;
  IceCredentials remote_;
  uint64_t tie_breaker_;
  Listener& listener_;
  IceTimers timers_;
  IceRole role_ = IceRole::kControlled;
  IceState state_ = IceState::kNew;
  std::vector<IceCandidate> remote_candidates_;
  std::vector<Pair> pairs_;
  // Requests in flight, kept for retransmission.
  std::map<StunTransactionId, std::vector<uint8_t>> pending_;
  std::optional<IceTuple> selected_;
  IceCandidateType selected_remote_type_ = IceCandidateType::kHost;
  int64_t checking_since_ms_;
  int64_t next_consent_ms_ = 0;
  std::minstd_rand jitter_;
};

}  // namespace tavrel::webrtc
