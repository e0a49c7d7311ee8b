// Duty spells at restricted zones, started and ended by check-ins at the
// zones' duty points.
#include <algorithm>

#include "base/log.h"
#include "worker/zones/zone_watcher.h"

namespace tavrel::worker {

void ZoneWatcher::Checkin(const FinalCheckin& f) {
  const store::Checkin& c = f.c;
  if (c.kind != "in" && c.kind != "out") return;
  std::lock_guard lock(mu_);
  ZoneLoadLocked();
  // A deleted person's check-ins keep only the person key.
  const std::string& person = c.person_id.empty() ? c.person_key : c.person_id;
  const std::string method(ResolvedMethod(c.method, c.source));
  const int64_t now = clock_.NowMs();
  for (auto& [id, z] : zones_) {
    const auto& points = z.def.duty_point_ids;
    const auto& methods = z.def.duty_methods;
    if (std::find(points.begin(), points.end(), f.p.id) == points.end() ||
        std::find(methods.begin(), methods.end(), method) == methods.end()) {
      continue;
    }
    // One entry per person: a new "in" restarts the spell, an "out" ends it.
    std::erase_if(z.rt.duty, [&](const zones::Duty& d) { return d.person_id == person; });
    if (c.kind == "in") {
      // From the check-in's own time, so a late-written one gives a shorter spell.
      z.rt.duty.push_back(zones::Duty{.person_id = person,
                                      .point_id = f.p.id,
                                      .checkin_id = c.id,
                                      .since_ms = c.at_ms,
                                      .until_ms = c.at_ms + z.def.duty_max_minutes * 60'000});
    }
    try {
      SaveRuntimeLocked(z);
    } catch (const std::exception& e) {
      // The spell holds in memory; the next runtime write stores it.
      log::Warn("zone duty not stored", {{"zone_id", id}, {"kind", KindOf(e)}});
    }
    log::Info("restricted zone duty",
              {{"zone_id", id}, {"checkin", c.kind}, {"on_duty", static_cast<int64_t>(z.rt.duty.size())}});
    AnnounceZoneLocked(z, now);
  }
}

}  // namespace tavrel::worker
