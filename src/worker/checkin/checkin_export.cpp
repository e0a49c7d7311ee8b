// The summary and the CSV export of the check-ins API, and the person
// labels and staff numbers they show.
#include <algorithm>
#include <ostream>
#include <streambuf>

#include "base/error.h"
#include "base/json.h"
#include "checkin/days.h"
#include "checkin/labels.h"
#include "httpserver/reply.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_api.h"
#include "worker/checkin/checkin_query.h"
#include "worker/people/group_extra.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using json::Json;

// Rows read from the store per query: the export never holds more than one
// page of records beside the text it builds.
constexpr int64_t kExportPage = 4'096;
// Body bytes handed to the writer at a time, so it never holds a second
// copy of the whole file.
constexpr size_t kWriteSlice = 65'536;

Json MsOrNull(int64_t ms) { return ms == 0 ? Json(nullptr) : Json(ms); }

// A stream into a text that leaves out the first `skip` bytes written: the
// CSV writer's header line on every page but the first.
class PageBuf final : public std::streambuf {
 public:
  PageBuf(std::string& out, size_t skip) : out_(out), skip_(skip) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::string_view v(s, static_cast<size_t>(n));
    const size_t drop = std::min(skip_, v.size());
    skip_ -= drop;
    out_.append(v.substr(drop));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::string& out_;
  size_t skip_;
};

}  // namespace

std::pair<Json, std::string> CheckinApi::PersonLabel(const std::string& person_key) {
  if (person_key.starts_with("per_") && o_.person_name) {
    if (std::string name = o_.person_name(person_key); !name.empty()) return {Json(person_key), std::move(name)};
  }
  store::Checkin c;
  try {
    c = store::LatestCheckinOf(Store(), person_key);
  } catch (const std::exception&) {
    return {Json(nullptr), ""};
  }
  Json id = c.person_id.empty() ? Json(nullptr) : Json(c.person_id);
  return {std::move(id), o_.presence->options().state->Unseal(checkin::kLabelCheckinName, c.id, c.person_name)};
}

std::map<std::string, std::string> CheckinApi::StaffIDs() {
  std::vector<store::MemberInfo> infos;
  try {
    infos = store::MemberInfos(Store());
  } catch (const std::exception&) {
    return {};
  }
  std::map<std::string, std::string> kinds;
  try {
    for (const auto& g : Gallery()->ListGroups()) kinds[g.id] = g.kind;
  } catch (const std::exception&) {
    // Without the gallery no group counts as staff.
  }
  CheckinState& state = *o_.presence->options().state;
  std::map<std::string, std::string> out;
  // The rows come in group-id order: the first staff group wins.
  for (const auto& m : infos) {
    if (m.external_id.empty() || out.contains(m.person_id)) continue;
    if (auto it = kinds.find(m.group_id); it == kinds.end() || it->second != "staff") continue;
    out[m.person_id] =
        state.Unseal(checkin::kLabelMemberExternalID, checkin::MemberRecordID(m.group_id, m.person_id), m.external_id);
  }
  return out;
}

void CheckinApi::HandleCheckinSummary(ResponseWriter& w, Request& r) {
  const PresenceOptions& po = o_.presence->options();
  CheckinRangeQuery q;
  if (auto refused = CheckCheckinSummary(r.query, po.clock->NowMs(), q)) {
    return httpserver::WriteError(w, 422, "invalid_request", refused->message);
  }
  std::optional<std::vector<std::string>> people;
  if (!GroupPeople(w, q.group, people)) return;
  if (!q.expected_min && !q.group.empty()) {
    if (auto start = GroupExtra(Store(), q.group).expected_start) q.expected_min = ParseHourMinute(*start);
  }
  const std::string from_day = checkin::Day(q.from_ms, po.zone);
  const std::string to_day = checkin::Day(q.to_ms - 1, po.zone);
  std::vector<store::CheckinDay> days;
  try {
    days = store::CheckinDays(Store(), people, from_day, to_day);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "checkin", e);
  }
  struct Person {
    std::string key = {}, label = {};
    Json id = nullptr;
    int64_t days_present = 0, present_ms = 0;
    Json days = Json::array();
  };
  std::vector<Person> out;
  for (const auto& d : days) {
    if (out.empty() || out.back().key != d.person_key) {
      auto [id, label] = PersonLabel(d.person_key);
      out.push_back({.key = d.person_key, .label = std::move(label), .id = std::move(id)});
    }
    Person& p = out.back();
    Json late = nullptr;
    if (q.expected_min && d.first_in_ms != 0) {
      if (auto at = checkin::Clock(d.day, *q.expected_min, po.zone)) late = d.first_in_ms - *at;
    }
    p.days.push_back({{"day", d.day},
                      {"first_in_ms", MsOrNull(d.first_in_ms)},
                      {"last_out_ms", MsOrNull(d.last_out_ms)},
                      {"present_ms", d.present_ms},
                      {"complete", d.complete},
                      {"late_ms", std::move(late)},
                      {"count", d.count}});
    if (d.count > 0) ++p.days_present;
    p.present_ms += d.present_ms;
  }
  std::stable_sort(out.begin(), out.end(), [](const Person& a, const Person& b) { return a.label < b.label; });
  Json list = Json::array();
  for (auto& p : out) {
    list.push_back({{"person_id", std::move(p.id)},
                    {"person", p.label},
                    {"days_present", p.days_present},
                    {"present_ms", p.present_ms},
                    {"days", std::move(p.days)}});
  }
  Json reply = {{"timezone", o_.zone_name}, {"from_day", from_day}, {"to_day", to_day}};
  reply["people"] = std::move(list);
  httpserver::WriteJson(w, 200, reply);
}

