// The body of POST /v1/cameras/{did}/talk: strict reading (json::DecodeError
// for unknown members and wrong types) and the check of its values, made
// before the camera is looked up.
#pragma once

#include <string>

#include "base/json.h"

namespace tavrel::worker {

struct TalkStartBody {
  std::string session, sdp, mid, mode, duplex;
  bool takeover = false, talking = false, channel = false;
};

inline constexpr size_t kMaxTalkMid = 32;

void ReadTalkStart(const json::Json& value, TalkStartBody& body);
// Exactly one of a non-empty sdp and channel, a mid of 1 to 32 bytes, a
// mode that is empty, "half" or "full".
bool ValidTalkStart(const TalkStartBody& body);

}  // namespace tavrel::worker
