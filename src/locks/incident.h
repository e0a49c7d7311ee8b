// Lock incidents: the first event of a lock opens one, later events join
// it and may make it graver, and it ends resolved (quiet), acked (by the
// owner) or closed (lock deleted or disarmed). Pure state rules on
// store::LockIncident; the caller stores, publishes and acknowledges
// alerts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "store/locks.h"

namespace tavrel::locks {

// Quiet time before a sweep resolves an incident, and the least time
// between two sweeps.
inline constexpr int64_t kQuietMs = 60'000;
inline constexpr int64_t kSweepEveryMs = 5'000;

inline constexpr char kOpen[] = "open";
inline constexpr char kResolved[] = "resolved";
inline constexpr char kAcked[] = "acked";
inline constexpr char kClosed[] = "closed";

// 1 lock_approaching; 2 lock_touched, zone_entered, lock_occluded,
// lock_loitering; 3 lock_moved; 4 lock_removed; 0 any other kind.
int64_t Severity(std::string_view kind);

// "inc_" and 16 random lower-case hex digits.
std::string NewIncidentID();

// One event joined to the lock's incidents.
struct Joined {
  store::LockIncident incident{};  // to write (always)
  bool push = false;               // the event is worth a new push
};

// With no open incident: a new one (id new_id, opened at_ms, kind, severity
// and event of this event, state open), push. With one: a graver event
// takes over kind, severity and event id and pushes; any other changes
// nothing and does not push.
Joined JoinIncident(const std::optional<store::LockIncident>& open, std::string_view new_id, std::string_view lock_id,
                    std::string_view did, std::string_view kind, std::string_view event_id, int64_t at_ms);

// The incident closed: state, reason and closed_ms; for state "acked" also
// acked_by and acked_ms.
store::LockIncident Closed(store::LockIncident incident, std::string_view state, std::string_view reason, int64_t at_ms,
                           std::string_view acked_by);

// {"role":"system","reason":reason}: the acknowledger of what the system
// closes.
std::string SystemAcker(std::string_view reason);

// What an acknowledgement (verdict empty, "ok" or "false_alarm") does.
enum class AckStep {
  kClose,          // open: close it "acked" with the acknowledger and the time
  kRecordVerdict,  // not open, verdict given: write it again
  kNothing,        // not open, no verdict
};
struct AckPlan {
  AckStep step = AckStep::kNothing;
  store::LockIncident incident{};  // with the verdict set when one was given
};
AckPlan PlanAck(store::LockIncident incident, std::string_view verdict);

// The run-time bookkeeping of incidents: the time of each one's last event
// and of the last sweep. Not kept across restarts, so after one an open
// incident's quiet time counts from its opening. Not thread-safe: its
// owner guards it with its incident mutex.
class IncidentClock {
 public:
  // False when less than kSweepEveryMs passed since the last sweep began;
  // else records now and returns true.
  bool StartSweep(int64_t now_ms);
  void Touch(std::string_view incident_id, int64_t at_ms);
  void Forget(std::string_view incident_id);
  // The last event's time, else the opening.
  int64_t QuietStart(const store::LockIncident& incident) const;

 private:
  std::map<std::string, int64_t, std::less<>> last_;
  int64_t looked_ms_ = 0;
  bool looked_ = false;
};

// The sweep's verdict for one open incident, asking lazily and in this
// order: quiet kQuietMs since quiet_start; the lock's stored state (none:
// the lock is gone, never resolved); severity 3 or more needs "in_place";
// "moved" and "removed" keep it; anybody near keeps it.
bool Resolvable(const store::LockIncident& incident, int64_t quiet_start_ms, int64_t now_ms,
                const std::function<std::optional<std::string>()>& lock_state,
                const std::function<bool()>& person_near);

// The alert view: id, source "lock", trigger, did, start_ms, ack_ms,
// needs_ack (while open), incident_id, lock_id, event_id, subject (the
// lock's name), severity, state, repeats 0, escalated 0, and ack_by (as a
// string) only when not empty.
json::OrderedJson IncidentAlert(const store::LockIncident& incident, std::string_view subject);

}  // namespace tavrel::locks
