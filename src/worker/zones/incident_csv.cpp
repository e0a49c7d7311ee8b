#include "worker/zones/incident_csv.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <date/date.h>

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

void AppendNumber(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// fmt's "{:0<width>}" of an integer: zeros after the sign up to width.
void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const size_t n = std::to_chars(buf, buf + sizeof buf, magnitude).ptr - buf;
  if (v < 0) {
    out += '-';
    --width;
  }
  if (n < size_t(width)) out.append(size_t(width) - n, '0');
  out.append(buf, n);
}

// The fields of one line, each after a comma but the first.
class Fields {
 public:
  explicit Fields(std::string& out) : out_(out) {}
  std::string& Next() {
    if (n_++ > 0) out_ += ',';
    return out_;
  }

 private:
  std::string& out_;
  int n_ = 0;
};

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

void AppendIncidentStamp(std::string& out, int64_t unix_ms, const base::Zone& zone, bool utc) {
  const base::LocalTime t = zone.At(unix_ms);
  const date::year_month_day ymd{date::sys_days{date::days{t.day}}};
  AppendPadded(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  AppendPadded(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  AppendPadded(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  AppendPadded(out, t.minute / 60, 2);
  out += ':';
  AppendPadded(out, t.minute % 60, 2);
  out += ':';
  AppendPadded(out, t.second, 2);
  if (utc) {
    out += 'Z';
    return;
  }
  const int64_t minutes = std::abs(t.offset_s) / 60;
  out += t.offset_s < 0 ? '-' : '+';
  AppendPadded(out, minutes / 60, 2);
  out += ':';
  AppendPadded(out, minutes % 60, 2);
}

std::string IncidentStamp(int64_t unix_ms, const base::Zone& zone, bool utc) {
  std::string s;
  AppendIncidentStamp(s, unix_ms, zone, utc);
  return s;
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
  using checkin::CsvCell;
  const base::Zone utc;
  const bool ended = i.end_ms > 0;
  const bool intrusion = i.kind == zones::kIntrusion;
  const auto& ack = i.ack;
  std::string& out = Block();
  const size_t before = out.size();
  Fields f(out);
  // Every text that comes from a stored record is written as a cell, also
  // the ones the watcher only ever writes as plain words: a damaged or
  // foreign record must not reach a spreadsheet as a formula. Stamps and
  // numbers never need quoting; everything goes straight into the block.
  CsvCell(f.Next(), i.id);
  CsvCell(f.Next(), i.zone_id);
  CsvCell(f.Next(), i.zone);
  CsvCell(f.Next(), i.kind);
  CsvCell(f.Next(), i.state);
  AppendIncidentStamp(f.Next(), i.start_ms, zone_, false);
  AppendIncidentStamp(f.Next(), i.start_ms, utc, true);
  if (ended) {
    AppendIncidentStamp(f.Next(), i.end_ms, zone_, false);
    AppendIncidentStamp(f.Next(), i.end_ms, utc, true);
    AppendNumber(f.Next(), (i.end_ms - i.start_ms) / 1000);
  } else {
    for (int k = 0; k < 3; ++k) f.Next();
  }
  AppendNumber(f.Next(), i.people);
  CsvCell(f.Next(), Joined(i.cameras));
  AppendNumber(f.Next(), static_cast<int64_t>(i.alerts.size()));
  CsvCell(f.Next(), Joined(Notified(i)));
  if (ack) {
    CsvCell(f.Next(), AckedBy(ack->by));
    AppendIncidentStamp(f.Next(), ack->at_ms, zone_, false);
    AppendNumber(f.Next(), ack->after_ms / 1000);
    CsvCell(f.Next(), ack->note);
  } else {
    for (int k = 0; k < 4; ++k) f.Next();
  }
  CsvCell(f.Next(), i.reason);
  CsvCell(f.Next(), zone_name_);
  CsvCell(f.Next(), i.rule_id);
  if (intrusion) {
    CsvCell(f.Next(), i.condition.empty() ? zones::kEnter : std::string_view(i.condition));
    CsvCell(f.Next(), i.object.empty() ? "person" : std::string_view(i.object));
  } else {
    f.Next();
    f.Next();
  }
  out += '\n';
  size_ += out.size() - before;
}

std::string& IncidentCsv::Block() {
  if (blocks_.empty() || blocks_.back().size() >= kBlock) {
    blocks_.emplace_back();
    // One line past the block size at most: a block is written once.
    blocks_.back().reserve(kBlock + 1024);
  }
  return blocks_.back();
}

void IncidentCsv::Line(std::span<const std::string_view> fields) {
  std::string& out = Block();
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
