// Open alerts: after each real run the executor arms one when the run asks
// to be acknowledged (a notify with until_ack or repeat_seconds) or has
// escalation steps; a one-second tick collects the steps that fall due and
// drops alerts that are over. Memory only: a restart forgets them.
//
// The table holds at most kMaxAlerts. When full, a new alert takes the
// place of an acknowledged one, else of the oldest that is not a safety
// run's; a safety run's alert is always admitted. Only when every alert is
// an unacknowledged safety one and the new one is not is it refused.
//
// One lock guards the table; nothing is called out while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "actions/run.h"
#include "base/json_fwd.h"
#include "rules/rule.h"

namespace tavrel::actions {

inline constexpr size_t kMaxAlerts = 256;

// The listed form of an open alert.
struct Alert {
  std::string id;  // the run id
  std::string rule_id;
  std::string source;
  std::string trigger;
  std::string did;
  int64_t start_ms = 0;
  int64_t repeats = 0;
  int64_t next_ms = 0;  // the next escalation step; 0 when none
  int64_t ack_ms = 0;
  std::string ack_by;
  int64_t escalated = 0;
  bool needs_ack = false;
  std::string incident_id;  // omitted from JSON when empty
  std::string lock_id;      // omitted from JSON when empty
};
json::Json AlertJson(const Alert& a);

class AlertTable {
 public:
  // An escalation job: a copy of the run and the actions due.
  struct Job {
    Run run;
    std::vector<rules::Action> actions;
  };

  // Arms the run's alert when it needs one. False when it was refused.
  bool Arm(const Run& run, const std::vector<rules::Action>& actions, int64_t now_ms);
  // Marks the due steps done and returns their jobs; drops what is over.
  std::vector<Job> Due(int64_t now_ms);
  bool Ack(const std::string& run_id, const std::string& by, int64_t now_ms);
  std::vector<std::string> AckLock(const std::string& lock_id, const std::string& by, int64_t now_ms);
  std::vector<std::string> AckIncident(const std::string& incident_id, const std::string& by, int64_t now_ms);
  // Newest first.
  std::vector<Alert> List() const;
  bool Alerted(const std::string& run_id) const;
  size_t Size() const;

 private:
  struct Open {
    Run run;
    std::vector<rules::Action> escalate;
    int64_t start_ms = 0;
    int64_t repeats = 0;
    int64_t last_ms = 0;
    std::vector<bool> done;
    int64_t ack_ms = 0;
    std::string ack_by;
    bool ackable = false;
  };
  static int64_t Next(const Open& a);
  // Frees a place for a new alert; false when none may go.
  bool MakeRoomLocked(bool safety);
  template <typename Match>
  std::vector<std::string> AckWhere(const Match& match, const std::string& by, int64_t now_ms);

  mutable std::mutex mu_;
  std::map<std::string, Open> open_;  // guarded by mu_; key: run id "/" rule id
};

}  // namespace tavrel::actions
