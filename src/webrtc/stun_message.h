// STUN messages (RFC 8489) as ICE (RFC 8445) and TURN (RFC 8656) use them:
// parsed from untrusted bytes into a read-only view, and built with
// MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT appended last.
//
// Parse never throws and never trusts a length it has not checked; a message
// with a wrong FINGERPRINT is refused as a whole. MESSAGE-INTEGRITY is only
// checked when the caller asks, because only the caller knows the key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/transport_address.h"

namespace tavrel::webrtc {

enum class StunClass : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

enum class StunMethod : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

// Attribute types this transport reads or writes.
namespace stun_attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
}  // namespace stun_attr

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;

using StunTransactionId = std::array<uint8_t, 12>;

struct StunErrorCode {
  int code = 0;  // 300..699
  std::string reason;
};

class StunMessage {
 public:
  // nullopt unless `bytes` is exactly one well-formed STUN message whose
  // FINGERPRINT, when present, is right.
  static std::optional<StunMessage> Parse(std::span<const uint8_t> bytes);
  // Cheap first look for demultiplexing: the header shape and magic cookie.
  static bool LooksLikeStun(std::span<const uint8_t> bytes);

  StunMethod method() const { return method_; }
  StunClass message_class() const { return class_; }
  const StunTransactionId& transaction_id() const { return transaction_id_; }
  std::span<const uint8_t> bytes() const { return raw_; }

  bool Has(uint16_t type) const { return Find(type) != nullptr; }
  // The value of the first attribute of that type.
  std::optional<std::span<const uint8_t>> Value(uint16_t type) const;
  std::optional<std::string_view> Text(uint16_t type) const;
  std::optional<uint32_t> Uint32(uint16_t type) const;
  std::optional<uint64_t> Uint64(uint16_t type) const;
  // XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS.
  std::optional<TransportAddress> XorAddress(uint16_t type) const;
  // MAPPED-ADDRESS, which older servers send instead of the XOR form.
  std::optional<TransportAddress> PlainAddress(uint16_t type) const;
  std::optional<StunErrorCode> ErrorCode() const;

  bool HasIntegrity() const { return integrity_offset_ != 0; }
  // True when MESSAGE-INTEGRITY is present and is the HMAC-SHA1 of the
  // message under `key` (ICE: the password; TURN: LongTermKey).
  bool CheckIntegrity(std::span<const uint8_t> key) const;

 private:
  struct Attr {
    uint16_t type;
    uint16_t offset;  // of the value within raw_
    uint16_t length;
  };
  const Attr* Find(uint16_t type) const;
  std::optional<TransportAddress> Address(uint16_t type, bool xored) const;

  std::vector<uint8_t> raw_;
  std::vector<Attr> attrs_;
  StunMethod method_{};
  StunClass class_{};
  StunTransactionId transaction_id_{};
  size_t integrity_offset_ = 0;  // offset of the MESSAGE-INTEGRITY header
};

// Builds one message; attributes are written in the order added.
class StunBuilder {
 public:
  StunBuilder(StunMethod method, StunClass message_class, const StunTransactionId& id);

  StunBuilder& Add(uint16_t type, std::span<const uint8_t> value);
  StunBuilder& AddText(uint16_t type, std::string_view value);
  StunBuilder& AddFlag(uint16_t type);  // zero-length (USE-CANDIDATE)
  StunBuilder& AddUint32(uint16_t type, uint32_t value);
  StunBuilder& AddUint64(uint16_t type, uint64_t value);
  StunBuilder& AddXorAddress(uint16_t type, const TransportAddress& address);
  StunBuilder& AddErrorCode(int code, std::string_view reason);

  // Appends MESSAGE-INTEGRITY under `key` when it is not empty, then
  // FINGERPRINT when asked, and returns the finished message.
  std::vector<uint8_t> Finish(std::span<const uint8_t> integrity_key = {}, bool fingerprint = true);

 private:
  void SetLength();
  std::vector<uint8_t> out_;
};

StunTransactionId NewStunTransactionId();

// The long-term credential key: MD5(username ":" realm ":" password).
std::vector<uint8_t> StunLongTermKey(std::string_view username, std::string_view realm,
                                     std::string_view password);

}  // namespace tavrel::webrtc
