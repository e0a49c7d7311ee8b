// A camera's duplex state as a talk call decides it and as the hub
// remembers it for the next call, in the store's meta table under
// "talk_duplex:" followed by the camera id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace tavrel::store {
class Store;
}

namespace tavrel::worker {

struct DuplexInfo {
  std::string state = "measuring";  // "measuring", "full", "echo" or "alternate"
  int64_t echo_ms = 0;              // only in "echo"
  bool open_mute = false;           // close the speaker while the viewer is silent
  std::string source = "none";      // "none", "last_call" or "measured"

  bool operator==(const DuplexInfo&) const = default;
};

// "echo_ms" and "open_mute" are left out when 0 and false.
json::Json DuplexJson(const DuplexInfo& info);
// Strict; throws json::DecodeError, also for an unknown state or source
// and an echo delay outside the measured range (0 to 1500 ms).
DuplexInfo DecodeDuplex(const json::Json& value);

// The remembered state; none when missing, empty or unreadable.
std::optional<DuplexInfo> LastDuplex(store::Store& store, const std::string& did);
// Remembers a measured verdict; does nothing for "measuring" or another
// source. Throws the store's error.
void SaveDuplex(store::Store& store, const std::string& did, const DuplexInfo& info);

}  // namespace tavrel::worker
