// The zone incident record: kept whole as JSON in the data column of its
// incidents row and, while open, held by the watcher as it is. Kinds
// "intrusion" and "unwatched"; states "alerting", "acknowledged", "ended".
// Also its reply object, in the owner's form or a shared viewer's.
//
// Plain value records (copies are deep) and pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_writer.h"
#include "store/zones.h"
#include "zones/zone_state.h"

namespace tavrel::zones {

inline constexpr std::string_view kIntrusion = "intrusion";
inline constexpr std::string_view kUnwatched = "unwatched";
inline constexpr std::string_view kAlerting = "alerting";
inline constexpr std::string_view kAcknowledged = "acknowledged";
inline constexpr std::string_view kEnded = "ended";
inline constexpr size_t kMaxIncidentTracks = 100;
inline constexpr size_t kMaxIncidentAlerts = 200;

// Keys whose comment says "omitted" are left out of the JSON when zero,
// false or empty.
struct IncTrack {
  std::string row_id{};    // the track's own event row
  std::string event_id{};  // the displayed event it belongs to
  std::string did{};
  std::string person_id{};  // omitted
  std::string label{};      // animals and vehicles; omitted
  int64_t entered_ms = 0;
  int64_t last_in_ms = 0;
  bool exempt = false;  // omitted
  bool operator==(const IncTrack&) const = default;
};

struct AlertResult {
  std::string kind{};
  std::string name{};  // omitted
  bool ok = false;
  int64_t status = 0;   // omitted
  std::string error{};  // omitted
  int64_t duration_ms = 0;
  bool operator==(const AlertResult&) const = default;
};

struct Alert {
  int64_t at_ms = 0;
  int64_t repeat = 0;
  std::optional<int64_t> escalation{};  // the escalation step; none for other alerts
  std::vector<std::string> accounts{};  // written null when empty
  std::vector<AlertResult> results{};   // written null when empty
  bool operator==(const Alert&) const = default;
};

struct Ack {
  int64_t at_ms = 0;
  Actor by{};
  std::string note{};  // omitted
  int64_t after_ms = 0;
  bool operator==(const Ack&) const = default;
};

struct Incident {
  std::string id{};
  std::string zone_id{};
  std::string zone{};
  std::string kind{};
  std::string state{};
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int64_t people = 0;
  std::vector<std::string> cameras{};  // written null when empty
  std::vector<IncTrack> tracks{};      // written null when empty
  std::vector<Alert> alerts{};         // written null when empty
  std::optional<Ack> ack{};
  std::string did{};               // omitted
  std::string reason{};            // omitted
  std::string offline_event_id{};  // omitted
  int64_t next_alert_ms = 0;       // omitted
  bool interrupted = false;        // omitted
  std::string rule_id{};           // omitted (the default rule)
  std::string rule{};              // omitted
  std::string condition{};         // omitted
  std::string object{};            // omitted
  int64_t escalated = 0;           // omitted
  int64_t first_alert_ms = 0;      // omitted
  int64_t last_alert_ms = 0;       // omitted

  // Not stored: a track's row_id -> its position in tracks. Rebuilt by
  // decoding and Clone; call RebuildIndex after changing tracks by hand.
  std::map<std::string, size_t> by_row{};

  bool operator==(const Incident&) const = default;
  void RebuildIndex();
  // A copy that shares nothing with this one, its index rebuilt.
  Incident Clone() const;
};

// Appends an alert; past kMaxIncidentAlerts the second oldest goes, so the
// first alert and the latest ones remain.
void AppendAlert(Incident& incident, Alert alert);

// The data column: keys in the order of the fields above.
std::string IncidentText(const Incident& incident);
// The row to store: id, zone, kind, state, start, end and the data.
store::StoredIncident IncidentRow(const Incident& incident);

// The record of a stored row, read from its data alone (the row's columns
// are not consulted); unknown keys ignored, null as absent. Throws
// json::DecodeError for data that is not a JSON object or holds a member of
// the wrong type.
Incident DecodeIncident(const store::StoredIncident& row);
Incident DecodeIncident(std::string_view data);
// DecodeIncident's two ways, apart for the tests that hold them equal: the
// one pass over IncidentText's own form (nothing for any other text), and
// the general reader of any JSON.
std::optional<Incident> ScanIncident(std::string_view data);
Incident ParseIncident(std::string_view data);

// Who reads an incident: none is the owner; a shared viewer sees person
// ids only with the "names" permission and no alert accounts.
struct IncidentViewer {
  bool names = false;
};

// The reply object of the incidents API and of the state channel. A limit
// above 0 keeps only that many of the newest alerts or tracks (the state
// channel's form); the headline event is still the first track's.
json::Json IncidentJSON(const Incident& incident, const std::optional<IncidentViewer>& viewer, size_t last_alerts = 0,
                        size_t last_tracks = 0);

// The same reply written straight into w: the bytes json::Dump gives of
// IncidentJSON's tree, without building it.
void WriteIncidentJSON(json::Writer& w, const Incident& incident, const std::optional<IncidentViewer>& viewer,
                       size_t last_alerts = 0, size_t last_tracks = 0);

}  // namespace tavrel::zones
