// One slot's state as its viewer sees it: sent as JSON under topic "slots"
// on the session's "state" channels and returned by RtcSession::Slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::live {

struct SlotState {
  std::string slot;     // slot id
  std::string kind;     // "track" or "frames"
  std::string did;      // camera id
  std::string quality;  // "hd" or "sd" as shown
  std::string state;    // "starting", "live", "stalled", "error" or "closed"
  std::string code, message;  // viewer error code and text
  std::string codec;          // of the last frame: "H264" or "H265"
  int width = 0, height = 0;  // from the last parsed SPS
  int64_t bitrate = 0;        // bits received in the last second
  int fps = 0;                // frames received in the last second
  std::string requested, mode, reason, pending;

  bool operator==(const SlotState&) const = default;
};

// {"type":"slot","slot":...}; empty texts and zero numbers left out.
std::string SlotStateJson(const SlotState& s);
// The states as a JSON array of those objects (the "slots" member of
// session replies).
std::string SlotStatesJson(const std::vector<SlotState>& states);

}  // namespace tavrel::live
