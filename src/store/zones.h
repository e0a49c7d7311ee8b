// Restricted zones and zone incidents.
//
// Zone incidents share the incidents table with lock incidents (one id
// space); every operation here reads, changes or deletes zone incidents
// only. They are safety records: they outlive their zone and are pruned
// only after they ended. Each operation is one statement. See store.h for
// threading and errors.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

struct StoredZone {
  std::string id = {};
  std::string definition = {};  // JSON, the zone code's
  std::string runtime = {};     // JSON; "{}" when there is none
  int64_t created_ms = 0;
};

struct StoredIncident {
  std::string id = {};
  // The zone; kept (from data's "zone_id") after the zone is deleted.
  std::string zone_id = {};
  std::string kind = {};   // intrusion, unwatched
  std::string state = {};  // alerting, acknowledged, ended
  int64_t start_ms = 0;
  int64_t end_ms = 0;  // 0 before the end
  // JSON object of the whole incident; its "cameras" list names the
  // cameras, the first of which is kept as the incident's camera.
  std::string data = {};
};

// Incidents that began in [from_ms, to_ms]; empty texts and lists filter
// nothing. The cursor applies only with a cursor_id and selects the rows
// after it in the listing's order. A limit below 1 means no limit.
struct IncidentFilter {
  std::string zone_id = {};
  std::string kind = {};
  int64_t from_ms = 0;
  int64_t to_ms = std::numeric_limits<int64_t>::max();
  std::vector<std::string> states = {};
  int64_t cursor_ms = 0;
  std::string cursor_id = {};
  int64_t limit = 0;
  bool oldest_first = false;
  bool not_ended_only = false;
};

// Ordered by created_ms, then id.
std::vector<StoredZone> Zones(Store& s);
StoredZone GetZone(Store& s, std::string_view id);  // kErrNotFound
int64_t CountZones(Store& s);
// Inserts (an empty runtime as "{}"); an existing id takes only the new
// definition.
void PutZone(Store& s, const StoredZone& z);
// Inserts a new zone unless max_zones or more are stored, counted and
// inserted in one transaction; false (nothing written) at the cap.
bool AddZoneCapped(Store& s, const StoredZone& z, int64_t max_zones);
void SetZoneRuntime(Store& s, std::string_view id, std::string_view runtime);  // kErrNotFound
// Its incidents stay, still naming the zone through their data.
void DeleteZone(Store& s, std::string_view id);

// The first write fixes zone, camera, kind and start; later writes of the
// id change only state, end and data. data must be JSON. Throws when the id
// belongs to a lock incident.
void PutIncident(Store& s, const StoredIncident& i);
StoredIncident GetIncident(Store& s, std::string_view id);  // kErrNotFound
// Newest first by (start, id) unless oldest_first.
std::vector<StoredIncident> Incidents(Store& s, const IncidentFilter& f);
// Deletes ended zone incidents that ended before before_ms; returns how
// many.
int64_t PruneIncidents(Store& s, int64_t before_ms);

}  // namespace tavrel::store
