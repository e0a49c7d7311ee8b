// The client side of one TURN allocation (RFC 8656): allocate with
// long-term credentials, keep the allocation, its permissions and channels
// refreshed, and carry peer data in Send/Data indications or, once a
// channel is bound, in ChannelData messages.
//
// It does no I/O: bytes for the server leave through the listener and
// whole messages from the server come in through Receive (a stream
// transport frames them first, see turn_framing.h). Time comes in as
// now_ms. Not thread-safe: its owner serialises every call; listener calls
// happen synchronously inside the calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/stun_message.h"
#include "webrtc/transport_address.h"

namespace tavrel::webrtc {

class TurnClient {
 public:
  enum class State { kNew, kAllocating, kReady, kFailed, kClosed };

  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnTurnSend(std::span<const uint8_t> bytes) = 0;
    virtual void OnTurnAllocated(const TransportAddress& relayed, const TransportAddress& mapped) = 0;
    virtual void OnTurnData(const TransportAddress& peer, std::span<const uint8_t> data) = 0;
    virtual void OnTurnFailed(const std::string& why) = 0;
  };

  // `reliable` is true over TCP and TLS: no retransmissions then.
  TurnClient(std::string username, std::string password, bool reliable, Listener& listener);

  void Start(int64_t now_ms);
  // One whole STUN message or ChannelData message from the server.
  void Receive(std::span<const uint8_t> message, int64_t now_ms);
  void Tick(int64_t now_ms);
  // Lets traffic from the peer's IP through (and binds a channel to the
  // peer's address). Repeated calls for a known peer do nothing.
  void Permit(const TransportAddress& peer, int64_t now_ms);
  // Relays data to the peer; false before the allocation is ready.
  bool SendTo(const TransportAddress& peer, std::span<const uint8_t> data);
  // Releases the allocation (Refresh with lifetime 0), once.
  void Close();

  State state() const { return state_; }
  const std::optional<TransportAddress>& relayed() const { return relayed_; }

 private:
  enum class Kind { kAllocate, kRefresh, kPermission, kChannelBind };
  struct Transaction {
    Kind kind;
    TransportAddress peer;
    std::vector<uint8_t> packet;
    int64_t sent_ms = 0;
    int attempts = 1;
    bool retried_auth = false;
  };
  struct Channel {
    uint16_t number = 0;
    bool bound = false;
    int64_t refresh_ms = 0;
  };

  void Request(Kind kind, const TransportAddress& peer, int64_t now_ms, bool retried_auth = false);
  void OnResponse(const StunMessage& message, int64_t now_ms);
  void Fail(const std::string& why);

  std::string username_;
  std::string password_;
  bool reliable_;
  Listener& listener_;
  State state_ = State::kNew;
  std::string realm_;
  std::string nonce_;
  std::vector<uint8_t> key_;
  std::optional<TransportAddress> relayed_;
  int64_t refresh_ms_ = 0;
  std::map<StunTransactionId, Transaction> pending_;
  // Permissions by peer IP (port zero), with when to refresh them.
  std::map<TransportAddress, int64_t> permissions_;
  std::map<TransportAddress, Channel> channels_;
  std::map<uint16_t, TransportAddress> channel_peers_;
  uint16_t next_channel_ = 0x4000;
};

}  // namespace tavrel::webrtc
