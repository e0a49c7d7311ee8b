#include "worker/review/reviewer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "analysis/engine.h"
#include "analysis/pictures.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "recording/manager.h"
#include "store/events.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {
namespace {

// Which kind a displayed event shows when its members differ: alarms, then
// locks, then people nobody knows, and so on; 0 for any other kind.
int KindPriority(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, int>, 12> kTable = {{
      {"smoke_alarm", 10},
      {"co_alarm", 10},
      {"lock_moved", 8},
      {"lock_removed", 8},
      {"person_unknown", 7},
      {"zone_entered", 6},
      {"person_any", 5},
      {"person_known", 4},
      {"vehicle", 3},
      {"animal", 3},
      {"motion", 2},
      {"camera_offline", 1},
  }};
  for (const auto& [name, priority] : kTable) {
    if (name == kind) return priority;
  }
  return 0;
}

// Events that matter however short they are.
bool NeverDropped(std::string_view kind) {
  static constexpr std::array<std::string_view, 11> kKinds = {
      "lock_moved",   "lock_removed", "lock_touched",   "lock_approaching", "lock_loitering", "lock_occluded",
      "zone_entered", "camera_moved", "camera_offline", "smoke_alarm",      "co_alarm"};
  return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

// Events that stand alone: an alarm or an outage is never folded into
// what happened around it, nor anything into them.
bool StandsAlone(std::string_view kind) {
  return kind == "camera_offline" || kind == "smoke_alarm" || kind == "co_alarm";
}

template <typename T>
void AddOnce(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

json::Json PersonJSON(const std::string& id, const analysis::NameOf& person_name) {
  json::Json person = {{"id", id}};
  if (person_name) {
    if (std::string name = person_name(id); !name.empty()) person["name"] = std::move(name);
  }
  return person;
}

// The owner's stored feedback; text that does not parse shows as none.
json::Json StoredFeedback(const std::string& text) {
  if (text.empty()) return nullptr;
  try {
    return json::Parse(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

int64_t UnrecognisedOf(const std::vector<const store::Event*>& rows) {
  const bool named = std::any_of(rows.begin(), rows.end(), [](const store::Event* r) { return !r->person_id.empty(); });
  auto overlaps = [](const store::Event& a, const store::Event& b) {
    return a.end_ms >= b.start_ms && b.end_ms >= a.start_ms;
  };
  std::vector<const store::Event*> counted;
  for (const store::Event* row : rows) {
    if (!IsPersonKind(row->kind) || !row->person_id.empty()) continue;
    if (named && row->kind == "person_any") {
      // Before recognition a known person is a "person_any" row; only one
      // seen beside another person is somebody else.
      const bool beside = std::any_of(rows.begin(), rows.end(), [&](const store::Event* other) {
        return other != row && IsPersonKind(other->kind) && overlaps(*row, *other);
      });
      if (!beside) continue;
    }
    counted.push_back(row);
  }
  int64_t most = 0;
  for (const store::Event* b : counted) {
    const auto at_once = std::count_if(counted.begin(), counted.end(), [&](const store::Event* r) {
      return r->start_ms <= b->start_ms && b->start_ms <= r->end_ms;
    });
    most = std::max<int64_t>(most, at_once);
  }
  return most;
}

}  // namespace

int64_t Unrecognised(const std::vector<store::Event>& rows) {
  std::vector<const store::Event*> all;
  all.reserve(rows.size());
  for (const store::Event& row : rows) all.push_back(&row);
  return UnrecognisedOf(all);
}

void MergeRows(store::Review& r, const TaggedRows& members) {
  std::vector<const store::Event*> counted;
  for (const store::Event& row : members.rows) {
    auto tag = members.tags.find(row.id);
    if (tag == members.tags.end() || tag->second.verdict != "not_a_person") counted.push_back(&row);
  }
  r.kinds.clear();
  r.people.clear();
  r.groups.clear();
  r.end_ms = 0;
  r.open = false;
  r.confidence = 0;
  for (const store::Event* row : counted) {
    AddOnce(r.kinds, row->kind);
    if (!row->person_id.empty()) AddOnce(r.people, row->person_id);
    for (const std::string& g : row->group_ids) AddOnce(r.groups, g);
  }
  // Every member tagged "not_a_person": the event still shows what the
  // camera saw (such a tag keeps the row's kind).
  if (r.kinds.empty()) {
    for (const store::Event& row : members.rows) AddOnce(r.kinds, row.kind);
  }
  for (const store::Event& row : members.rows) {
    r.end_ms = std::max(r.end_ms, row.end_ms);
    r.open = r.open || row.open;
    r.confidence = std::max(r.confidence, row.confidence);
  }
  std::stable_sort(r.kinds.begin(), r.kinds.end(), [](const std::string& a, const std::string& b) {
    const int pa = KindPriority(a), pb = KindPriority(b);
    return pa != pb ? pa > pb : a < b;
  });
  r.kind = r.kinds.empty() ? std::string() : r.kinds.front();
  r.merged_count = static_cast<int64_t>(members.rows.size());
  r.unknown = UnrecognisedOf(counted);
}

Reviewer::Reviewer(ReviewerOptions options) : opts_(std::move(options)) {}

void Reviewer::Observe(const std::string& event_id) {
  store::Review row;
  try {
    row = store::ReviewOf(*opts_.store, event_id);
  } catch (const std::exception&) {
    return;
  }
  if (!row.merged_into.empty()) {
    if (!Recompute(row.merged_into)) Unmerge(event_id);
    return;
  }
  if (!row.kind.empty() || !JoinsLatest(row)) Recompute(event_id);
}

bool Reviewer::JoinsLatest(const store::Review& row) {
  // A row new to review joins the camera's latest displayed event when
  // that one is still going on or ended moments before, unless either
  // stands alone.
  store::Review latest;
  try {
    latest = store::LatestDisplayed(*opts_.store, row.event.did, row.event.start_ms, row.event.id);
  } catch (const std::exception&) {
    return false;
  }
  if (StandsAlone(row.event.kind) || StandsAlone(latest.kind)) return false;
  if (!latest.open && latest.end_ms < row.event.start_ms - kMergeGapMs) return false;
  // A long scene is split into displayed events of at most five minutes,
  // each pointing at the one it continues.
  if (row.event.start_ms - latest.event.start_ms >= kMergeSpanMs) {
    Recompute(row.event.id, latest.event.id);
    return true;
  }
  try {
    store::SetMerged(*opts_.store, row.event.id, latest.event.id);
  } catch (const std::exception&) {
    return false;
  }
  if (!Recompute(latest.event.id)) Unmerge(row.event.id);
  return true;
}

void Reviewer::Unmerge(const std::string& id) {
  try {
    store::SetMerged(*opts_.store, id, "");
  } catch (const std::exception&) {
    return;
  }
  Recompute(id);
}

bool Reviewer::Recompute(const std::string& id, const std::string& prev_id) {
  std::lock_guard lock(mu_);
  store::Review r;
  try {
    r = store::ReviewOf(*opts_.store, id);
  } catch (const std::exception& e) {
    pending_.erase(id);
    const auto* error = dynamic_cast<const Error*>(&e);
    return error == nullptr || !error->Is(store::kErrNotFound);
  }
  TaggedRows members;
  try {
    members = LabelledRows(*opts_.store, store::Members(*opts_.store, id), opts_.groups_of);
  } catch (const std::exception&) {
    return true;
  }
  if (members.rows.empty()) return true;
  if (!prev_id.empty()) r.prev_id = prev_id;
  MergeRows(r, members);
  auto it = said_.find(id);
  const int said = it != said_.end() ? it->second : 0;
  if (DroppableLocked(r, members.rows.size(), said)) {
    pending_.erase(id);
    DropLocked(id);
    return true;
  }
  try {
    store::PutReview(*opts_.store, r);
  } catch (const std::exception&) {
    return true;
  }
  if (opts_.event_update && r.kind != "camera_offline") {
    opts_.event_update(recording::Event{.id = id,
                                        .did = r.event.did,
                                        .kind = r.kind,
                                        .start_ms = r.event.start_ms,
                                        .end_ms = r.end_ms,
                                        .open = r.open});
  }
  // An open event is shown once it lasted a second, so that a flicker of
  // a track never reaches the viewers.
  if (said == 0 && r.open && opts_.clock->NowMs() - r.event.start_ms < kHoldMs) {
    pending_.insert(id);
    return true;
  }
  if (said == 0) pending_.erase(id);
  // One object for the operations of this step.
  const json::Json event = opts_.hub != nullptr ? ReviewJSON(nullptr, r) : json::Json();
  if (said == 0) {
    Publish("new", event);
    said_[id] = 1;
    if (!r.open) {
      Publish("end", event);
      said_[id] = 2;
    }
  } else if (said == 1 && !r.open) {
    Publish("end", event);
    said_[id] = 2;
  } else {
    Publish("update", event);
  }
  if (said_.size() > kSaidLimit) std::erase_if(said_, [](const auto& entry) { return entry.second == 2; });
  return true;
}

bool Reviewer::DroppableLocked(const store::Review& r, size_t members, int said) {
  if (r.open || said != 0 || members != 1 || NeverDropped(r.kind) || r.end_ms - r.event.start_ms >= kShortEventMs) {
    return false;
  }
  // A fired rule's runs are written by its own task, maybe not yet.
  if (opts_.fired && opts_.fired(r.event.id)) return false;
  try {
    return store::ActionRuns(*opts_.store, r.event.id).empty();
  } catch (const std::exception&) {
    return false;  // what cannot be read is kept
  }
}

void Reviewer::DropLocked(const std::string& id) {
  if (opts_.delete_event) opts_.delete_event(id);
  try {
    const std::string snapshot = store::DeleteEvent(*opts_.store, id);
    analysis::RemovePictures(opts_.data_dir, snapshot);
  } catch (const std::exception&) {
    // Gone already, or the store failed: nothing was shown either way.
  }
}

void Reviewer::Publish(std::string_view op, const json::Json& event) {
  if (opts_.hub == nullptr) return;
  try {
    opts_.hub->PublishEventOp(event, op);
  } catch (const std::exception& e) {
    // The hub refuses what it cannot carry (above 16 KiB); the row stays
    // listed for the app to fetch.
    log::Debug("review event not published", {{"id", event.value("id", "")}, {"op", op}, log::Err(e)});
  }
}

void Reviewer::Alert(const std::string& event_id, const json::Json& alert) {
  store::Review r;
  try {
    r = store::ReviewOf(*opts_.store, event_id);
    if (!r.merged_into.empty()) r = store::ReviewOf(*opts_.store, r.merged_into);
  } catch (const std::exception&) {
    return;
  }
  if (opts_.hub == nullptr) return;
  json::Json event = ReviewJSON(nullptr, r);
  event["alert"] = alert;
  Publish("update", event);
}

store::Review Reviewer::Relabelled(const std::string& displayed_id) {
  std::lock_guard lock(mu_);
  store::Review r = store::ReviewOf(*opts_.store, displayed_id);
  TaggedRows members = LabelledRows(*opts_.store, store::Members(*opts_.store, displayed_id), opts_.groups_of);
  if (members.rows.empty()) return r;
  MergeRows(r, members);
  store::PutReview(*opts_.store, r);
  if (opts_.hub != nullptr) Publish("update", ReviewJSON(nullptr, r));
  return r;
}

analysis::PushGroup Reviewer::PushGroup(const store::Event& row) {
  analysis::PushGroup group{.id = row.id, .people = {}};
  try {
    store::Review r = store::ReviewOf(*opts_.store, row.id);
    if (r.merged_into.empty()) {
      group.people = std::move(r.people);
      return group;
    }
    group.id = r.merged_into;
    group.people = store::ReviewOf(*opts_.store, r.merged_into).people;
  } catch (const std::exception&) {
  }
  return group;
}

json::Json Reviewer::ReviewJSON(const GrantView* view, const store::Review& r) const {
  const store::Event& row = r.event;
  json::Json out = analysis::EventJSON(row, nullptr, opts_.camera_name, opts_.person_name);
  std::vector<std::string> kinds, people;
  int64_t unknown = 0;
  if (!r.kind.empty()) {
    out["kind"] = r.kind;
    out["end_ms"] = r.end_ms;
    out["end"] = r.end_ms / 1000;
    out["open"] = r.open;
    out["confidence"] = json::Float32(r.confidence);
    out["groups"] = r.groups;
    out["person"] = r.people.empty() ? json::Json(nullptr) : PersonJSON(r.people.front(), opts_.person_name);
    kinds = r.kinds;
    people = r.people;
    unknown = r.unknown;
  } else {
    kinds = {row.kind};
    if (!row.person_id.empty()) people = {row.person_id};
    unknown = UnrecognisedOf({&row});
  }
  json::Json listed = json::Json::array();
  for (const std::string& id : people) listed.push_back(PersonJSON(id, opts_.person_name));
  out["people"] = std::move(listed);
  out["unknown_people"] = unknown;
  out["kinds"] = std::move(kinds);
  out["merged_count"] = std::max<int64_t>(r.merged_count, 1);
  out["prev_id"] = r.prev_id.empty() ? json::Json(nullptr) : json::Json(r.prev_id);
  if (!r.merged_into.empty()) out["merged_into"] = r.merged_into;
  if (row.snapshot.empty()) {
    out["thumb"] = nullptr;
  } else {
    const std::string base = "/v1/events/" + row.id + "/thumb?size=";
    const std::string version = "&v=" + std::to_string(versions_.Version(row.snapshot));
    out["thumb"] = {{"s", base + "s" + version}, {"m", base + "m" + version}};
  }
  out["lock"] = opts_.lock_of_event ? opts_.lock_of_event(row.kind, row.label) : json::Json(nullptr);
  out["feedback"] = view == nullptr ? StoredFeedback(r.feedback) : json::Json(nullptr);
  if (opts_.with_clip) {
    opts_.with_clip(out);
  } else {
    out["clip"] = {{"available", false}, {"state", "none"}};
  }
  if (view != nullptr) view->Redact(out);
  return out;
}

std::string Reviewer::ReviewText(const store::Review& r) const {
  std::string out;
  out.reserve(1024);
  AppendReviewText(out, r);
  return out;
}

void Reviewer::AppendReviewText(std::string& out, const store::Review& r) const {
  const store::Event& row = r.event;
  const bool reviewed = !r.kind.empty();
  bool first = true;
  // Members in the order the object keeps its keys.
  const auto key = [&](std::string_view k) -> std::string& {
    out.append(first ? "{\"" : ",\"", 2);
    first = false;
    out += k;
    out.append("\":", 2);
    return out;
  };
  const auto value = [&](std::string_view k, const json::Json& v) { json::AppendDump(key(k), v); };
  // Numbers and flags as the object's dump writes them, with no object.
  const auto number = [&](std::string_view k, int64_t v) {
    char digits[24];
    key(k).append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  const auto flag = [&](std::string_view k, bool v) {
    if (v) {
      key(k).append("true", 4);
    } else {
      key(k).append("false", 5);
    }
  };
  const auto text = [&](std::string_view k, std::string_view v) { json::AppendText(key(k), v); };
  const auto text_or_null = [&](std::string_view k, const std::string& v) {
    if (v.empty()) {
      key(k) += "null";
    } else {
      text(k, v);
    }
  };
  const auto list = [&](std::string_view k, const std::vector<std::string>& v) {
    key(k) += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendText(out, v[i]);
    }
    out += ']';
  };
  const auto person = [&](const std::string& id) {
    out += "{\"id\":";
    json::AppendText(out, id);
    if (opts_.person_name) {
      if (const std::string name = opts_.person_name(id); !name.empty()) {
        out += ",\"name\":";
        json::AppendText(out, name);
      }
    }
    out += '}';
  };

  const std::string camera = opts_.camera_name ? opts_.camera_name(row.did) : std::string();
  text("camera", camera.empty() ? row.did : camera);
  if (opts_.with_clip) {
    json::Json event = {{"id", row.id}, {"clip", nullptr}};
    opts_.with_clip(event);
    value("clip", event["clip"]);
  } else {
    key("clip") += R"({"available":false,"state":"none"})";
  }
  value("confidence", json::Float32(reviewed ? r.confidence : row.confidence));
  text("did", row.did);
  const int64_t end_ms = reviewed ? r.end_ms : row.end_ms;
  number("end", end_ms / 1000);
  number("end_ms", end_ms);
  value("feedback", StoredFeedback(r.feedback));
  list("groups", reviewed ? r.groups : row.group_ids);
  text("id", row.id);
  value("identity", analysis::StoredIdentity(row.identity));
  text("kind", reviewed ? r.kind : row.kind);
  if (reviewed) {
    list("kinds", r.kinds);
  } else {
    list("kinds", {row.kind});
  }
  text("label", row.label);
  value("lock", opts_.lock_of_event ? opts_.lock_of_event(row.kind, row.label) : json::Json(nullptr));
  flag("masked", row.masked);
  number("merged_count", std::max<int64_t>(r.merged_count, 1));
  if (!r.merged_into.empty()) text("merged_into", r.merged_into);
  flag("open", reviewed ? r.open : row.open);
  // A row not yet reviewed shows its own person, if any.
  const std::vector<std::string> own =
      reviewed || row.person_id.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.person_id};
  const std::vector<std::string>& people = reviewed ? r.people : own;
  key("people") += '[';
  for (size_t i = 0; i < people.size(); ++i) {
    if (i > 0) out += ',';
    person(people[i]);
  }
  out += ']';
  if (people.empty()) {
    key("person") += "null";
  } else {
    key("person");
    person(people.front());
  }
  flag("pinned", row.pinned);
  text_or_null("prev_id", r.prev_id);
  // The event's links, made in one buffer.
  std::string link = "/v1/events/";
  link += row.id;
  const size_t event_path = link.size();
  if (row.snapshot.empty()) {
    key("snapshot_url") += "null";
  } else {
    link += "/snapshot";
    text("snapshot_url", link);
  }
  number("start", row.start_ms / 1000);
  number("start_ms", row.start_ms);
  if (row.snapshot.empty()) {
    key("thumb") += "null";
  } else {
    const std::string version = "&v=" + std::to_string(versions_.Version(row.snapshot));
    const auto thumb = [&](char size) {
      link.resize(event_path);
      link += "/thumb?size=";
      link += size;
      link += version;
      json::AppendText(out, link);
    };
    key("thumb") += "{\"m\":";
    thumb('m');
    out += ",\"s\":";
    thumb('s');
    out += '}';
  }
  number("unknown_people", reviewed ? r.unknown : UnrecognisedOf({&row}));
  out += '}';
}

void Reviewer::Tick() {
  std::vector<std::string> held;
  {
    std::lock_guard lock(mu_);
    held.assign(pending_.begin(), pending_.end());
  }
  for (const std::string& id : held) Recompute(id);
}

}  // namespace tavrel::worker
