#include "worker/ruleset/push_gate.h"

#include "base/log.h"
#include "httpserver/reply.h"
#include "store/notifications.h"

namespace tavrel::worker {

actions::GateAnswer PushGate(store::Store& store, int64_t now_ms, const actions::Run& run,
                             const actions::Notification& push) {
  const std::string& did = run.occ.did;
  if (did.empty() || run.severity >= 3 || run.update) return {};
  store::PushCounts counts;
  try {
    counts = store::CameraPushes(store, did, now_ms - kPushWindowMs);
  } catch (const std::exception&) {
    return {};  // the gate never holds a push back for its own failure
  }
  if (counts.pushes < kPushCap) return {};
  log::Info("camera push cap reached: in the app only",
            {{"did", did}, {"pushes", counts.pushes}, {"event_id", push.event_id}});
  actions::GateAnswer hold;
  hold.send = false;
  if (counts.digests > 0) return hold;
  actions::Notification digest;
  digest.category = "event";
  digest.event_id = push.event_id;
  digest.loc_key = "camera.digest";
  digest.loc_args = {std::to_string(counts.pushes + 1), run.occ.camera.empty() ? did : run.occ.camera};
  digest.level = "normal";
  digest.kind = push.kind;
  digest.camera = push.camera;
  digest.thread_id = push.thread_id;
  digest.collapse_id = "digest_" + push.camera;
  hold.digest = std::move(digest);
  return hold;
}

void PushSent(store::Store& store, int64_t now_ms, const actions::Run& run, const actions::Notification& push,
              std::string_view kind, const std::vector<std::string>& devices, bool delivered) {
  store::StoredNotification n;
  n.incident_id = run.incident;
  n.event_id = push.event_id;
  n.did = run.occ.did;
  n.collapse_id = push.collapse_id;
  n.severity = run.severity;
  n.loc_key = push.loc_key;
  n.title_loc_key = push.title_loc_key;
  n.kind = kind.empty() ? "push" : std::string(kind);
  n.ok = delivered;
  n.sent_ms = now_ms;
  n.device_ids = devices;
  try {
    store::AddNotification(store, n);
  } catch (const std::exception& e) {
    log::Warn("push not recorded", {{"kind", httpserver::ErrKind(e)}});
  }
}

}  // namespace tavrel::worker
