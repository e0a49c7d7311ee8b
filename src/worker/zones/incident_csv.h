// The CSV export of zone incidents: a header of 23 columns and one line per
// incident, every text from a stored record made safe for a spreadsheet
// (checkin::Cell) and quoted as RFC 4180 says, LF line ends.
//
// The file is kept in blocks of about kBlock bytes so that the reply can
// declare its length and then hand the blocks out one by one, never holding
// a second copy of the whole file. Not thread-safe; one per export.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/zone.h"
#include "zones/incident.h"

namespace tavrel::worker {

// The header line's names, in column order.
inline constexpr std::string_view kIncidentColumns[] = {"incident_id",
                                                        "zone_id",
                                                        "zone",
                                                        "kind",
                                                        "state",
                                                        "start_local",
                                                        "start_utc",
                                                        "end_local",
                                                        "end_utc",
                                                        "duration_s",
                                                        "people",
                                                        "cameras",
                                                        "alerts_sent",
                                                        "notified",
                                                        "acknowledged_by",
                                                        "acknowledged_local",
                                                        "ack_after_s",
                                                        "note",
                                                        "reason",
                                                        "time_zone",
                                                        "rule_id",
                                                        "condition",
                                                        "object"};

class IncidentCsv {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  // Writes the header. Local times are read in zone, whose name fills the
  // time_zone column.
  explicit IncidentCsv(const base::Zone& zone);

  void Add(const zones::Incident& incident);

  // Bytes written so far.
  uint64_t Size() const { return size_; }
  // The file in order; moved out, leaving the export empty.
  std::vector<std::string> TakeBlocks();

 private:
  void Line(std::span<const std::string_view> fields);
  // The block the next line goes to.
  std::string& Block();

  base::Zone zone_;
  std::string zone_name_;
  std::vector<std::string> blocks_;
  uint64_t size_ = 0;
};

// 2025-03-01T21:05:09+07:00 in zone, or 2025-03-01T14:05:09Z with utc.
std::string IncidentStamp(int64_t unix_ms, const base::Zone& zone, bool utc);
void AppendIncidentStamp(std::string& out, int64_t unix_ms, const base::Zone& zone, bool utc);

// Who was notified: "owner" once for the first alert with a successful
// "notify" result, then each such alert's accounts, each once, in the order
// first seen.
std::vector<std::string> Notified(const zones::Incident& incident);

}  // namespace tavrel::worker
