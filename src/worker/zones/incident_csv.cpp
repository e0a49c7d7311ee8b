#include "worker/zones/incident_csv.h"

#include <algorithm>
#include <cstdlib>

#include <date/date.h>
#include <fmt/format.h>

#include "base/text.h"
#include "checkin/days.h"

namespace tavrel::worker {
namespace {

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

std::string Number(int64_t v) { return std::to_string(v); }

std::string AckedBy(const zones::Actor& by) {
  const auto field = [&by](const char* key) {
    const auto it = by.find(key);
    return it == by.end() ? std::string() : it->second;
  };
  std::string who = field("account_id");
  if (who.empty()) who = field("name");
  return std::string(base::Trim(field("role") + " " + who));
}

}  // namespace

std::string IncidentStamp(int64_t unix_ms, const base::Zone& zone, bool utc) {
  const base::LocalTime t = zone.At(unix_ms);
  const date::year_month_day ymd{date::sys_days{date::days{t.day}}};
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.minute / 60,
                              t.minute % 60, t.second);
  if (utc) return s + "Z";
  const int64_t minutes = std::abs(t.offset_s) / 60;
  return s + fmt::format("{}{:02}:{:02}", t.offset_s < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::vector<std::string> Notified(const zones::Incident& incident) {
  std::vector<std::string> out;
  const auto add = [&out](const std::string& who) {
    if (std::find(out.begin(), out.end(), who) == out.end()) out.push_back(who);
  };
  for (const zones::Alert& a : incident.alerts) {
    const bool notified = std::any_of(a.results.begin(), a.results.end(),
                                      [](const zones::AlertResult& r) { return r.kind == "notify" && r.ok; });
    if (!notified) continue;
    add("owner");
    for (const auto& account : a.accounts) add(account);
  }
  return out;
}

IncidentCsv::IncidentCsv(const base::Zone& zone) : zone_(zone), zone_name_(zone.Name()) { Line(kIncidentColumns); }

void IncidentCsv::Add(const zones::Incident& i) {
  using checkin::Cell;
  const base::Zone utc;
  const bool ended = i.end_ms > 0;
  const bool intrusion = i.kind == zones::kIntrusion;
  const auto& ack = i.ack;
  // Every text that comes from a stored record goes through Cell, also the
  // ones the watcher only ever writes as plain words: a damaged or foreign
  // record must not reach a spreadsheet as a formula. The cells are viewed
  // in place, not copied into a list, while the line is written.
  Line(std::initializer_list<std::string_view>{
      Cell(i.id),
      Cell(i.zone_id),
      Cell(i.zone),
      Cell(i.kind),
      Cell(i.state),
      IncidentStamp(i.start_ms, zone_, false),
      IncidentStamp(i.start_ms, utc, true),
      ended ? IncidentStamp(i.end_ms, zone_, false) : "",
      ended ? IncidentStamp(i.end_ms, utc, true) : "",
      ended ? Number((i.end_ms - i.start_ms) / 1000) : "",
      Number(i.people),
      Cell(Joined(i.cameras)),
      Number(static_cast<int64_t>(i.alerts.size())),
      Cell(Joined(Notified(i))),
      ack ? Cell(AckedBy(ack->by)) : "",
      ack ? IncidentStamp(ack->at_ms, zone_, false) : "",
      ack ? Number(ack->after_ms / 1000) : "",
      ack ? Cell(ack->note) : "",
      Cell(i.reason),
      Cell(zone_name_),
      Cell(i.rule_id),
      intrusion ? Cell(i.condition.empty() ? std::string(zones::kEnter) : i.condition) : "",
      intrusion ? Cell(i.object.empty() ? std::string("person") : i.object) : ""});
}

void IncidentCsv::Line(std::span<const std::string_view> fields) {
  if (blocks_.empty() || blocks_.back().size() >= kBlock) {
    blocks_.emplace_back();
    // One line past the block size at most: a block is written once.
    blocks_.back().reserve(kBlock + 1024);
  }
  std::string& out = blocks_.back();
  const size_t before = out.size();
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    checkin::CsvField(out, f);
  }
  out += '\n';
  size_ += out.size() - before;
}

std::vector<std::string> IncidentCsv::TakeBlocks() {
  size_ = 0;
  return std::move(blocks_);
}

}  // namespace tavrel::worker
