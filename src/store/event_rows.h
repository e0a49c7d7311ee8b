// Reading events rows: shared by the families that read them with columns
// of their own after the event's.
#pragma once

#include <string>
#include <string_view>

#include "store/db.h"
#include "store/events.h"

namespace tavrel::store {

// The event columns, in the order ScanEvent reads them (17 columns).
inline constexpr std::string_view kEventColumns =
    "id, kind, did, start_ms, end_ms, open, track_id, label, COALESCE(person_id, ''), group_ids, confidence, "
    "masked, COALESCE(identity, ''), COALESCE(snapshot, ''), pinned, updated_ms, COALESCE(incident_id, '')";
inline constexpr int kEventColumnCount = 17;

// Reads columns 0 to 16; throws when group_ids is not a list of strings.
Event ScanEvent(const Stmt& q);

// The rows the review has seen that were not merged into another: the
// displayed events. Without cameras the unary plus keeps SQLite off the
// index on merged_into, which would read every displayed event and sort
// them; with cameras the plain term matches the partial index of displayed
// events by camera.
inline std::string DisplayedCondition(bool by_camera) {
  return std::string(by_camera ? "" : "+") + "merged_into IS NULL AND review_kind IS NOT NULL";
}

}  // namespace tavrel::store
