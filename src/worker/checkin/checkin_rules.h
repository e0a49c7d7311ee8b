// Check-in rules: which rules a new check-in fires, their firing (the time
// stored first, so cooldowns survive restarts, then the actions on a task
// of their own), the loop's prunes and "checkin.missing" rules, and the
// test run of a check-in rule.
//
// Nothing is cached: the rules are read and opened from the store at every
// check-in and every tick; the once-per-day guarantee of missing rules is
// the store's mark row.
//
// Threads: any. No lock of its own; it takes neither the check-in lock nor
// any other service's lock, so callers run it after releasing theirs.
// Firings run in the task group behind options.start, each under its own
// kCheckinRunLimit deadline that also ends on the group's stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "actions/run.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/zone.h"
#include "checkin/point.h"
#include "rules/rule.h"
#include "store/store.h"
#include "worker/checkin/presence.h"

namespace tavrel::actions {
class Executor;
}
namespace tavrel::gallery {
class Store;
}
namespace tavrel::rules {
class Secrets;
}

namespace tavrel::worker {

class CheckinState;
class EventHub;

// Every firing's actions are cut off after this.
inline constexpr base::Millis kCheckinRunLimit{30'000};
inline constexpr int64_t kPendingKeepMs = 30LL * 86'400'000;
inline constexpr int64_t kPendingKeep = 500;
inline constexpr int64_t kRuleRunsKeepMs = 90LL * 86'400'000;
inline constexpr char kCheckinTestRunId[] = "chk_test";
inline constexpr char kMissingRunPrefix[] = "chk_missing_";

// One loaded rule with what its row adds.
struct CheckinRule {
  rules::Rule rule = {};
  int64_t last_fired_ms = 0;  // 0: never fired
  int64_t created_ms = 0;
};

// Whether the trigger kind is one of the five check-in kinds.
bool IsCheckinTrigger(std::string_view kind);

// Starts fn on a task that ends on the token's stop.
using StartTask = std::function<void(std::function<void(std::stop_token)>)>;

struct CheckinRulesOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  base::Zone zone = {};                                 // of days, schedules and deadlines
  std::filesystem::path data_dir = {};                  // where event pictures lie
  CheckinState* state = nullptr;                        // opens the sealed names
  EventHub* hub = nullptr;                              // alerts of state actions; null: they fail
  std::function<const rules::Secrets&()> secrets = {};  // none: sealed values read masked
  std::function<actions::Executor&()> executor = {};
  // The gallery of people and groups; none or null: nobody and no group.
  std::function<std::shared_ptr<gallery::Store>()> gallery = {};
  // Display names; empty when unknown.
  std::function<std::string(const std::string& did)> camera_name = {};
  std::function<std::string(const std::string& person_id)> person_name = {};
  // A stored point; none when missing or unreadable.
  std::function<std::optional<checkin::Point>(const std::string& id)> load_point = {};
  StartTask start = {};  // required: firings never run detached
};

class CheckinRules {
 public:
  explicit CheckinRules(CheckinRulesOptions options) : o_(std::move(options)) {}

  // The enabled rules of a check-in trigger, in the store's order; rows
  // that do not decode are skipped; empty when the rows cannot be read.
  std::vector<CheckinRule> Rules();
  // The person's group ids in the gallery's order; none for an empty id or
  // without an answer.
  std::vector<std::string> GroupIDsOf(const std::string& person_id);
  // The people in the trigger's scope; none when it has no who-filter.
  std::vector<std::string> ScopePeople(const rules::Trigger& trigger);
  // The name of the group to report: the first of groups the trigger lists,
  // else the first of groups; empty when none or unreadable.
  std::string MatchedGroup(const std::vector<std::string>& groups, const rules::Trigger& trigger);
  rules::Occurrence Occurrence(const FinalCheckin& f);

  // The rules a new final check-in fires; replaced is the method of the
  // automatic check-in it replaced, or empty.
  void FireCheckinRules(const std::string& replaced, const FinalCheckin& f);
  // Stores the firing time (a failure is logged as "rule cooldown not
  // stored" and the rule still runs), then starts the actions; returns at
  // once.
  void Fire(const std::string& run_id, int64_t now_ms, const rules::Rule& rule, const rules::Occurrence& occ);
  // The action run of a firing; a test run when run_id is empty.
  actions::Run CheckinRun(const std::string& run_id, const rules::Rule& rule, const rules::Occurrence& occ);

  // The loop's steps after presence: old pending check-ins and rule runs
  // (failures are retried next time), then the missing rules.
  void Prune();
  void MissingRules();

  // The rule's actions on a made-up check-in, on the caller's task; the
  // firing time is not stored.
  std::vector<rules::Result> TestCheckinRule(const base::Deadline& ctx, const rules::Rule& rule);

 private:
  std::shared_ptr<gallery::Store> Gallery();
  std::string CameraName(const std::string& did);
  std::string PersonName(const std::string& id);
  // Whether the day's condition of a first_of_day or last_out rule holds.
  bool DayCondition(const rules::Rule& rule, const store::Checkin& c, int64_t day_start_ms, int64_t now_ms);
  void MissingRule(const CheckinRule& r, const std::string& today, int64_t day_start_ms, int64_t now_ms);

  CheckinRulesOptions o_;
};

}  // namespace tavrel::worker
