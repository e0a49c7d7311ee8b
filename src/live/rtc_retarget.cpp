// Retargeting slots: every target is checked before any slot moves, so a
// request with one bad target changes nothing.
#include "base/json.h"
#include "camid/camid.h"
#include "live/rtc_errors.h"
#include "live/rtc_session.h"

namespace tavrel::live {
namespace {

bool KnownQuality(const std::string& q) {
  return q.empty() || q == "hd" || q == "sd" || q == "auto" || q == "paused" || q == "keyframe";
}

std::string Quoted(const std::string& text) { return json::Dump(json::Json(text)); }

}  // namespace

void RtcSession::Retarget(std::vector<SlotTarget> targets) {
  if (targets.empty() || targets.size() > kMaxRetargets) throw BadRequest("bad number of slots");
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    if (closed_) throw Error(kErrSessionClosed);
    for (const auto& t : targets) {
      auto it = slots_.find(t.slot);
      slots.push_back(it == slots_.end() ? nullptr : it->second);
    }
  }
  // Slot kinds are read outside the session lock: a slot's lock never
  // comes after it.
  for (size_t i = 0; i < targets.size(); ++i) {
    SlotTarget& t = targets[i];
    if (!slots[i]) throw BadRequest("no slot " + Quoted(t.slot) + " on this connection");
    auto [normal, valid] = camid::Normalize(t.did);
    if (!valid || !KnownQuality(t.quality)) throw BadRequest("bad camera or quality for slot " + Quoted(t.slot));
    if (t.quality == "keyframe" && slots[i]->Snapshot().kind == "track") {
      throw BadRequest("slot " + Quoted(t.slot) + " cannot show keyframes only");
    }
    t.did = normal;
  }
  for (size_t i = 0; i < targets.size(); ++i) slots[i]->Retarget(targets[i].did, targets[i].quality, targets[i].view);
}

}  // namespace tavrel::live
