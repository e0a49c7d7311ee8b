// Reset levels: what the owner can take the hub back to, and what each
// level reports as erased and kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavrel::worker {

struct ResetRequest {
  std::string level;    // "owner", "accounts", "video", "recognition", "factory"
  std::string confirm;  // must equal the worker id
  std::optional<bool> xiaomi = std::nullopt;       // accounts: sign out of Mi Home (absent: true)
  std::optional<bool> cloud = std::nullopt;        // accounts: unlink from the cloud (absent: true)
  std::optional<bool> keep_pinned = std::nullopt;  // video: keep pinned clips (absent: true)
};

struct ResetResult {
  std::string level;
  std::vector<std::string> erased;
  std::vector<std::string> kept;
  std::string setup_code = {};  // owner: the new setup code when one was drawn
  bool restart = false;         // factory
};

// Reads the request body (strict: unknown members refused). Throws
// json::DecodeError.
ResetRequest ReadResetRequest(const json::Json& body);
// {"level", "erased", "kept", "setup_code" when set, "restart" when true}.
json::Json ResetResultJson(const ResetResult& result);

// Whether level is one of the five words (exact, lower case).
bool KnownResetLevel(std::string_view level);

// Fills result.erased and result.kept for the level as the request asks.
// For "accounts", xiaomi_done tells whether the Mi Home sign-out went
// through: when it failed, "xiaomi" and "cameras" are still listed as
// erased and the cloud part is left out of both lists.
void FillResetLists(const ResetRequest& request, ResetResult& result, bool xiaomi_done = true);

}  // namespace tavrel::worker
