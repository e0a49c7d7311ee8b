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

// Nonces seen in the last window, each kept until its signature time plus
// the window has passed, so a replay inside the signature's time window is
// always caught. Bounded: when full of nonces still inside their window,
// a new one is refused rather than an old one forgotten. Thread-safe.
class ReplayTable {
 public:
  explicit ReplayTable(size_t capacity = 4096, int64_t window_ms = 120'000)
      : capacity_(capacity), window_ms_(window_ms) {}
  // True and recorded when key is new, signed at signed_ms; false for a
  // replay or when the table is full of live nonces.
  bool Fresh(const std::string& key, int64_t signed_ms, int64_t now_ms);
  size_t Size() const;

 private:
  const size_t capacity_;
  const int64_t window_ms_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> expires_;          // guarded by mu_: key to its expiry
  std::multimap<int64_t, std::string> by_expiry_;   // guarded by mu_
};

}  // namespace tavrel::worker
