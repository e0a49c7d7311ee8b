// Presence records and automatic check-ins: the one writer of automatic
// check-ins (ApplyAuto, and the event path's Generate through PutReview and
// NewAuto), the presence moves after every written, edited or deleted
// check-in, the day aggregates, and the announcements of check-ins to
// live viewers with their follow-ups.
//
// Threads: any. The operations taking a CheckinState::Locked run under the
// check-in lock for the whole call and never take it themselves; Announce,
// PublishCheckinDeleted and CheckinCreatedAs must run without it, so that
// publishing and the follow-ups never wait on the lock. Names never reach a
// log line or an error text.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/zone.h"
#include "checkin/point.h"
#include "store/checkins.h"
#include "store/events.h"
#include "store/store.h"
#include "worker/checkin/checkin_state.h"

namespace tavrel::worker {

class EventHub;

// The presence states of a record.
inline constexpr char kAbsent[] = "absent";
inline constexpr char kPresent[] = "present";
inline constexpr char kMaybeLeft[] = "maybe_left";

// A written check-in and its point, as the follow-ups take it.
struct FinalCheckin {
  store::Checkin c = {};
  checkin::Point p = {};
};

// What one automatic write produced.
struct Written {
  store::Checkin c = {};  // an empty id: none was written
  checkin::Point p = {};
  std::string replaced = {};  // the method of the check-in it replaced
  std::vector<std::string> deleted = {};
};

struct AutoResult {
  std::optional<Written> written = std::nullopt;
  bool review = false;                 // it went to review instead
  std::exception_ptr error = nullptr;  // with what was done up to the failure
};

struct PresenceOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  base::Zone zone = {};           // the days of check-ins
  CheckinState* state = nullptr;  // outlives the service
  EventHub* hub = nullptr;        // the viewers; null publishes nothing
  // The person's display name; empty when unknown.
  std::function<std::string(const std::string& person_id)> person_name = {};
  // Follow-ups of a new final check-in, in this order; empty ones do
  // nothing. fire_rules gets the replaced method.
  std::function<void(const FinalCheckin&)> zone_checkin = {};
  std::function<void(const FinalCheckin&)> greet_checkin = {};
  std::function<void(const std::string& replaced, const FinalCheckin&)> fire_rules = {};
};

// The rank of a check-in method: manual 4, gesture 3, door and zone 2,
// presence 1, others 0. An empty method counts as "manual" for a manual
// source, else as "zone".
int MethodRank(std::string_view method, std::string_view source);
std::string_view ResolvedMethod(std::string_view method, std::string_view source);
// A confidence that goes to review: below the threshold, or not a number.
bool Doubtful(double confidence, double threshold);

// The check-in of id; none when id is empty or the row cannot be read.
std::optional<store::Checkin> ReadCheckin(store::Store& s, const std::string& id);

// The error kind of a failure carried in a result.
std::string ErrorKind(const std::exception_ptr& error);

class Presence {
 public:
  using Locked = CheckinState::Locked;
  explicit Presence(PresenceOptions options) : o_(std::move(options)) {}

  // The person's record, created absent (and not stored) when missing.
  // Loads the records first; a failed load throws and is tried again at
  // the next use, so an empty map never saves "absent" over stored rows.
  PersonDay& Day(const Locked& l, const std::string& person_key);
  // Every record by person key, loaded first as Day does. Throws the
  // failed load.
  CheckinState::People& Records(const Locked& l);
  // Stamps and stores the record; a store failure is logged and the
  // record keeps its values.
  void Save(const Locked& l, PersonDay& d);

  // The automatic check-in of one sighting: a review item when doubtful,
  // else a check-in unless the record already holds an equal or stronger
  // one; moves presence and recomputes the person's days.
  AutoResult ApplyAuto(const Locked& l, const checkin::Point& p, const store::Event& ev, const std::string& person,
                       const std::string& kind, const std::string& method, int64_t at_ms);
  // The existing automatic, final check-in of id when the new method ranks
  // above it and the times lie at most 10 minutes apart.
  std::optional<store::Checkin> Replaceable(const Locked& l, const std::string& id, const std::string& method,
                                            int64_t at_ms);
  // Moves the record after c was written elsewhere and saves it; the ids
  // of provisional rows the move deleted.
  std::vector<std::string> MoveState(const Locked& l, PersonDay& d, const store::Checkin& c);
  // Writes c (deleting `replaced` first when given) with the move of the
  // record and the days of times_ms in one store transaction, so a failure
  // leaves rows and record as they were; throws it. The ids of provisional
  // rows the move deleted.
  std::vector<std::string> WriteMoved(const Locked& l, PersonDay& d, const store::Checkin& c,
                                      const std::string& replaced, const std::vector<int64_t>& times_ms);
  // Takes a maybe_left person back into the running session; does not save.
  std::vector<std::string> Revive(const Locked& l, PersonDay& d);
  // After a user wrote or confirmed c.
  std::vector<std::string> ManualState(const Locked& l, const store::Checkin& c);
  // After a user edited (edited set) or deleted (edited null) was.
  void CheckinGone(const Locked& l, const store::Checkin* edited, const store::Checkin& was);

  // A review item of the sighting unless one of this person, point and
  // kind lies in [from_ms, to_ms]. Throws the store's failure.
  void PutReview(const Locked& l, const checkin::Point& p, const store::Event& ev, const std::string& person,
                 const std::string& name, const std::string& kind, const std::string& method, int64_t at_ms,
                 int64_t from_ms, int64_t to_ms);
  // A new automatic check-in record (name sealed, fresh id), not stored.
  store::Checkin NewAuto(const checkin::Point& p, const store::Event& ev, const std::string& person,
                         const std::string& name, const std::string& kind, const std::string& method, int64_t at_ms);
  // Rewrites the person's days from two days before the earliest time on.
  // Throws the store's failure; the old rows then stay.
  void RecomputeDays(const Locked& l, const std::string& person_key, const std::vector<int64_t>& times_ms);

  // Publishes the deletions and the new check-ins of what came back from
  // the writers, and runs the follow-ups. Call without the lock.
  void Announce(const std::vector<std::optional<Written>>& written);
  void PublishCheckinDeleted(const std::string& id);
  // Publishes c with "type" "checkin" and op ("new", "update"); a failure is
  // logged at debug level.
  void PublishCheckin(const store::Checkin& c, std::string_view op);
  // Publishes c as "new" when at_ms is 0 (not yet published), then runs
  // the follow-ups of a final check-in; rules only when the time lies in
  // [now - 10 min, now + 60 s].
  void CheckinCreatedAs(const std::string& replaced, int64_t at_ms, const FinalCheckin& f);

  json::Json CheckinJSON(const store::Checkin& c);
  json::Json PendingJSON(const store::PendingCheckin& p);

  const PresenceOptions& options() const { return o_; }

 private:
  void Load(const Locked& l);
  // Deletes id when it is a provisional row; whether it did.
  bool DropProvisional(const std::string& id);
  // The provisional out of a maybe_left record that writing c replaces,
  // or empty.
  std::string ProvisionalOutMoved(const PersonDay& d, const store::Checkin& c);
  static void Move(PersonDay& d, const store::Checkin& c);
  void RecomputeDaysIn(store::Db& db, const std::string& person_key, const std::vector<int64_t>& times_ms);

  PresenceOptions o_;
};

}  // namespace tavrel::worker