std::optional<std::vector<std::string>> CheckinApi::ExportCSV(int64_t from_ms, int64_t to_ms,
                                                              const std::optional<std::vector<std::string>>& people) {
  const PresenceOptions& po = o_.presence->options();
  std::map<std::string, std::string> point_names;
  try {
    for (const auto& p : o_.points()) point_names[p.id] = p.name;
  } catch (const std::exception&) {
    // The point column stays empty.
  }
  const auto staff = StaffIDs();
  // Each page goes through the one CSV writer into a text of its own, so
  // the file is never copied whole while it grows; the header line is kept
  // only on the first.
  std::vector<std::string> pages;
  size_t head = 0;
  const auto write = [&](const std::vector<checkin::Row>& rows) {
    std::string text;
    PageBuf buf(text, head);
    std::ostream out(&buf);
    if (!checkin::WriteCSV(out, rows, po.zone, o_.zone_name)) throw Error("checkin: export not written");
    text.shrink_to_fit();
    return text;
  };
  pages.push_back(write({}));
  head = pages.front().size();
  store::CheckinFilter f{.from_ms = from_ms,
                         .to_ms = to_ms,
                         .person_ids = people,
                         .with_provisional = false,
                         .ascending = true,
                         .limit = kExportPage};
  int64_t total = 0;
  std::vector<checkin::Row> rows;
  for (;;) {
    auto page = store::Checkins(Store(), f);
    total += static_cast<int64_t>(page.size());
    if (total > o_.max_export_rows) return std::nullopt;
    const bool full = static_cast<int64_t>(page.size()) == kExportPage;
    if (full) {
      // The range starts at the cursor too, so the index seeks there rather
      // than scanning every earlier page again.
      f.from_ms = f.cursor_ms = page.back().at_ms;
      f.cursor_id = page.back().id;
    }
    rows.clear();
    // The page's texts move into the rows: it is read once.
    for (auto& c : page) {
      auto staff_id = staff.find(c.person_id);
      auto point = point_names.find(c.point_id);
      std::string person = po.state->Unseal(checkin::kLabelCheckinName, c.id, c.person_name);
      std::string method(ResolvedMethod(c.method, c.source));
      rows.push_back({.id = std::move(c.id),
                      .person_id = std::move(c.person_id),
                      .person = std::move(person),
                      .external_id = staff_id == staff.end() ? std::string() : staff_id->second,
                      .point_id = std::move(c.point_id),
                      .point = point == point_names.end() ? std::string() : point->second,
                      .kind = std::move(c.kind),
                      .at_ms = c.at_ms,
                      .confidence = c.confidence,
                      .source = std::move(c.source),
                      .edited_by = std::move(c.edited_by),
                      .method = std::move(method)});
    }
    if (!rows.empty()) pages.push_back(write(rows));
    if (!full) break;
  }
  return pages;
}

void CheckinApi::HandleCheckinExport(ResponseWriter& w, Request& r) {
  const PresenceOptions& po = o_.presence->options();
  CheckinRangeQuery q;
  if (auto refused = CheckCheckinExport(r.query, po.clock->NowMs(), q)) {
    return httpserver::WriteError(w, 422, "invalid_request", refused->message);
  }
  std::optional<std::vector<std::string>> people;
  if (!GroupPeople(w, q.group, people)) return;
  std::optional<std::vector<std::string>> body;
  try {
    body = ExportCSV(q.from_ms, q.to_ms, people);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "checkin", e);
  }
  if (!body) {
    return httpserver::WriteError(
        w, 422, "invalid_request",
        "more than " + std::to_string(o_.max_export_rows) + " check-ins match: ask for a shorter range");
  }
  const std::string name = "checkins-" + checkin::Day(q.from_ms, po.zone) + "-" + checkin::Day(q.to_ms - 1, po.zone);
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + ".csv\"");
  size_t length = 0;
  for (const auto& page : *body) length += page.size();
  w.SetLength(length);
  w.WriteHeader(200);
  for (const auto& page : *body) {
    for (size_t at = 0; at < page.size(); at += kWriteSlice) {
      w.Write(std::string_view(page).substr(at, kWriteSlice));
      if (!w.Flush()) return;
    }
  }
}

}  // namespace tavrel::worker
