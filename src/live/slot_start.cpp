#include "live/slot_start.h"

#include <nlohmann/json.hpp>

#include "base/log.h"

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

std::string StartSource(bool running, bool idle, int replayed) {
  return !running ? "dial" : replayed == 0 ? "open" : idle ? "warm" : "shared";
}

std::optional<SlotStart> FinishStart(std::unique_ptr<PendingStart>& start, const std::string& error, int64_t now_ms,
                                     StartLog& log) {
  if (!start) return std::nullopt;
  if (error.empty() && !(start->connected && start->keyed)) return std::nullopt;
  SlotStart rec = std::move(start->rec);
  rec.error = error;
  if (!error.empty()) rec.waited_ms = now_ms - start->at;
  start.reset();
  log.Add(rec);
  const bool quiet = error.empty() && rec.quality == "sd";
  log::Write(quiet ? log::Level::kDebug : log::Level::kInfo,
             error.empty() ? "tavrel: slot started" : "tavrel: slot start failed",
             {{"did", rec.did},
              {"quality", rec.quality},
              {"slot", rec.slot},
              {"source", rec.source},
              {"connect_ms", rec.connect_ms},
              {"keyframe_ms", rec.keyframe_ms},
              {"bridged", rec.bridged},
              {"waited_ms", rec.waited_ms},
              {"keyframe_asked", rec.keyframe_asked},
              {"error", rec.error}});
  return rec;
}

}  // namespace tavrel::live
