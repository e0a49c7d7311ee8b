// Events, action runs and rules.
//
// Deleting an event row also removes, through the schema, its action runs,
// track label, training frames, unknown face, track path and lock trace.
// Picture files are the caller's to remove. See store.h for threading and
// errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

struct Event {
  std::string id = {};
  std::string kind = {};
  std::string did = {};
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool open = false;
  uint64_t track_id = 0;
  std::string label = {};
  std::string person_id = {};
  std::vector<std::string> group_ids = {};
  float confidence = 0;
  bool masked = false;
  std::string identity = {};  // opaque JSON text
  std::string snapshot = {};  // relative to the data directory
  bool pinned = false;
  int64_t updated_ms = 0;
  std::string incident_id = {};  // read only
};

// Empty texts, zero times and an absent pin state set no condition. The
// cursor (before_ms, before_id) applies only with a before_id.
struct EventFilter {
  std::string kind = {};
  std::string did = {};
  std::string person_id = {};
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  std::optional<bool> pinned = std::nullopt;
  std::optional<bool> open = std::nullopt;
  int64_t before_ms = 0;
  std::string before_id = {};
  int64_t limit = 0;  // below 1 counts as 1
};

struct ActionRun {
  std::string event_id = {};  // evt_ or chk_ id
  std::string rule_id = {};
  std::string kind = {};
  std::string name = {};
  bool ok = false;
  int64_t status = 0;
  std::string error = {};
  int64_t duration_ms = 0;
  int64_t at_ms = 0;
  std::string fallback = {};
};

struct RuleFiring {
  std::string event_id = {};
  int64_t last_id = 0;  // the newest run id: the next page's `before`
  std::vector<ActionRun> runs = {};
};

struct StoredRule {
  std::string id = {};
  std::string definition = {};  // JSON bytes, stored as a blob
  int64_t last_fired_ms = 0;
  int64_t created_ms = 0;
  std::string created_by = {};  // a viewer's account id; empty: the owner
};

// Inserts, or updates what a writer may change (kind, end, open, label,
// person, groups, confidence, masked, identity, snapshot, updated time).
void PutEvent(Store& s, const Event& e);
// Updates the same columns of an existing row only; false when the row is
// gone (deleted meanwhile), which it never brings back.
bool UpdateEvent(Store& s, const Event& e);
Event GetEvent(Store& s, std::string_view id);  // kErrNotFound
// Newest first by (start_ms, id).
std::vector<Event> ListEvents(Store& s, const EventFilter& f);
void SetEventPinned(Store& s, std::string_view id, bool pinned);  // kErrNotFound
// Deletes the row; returns its snapshot path (maybe empty). kErrNotFound.
std::string DeleteEvent(Store& s, std::string_view id);
// Rows to delete for an age limit, at most limit of them, oldest end first:
// ids and snapshot paths in step. A displayed event and the rows merged into
// it go together, members first, once it is unpinned, its review ended
// before before_ms and every member is closed, unpinned and ended before
// then; rows never reviewed go when closed, unpinned and ended before
// before_ms, and so do rows merged into no displayed event, after the rest.
std::pair<std::vector<std::string>, std::vector<std::string>> ExpiredEvents(Store& s, int64_t before_ms,
                                                                             int64_t limit);
// All or none, in one transaction; missing ids are passed over.
void DeleteEvents(Store& s, const std::vector<std::string>& ids);
// Closes every open row and every displayed event still shown as open, in
// one transaction.
void CloseOpenEvents(Store& s);
// Removes a deleted person from events, displayed events and track labels.
void UnlinkPerson(Store& s, std::string_view person_id);

// Inserts the run; its incident is taken from its event row.
void AddActionRun(Store& s, const ActionRun& run);
std::vector<ActionRun> ActionRuns(Store& s, std::string_view event_id);
// The events a rule fired for, newest first; before_id > 0 pages.
std::vector<RuleFiring> RuleFirings(Store& s, std::string_view rule_id, int64_t before_id, int64_t limit);
// Deletes runs before before_ms whose event row is gone (check-in runs).
void PruneActionRuns(Store& s, int64_t before_ms);

// Ordered by created_ms, then id.
std::vector<StoredRule> Rules(Store& s);
StoredRule GetRule(Store& s, std::string_view id);  // kErrNotFound
int64_t CountRules(Store& s);
// Inserts; an existing id only takes the new definition.
void PutRule(Store& s, const StoredRule& r);
// Inserts a new rule unless max_rules exist already, counted in the same
// transaction (two creates never pass the cap together). False when full.
bool AddRule(Store& s, const StoredRule& r, int64_t max_rules);
void DeleteRule(Store& s, std::string_view id);  // kErrNotFound
void SetRuleFired(Store& s, std::string_view id, int64_t at_ms);

}  // namespace tavrel::store
