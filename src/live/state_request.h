// The reader of the viewer's requests on a "state" data channel. The
// limits come first: binary messages and messages over 65,536 bytes are
// dropped, so are messages over 16,384 bytes unless of type "renegotiate",
// ids over 64 bytes, and anything that is not a JSON object whose known
// members have their types. Unknown members are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/session_stats.h"
#include "live/slot.h"

namespace tavrel::live {

inline constexpr size_t kMaxStateMessageBytes = 65536;
inline constexpr size_t kMaxStateRequestBytes = 16384;
inline constexpr size_t kMaxRequestIdBytes = 64;

// One entry of a "retarget" request.
struct SlotTargetRequest {
  std::string slot, did, quality;
  std::optional<SlotView> view;
};

// One cell of a "mosaic" request. An absent "x" or "y" stays empty: only a
// cell with both counts as positioned.
struct MosaicCellRequest {
  std::string did;
  std::optional<int64_t> x, y;
  int64_t w = 0, h = 0;
};

struct StateRequest {
  std::string type;
  std::string id;  // empty: no answer
  std::vector<std::string> topics;                 // "subscribe"
  std::vector<SlotTargetRequest> slots;            // "retarget"
  std::vector<std::string> features;               // "hello"
  std::string slot;                                // "keyframe"
  std::map<std::string, AppTileStats> tiles;       // "stats"
  std::string did;                                 // "prewarm"
  std::vector<std::string> dids;                   // "prewarm"
  std::string sdp;                                 // "renegotiate"
  int64_t w = 0, h = 0;                            // "mosaic"
  std::vector<MosaicCellRequest> cells;            // "mosaic"
};

// The request, or nullopt for a message to drop without an answer.
std::optional<StateRequest> ParseStateRequest(std::string_view message, bool binary);

}  // namespace tavrel::live
