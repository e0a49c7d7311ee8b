#include "live/slot_state.h"

#include <nlohmann/json.hpp>

namespace tavrel::live {

namespace {

nlohmann::ordered_json Object(const SlotState& s) {
  nlohmann::ordered_json j;
  j["type"] = "slot";
  j["slot"] = s.slot;
  j["kind"] = s.kind;
  j["did"] = s.did;
  j["quality"] = s.quality;
  j["state"] = s.state;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("code", s.code);
  text("message", s.message);
  text("codec", s.codec);
  number("width", s.width);
  number("height", s.height);
  number("bitrate", s.bitrate);
  number("fps", s.fps);
  text("requested", s.requested);
  text("mode", s.mode);
  text("reason", s.reason);
  text("pending", s.pending);
  return j;
}

}  // namespace

std::string SlotStateJson(const SlotState& s) { return Object(s).dump(); }

std::string SlotStatesJson(const std::vector<SlotState>& states) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& st : states) {
    list.push_back(Object(st));
  }
  return list.dump();
}

}  // namespace tavrel::live
