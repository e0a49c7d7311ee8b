// Check-in tables: member information, points, check-ins, pending items,
// day aggregates, rule marks and presence.
//
// Names, external ids and consent texts arrive sealed; the store keeps them
// as opaque text. See store.h for threading and errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

// AddCheckinPoint's refusal: max_points points exist already.
inline constexpr Sentinel kErrTooManyPoints{"store: too many check-in points"};

struct MemberInfo {
  std::string group_id = {};
  std::string person_id = {};
  std::string external_id = {};  // sealed
  std::string role = {};
  std::string consent_by = {};  // sealed
  bool consent_written = false;
  std::string consent_purpose = {};  // sealed
  int64_t consent_ms = 0;
  int64_t joined_ms = 0;
};

struct StoredPoint {
  std::string id = {};
  std::string definition = {};  // JSON, the check-in code's
  int64_t created_ms = 0;
};

struct Checkin {
  std::string id = {};
  std::string person_id = {};  // empty once anonymized
  std::string person_key = {};
  std::string person_name = {};  // sealed
  std::string point_id = {};
  std::string kind = {};  // in, out, seen
  int64_t at_ms = 0;
  std::optional<double> confidence = std::nullopt;
  bool masked = false;
  std::string event_id = {};
  std::string source = {};  // auto, manual
  std::string edited_by = {};
  std::string method = {};
  bool provisional = false;
  std::string did = {};
};

struct PendingCheckin {
  std::string id = {};
  std::string person_id = {};
  std::string person_key = {};
  std::string person_name = {};  // sealed
  std::string point_id = {};
  std::string kind = {};
  int64_t at_ms = 0;
  std::optional<double> confidence = std::nullopt;
  bool masked = false;
  std::string event_id = {};
  std::string method = {};
  std::string did = {};
};

struct CheckinDay {
  std::string person_key = {};
  std::string day = {};  // YYYY-MM-DD
  int64_t first_in_ms = 0;
  int64_t last_out_ms = 0;
  int64_t present_ms = 0;
  bool complete = false;
  int64_t count = 0;
};

struct Presence {
  std::string person_key = {};
  std::string state = {};  // absent, present, maybe_left
  int64_t since_ms = 0;
  int64_t last_seen_ms = 0;
  std::string point_id = {};
  std::string in_id = {};
  std::string out_id = {};
  int64_t updated_ms = 0;
};

// A present but empty id list selects nothing; an absent one filters
// nothing. The cursor applies only with a cursor_id.
struct CheckinFilter {
  int64_t from_ms = 0;
  int64_t to_ms = 0;  // > 0 to apply
  std::optional<std::vector<std::string>> person_ids = std::nullopt;
  std::string person_key = {};
  std::optional<std::vector<std::string>> point_ids = std::nullopt;
  std::string kind = {};
  std::string except_id = {};
  bool with_provisional = false;
  int64_t cursor_ms = 0;
  std::string cursor_id = {};
  bool ascending = false;
  int64_t limit = 0;  // > 0 to apply
};

std::vector<MemberInfo> MemberInfos(Store& s);
MemberInfo GetMemberInfo(Store& s, std::string_view group_id, std::string_view person_id);
void PutMemberInfo(Store& s, const MemberInfo& m);
// Both ids: that row; only the group: the group's rows; no group: the
// person's rows.
void DeleteMemberInfo(Store& s, std::string_view group_id, std::string_view person_id);

std::vector<StoredPoint> CheckinPoints(Store& s);
StoredPoint GetCheckinPoint(Store& s, std::string_view id);
void PutCheckinPoint(Store& s, std::string_view id, std::string_view definition, int64_t created_ms);
// Inserts a new point; the count and the insert are one transaction, so
// concurrent adds never pass the limit: kErrTooManyPoints when max_points
// exist.
void AddCheckinPoint(Store& s, const StoredPoint& p, int64_t max_points);
void DeleteCheckinPoint(Store& s, std::string_view id);

void PutCheckin(Store& s, const Checkin& c);
Checkin GetCheckin(Store& s, std::string_view id);
void DeleteCheckin(Store& s, std::string_view id);
std::vector<Checkin> Checkins(Store& s, const CheckinFilter& f);
// The columns of a check-in that its statistics read, in place: valid only
// during the visit.
struct CheckinView {
  std::string_view id, person_id, person_key, person_name, point_id, kind;
  int64_t at_ms = 0;
};
// Each check-in Checkins would list, in the same order, without copying
// its row. visit runs holding the connection: it must not call the store.
void VisitCheckins(Store& s, const CheckinFilter& f, const std::function<void(const CheckinView&)>& visit);
int64_t CountCheckins(Store& s, const CheckinFilter& f);
// The kind of the latest selected check-in of each person key.
std::map<std::string, std::string> LatestKinds(Store& s, CheckinFilter f);
bool CheckinForEvent(Store& s, std::string_view event_id, std::string_view point_id, std::string_view kind);
Checkin LatestCheckinOf(Store& s, std::string_view person_key);

// Plain insert; an existing id fails. An empty kind is stored as "seen".
void PutPending(Store& s, const PendingCheckin& p);
PendingCheckin GetPending(Store& s, std::string_view id);
std::vector<PendingCheckin> PendingList(Store& s, int64_t limit);
bool HasPending(Store& s, std::string_view person_key, std::string_view point_id, std::string_view kind,
                int64_t from_ms, int64_t to_ms);
void DeletePending(Store& s, std::string_view id);
// Deletes rows before before_ms, then all but the keep newest.
void PrunePending(Store& s, int64_t before_ms, int64_t keep);

// Replaces the person's days from from_day on with days (one transaction).
void ReplaceCheckinDays(Store& s, std::string_view person_key, std::string_view from_day,
                        const std::vector<CheckinDay>& days);
std::vector<CheckinDay> CheckinDays(Store& s, const std::optional<std::vector<std::string>>& person_keys,
                                    std::string_view from_day, std::string_view to_day);
// True exactly once per rule, person and day.
bool MarkCheckinRule(Store& s, std::string_view rule_id, std::string_view person_key, std::string_view day);

std::vector<Presence> Presences(Store& s);
void PutPresence(Store& s, const Presence& p);

// Moves a forgotten person's history to anon_key; drops presence rows.
void AnonymizeCheckins(Store& s, std::string_view person_key, std::string_view anon_key);
void DeleteCheckinsOf(Store& s, std::string_view person_key);
void ClearCheckins(Store& s);

// The same writes and read inside a transaction the caller holds
// (Store::Tx), so a check-in, the presence move after it and the days it
// changes land together or not at all.
void PutCheckinIn(Db& db, const Checkin& c);
void DeleteCheckinIn(Db& db, std::string_view id);
void PutPresenceIn(Db& db, const Presence& p);
std::vector<Checkin> CheckinsIn(Db& db, const CheckinFilter& f);
void ReplaceCheckinDaysIn(Db& db, std::string_view person_key, std::string_view from_day,
                          const std::vector<CheckinDay>& days);

}  // namespace tavrel::store
