// A relayed notification action: the small message a phone signs straight
// from a notification ("ack", "mute", "unmute") and hands to the cloud,
// which relays it to this hub over the cloud link. Also the signed text and
// the table of nonces that refuses a replay.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::worker {

inline constexpr size_t kMaxRelayMsgBytes = 2048;
// Fixed 16-byte label in front of the signed text, ending with a newline;
// shared with the phone app. Never change it.
inline constexpr std::string_view kRelaySignLabel = "tavrel-relay-v1\n";
static_assert(kRelaySignLabel.size() == 16 && kRelaySignLabel.back() == '\n');

inline constexpr Sentinel kErrRelayMsg{"worker: relayed message refused"};

struct RelayMsg {
  int64_t v = 0;
  std::string op;  // "ack", "mute", "unmute"
  std::string worker_id;
  std::optional<std::string> id;   // the alert id
  std::optional<std::string> did;  // the camera id
  std::optional<int64_t> minutes;
  int64_t ts = 0;  // signing time, Unix seconds
  std::string nonce;
};

// Decodes the message strictly: one JSON object of the known keys with
// their types and nothing but white space after it, at most 2048 bytes, a
// nonce of 16 to 64 of [A-Za-z0-9_-]. Throws kErrRelayMsg (the message is
// never quoted).
RelayMsg DecodeRelayMsg(std::string_view text);

// The text the phone signs: the label, the worker id, "\n", the account id,
// "\n", and the lower-case hex SHA-256 of the message text.
std::string RelaySignedText(std::string_view worker_id, std::string_view account_id, std::string_view msg);

// Nonces of accepted messages, each kept for as long as its signature
// would still be accepted, so a replay is always caught. Bounded: when full
// of nonces whose signatures still hold, a new one is refused rather than
// an old one forgotten. Thread-safe.
class ReplayTable {
 public:
  explicit ReplayTable(size_t capacity = 4096) : capacity_(capacity) {}
  // True and recorded until until_ms when key is new; false for a replay
  // or when the table is full of nonces still in force at now_ms.
  bool Fresh(const std::string& key, int64_t until_ms, int64_t now_ms);
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> until_;          // guarded by mu_
  std::multimap<int64_t, std::string> by_until_;  // guarded by mu_: oldest first
};

}  // namespace tavrel::worker
