#include "live/slot_start.h"

#include <nlohmann/json.hpp>

namespace tavrel::live {

nlohmann::ordered_json SlotStartJson(const SlotStart& s) {
  nlohmann::ordered_json j;
  j["slot"] = s.slot;
  j["did"] = s.did;
  j["quality"] = s.quality;
  if (!s.source.empty()) j["source"] = s.source;
  if (s.bridged) j["bridged"] = true;
  j["connect_ms"] = s.connect_ms;
  if (s.keyframe_ms != 0) j["keyframe_ms"] = s.keyframe_ms;
  if (s.keyframe_asked) j["keyframe_asked"] = true;
  if (!s.error.empty()) j["error"] = s.error;
  if (s.waited_ms != 0) j["waited_ms"] = s.waited_ms;
  j["at_ms"] = s.at_ms;
  return j;
}

void StartLog::Add(SlotStart s) {
  std::lock_guard lock(mu_);
  if (list_.size() >= kKeep) list_.pop_front();
  list_.push_back(std::move(s));
}

std::vector<SlotStart> StartLog::List() const {
  std::lock_guard lock(mu_);
  return {list_.begin(), list_.end()};
}

}  // namespace tavrel::live
