#include "worker/checkin/presence.h"

#include <algorithm>
#include <cmath>

#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "checkin/days.h"
#include "checkin/labels.h"
#include "worker/recorder/recording_tee.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kReplaceWindowMs = 600'000;
constexpr int64_t kMinReviewDedupeMs = 60'000;
constexpr int64_t kRulesPastMs = 600'000;
constexpr int64_t kRulesFutureMs = 60'000;

json::Json TextOrNull(const std::string& s) { return s.empty() ? json::Json(nullptr) : json::Json(s); }

json::Json OptNumber(const std::optional<double>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

}  // namespace

std::optional<store::Checkin> ReadCheckin(store::Store& s, const std::string& id) {
  if (id.empty()) return std::nullopt;
  try {
    return store::GetCheckin(s, id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string_view ResolvedMethod(std::string_view method, std::string_view source) {
  if (!method.empty()) return method;
  return source == "manual" ? "manual" : "zone";
}

int MethodRank(std::string_view method, std::string_view source) {
  const std::string_view m = ResolvedMethod(method, source);
  if (m == "manual") return 4;
  if (m == "gesture") return 3;
  if (m == "door" || m == "zone") return 2;
  if (m == "presence") return 1;
  return 0;
}

bool Doubtful(double confidence, double threshold) { return !std::isfinite(confidence) || threshold > confidence; }

std::string ErrorKind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return KindOf(e);
  } catch (...) {
    return "unknown";
  }
}

void Presence::Load(const Locked& l) {
  auto& people = o_.state->PeopleOf(l);
  if (people) return;
  std::vector<store::Presence> rows;
  try {
    rows = store::Presences(*o_.store);
  } catch (const std::exception& e) {
    log::Warn("presence not loaded", {{"kind", KindOf(e)}});
    throw;
  }
  auto made = std::make_unique<CheckinState::People>();
  for (auto& row : rows) {
    PersonDay d;
    static_cast<store::Presence&>(d) = std::move(row);
    // A state this version does not know counts as absent.
    if (d.state != kPresent && d.state != kMaybeLeft) d.state = kAbsent;
    d.flushed_ms = d.updated_ms;
    std::string key = d.person_key;
    made->emplace(std::move(key), std::move(d));
  }
  people = std::move(made);
}

CheckinState::People& Presence::Records(const Locked& l) {
  Load(l);
  return *o_.state->PeopleOf(l);
}

PersonDay& Presence::Day(const Locked& l, const std::string& person_key) {
  Load(l);
  auto& people = *o_.state->PeopleOf(l);
  auto it = people.find(person_key);
  if (it != people.end()) return it->second;
  PersonDay d;
  d.person_key = person_key;
  d.state = kAbsent;
  return people.emplace(person_key, std::move(d)).first->second;
}

void Presence::Save(const Locked&, PersonDay& d) {
  d.updated_ms = o_.clock->NowMs();
  d.flushed_ms = d.updated_ms;
  try {
    store::PutPresence(*o_.store, d);
  } catch (const std::exception& e) {
    log::Warn("presence not stored", {{"kind", KindOf(e)}});
  }
}

bool Presence::DropProvisional(const std::string& id) {
  auto c = ReadCheckin(*o_.store, id);
  if (!c || !c->provisional) return false;
  try {
    store::DeleteCheckin(*o_.store, id);
    return true;
  } catch (const std::exception&) {
    // The row stays; the record no longer points to it.
    return false;
  }
}

void Presence::PutReview(const Locked&, const checkin::Point& p, const store::Event& ev, const std::string& person,
                         const std::string& name, const std::string& kind, const std::string& method, int64_t at_ms,
                         int64_t from_ms, int64_t to_ms) {
  if (store::HasPending(*o_.store, person, p.id, kind, from_ms, to_ms)) return;
  const std::string id = base::NewId("cpn_");
  store::PutPending(*o_.store, {.id = id,
                                .person_id = person,
                                .person_key = person,
                                .person_name = o_.state->Seal(checkin::kLabelPendingName, id, name),
                                .point_id = p.id,
                                .kind = kind,
                                .at_ms = at_ms,
                                .confidence = static_cast<double>(ev.confidence),
                                .masked = ev.masked,
                                .event_id = ev.id,
                                .method = method,
                                .did = ev.did});
}

store::Checkin Presence::NewAuto(const checkin::Point& p, const store::Event& ev, const std::string& person,
                                 const std::string& name, const std::string& kind, const std::string& method,
                                 int64_t at_ms) {
  const std::string id = base::NewId("chk_");
  return {.id = id,
          .person_id = person,
          .person_key = person,
          .person_name = o_.state->Seal(checkin::kLabelCheckinName, id, name),
          .point_id = p.id,
          .kind = kind,
          .at_ms = at_ms,
          .confidence = static_cast<double>(ev.confidence),
          .masked = ev.masked,
          .event_id = ev.id,
          .source = "auto",
          .edited_by = "",
          .method = method,
          .provisional = false,
          .did = ev.did};
}

AutoResult Presence::ApplyAuto(const Locked& l, const checkin::Point& p, const store::Event& ev,
                               const std::string& person, const std::string& kind, const std::string& method,
                               int64_t at_ms) {
  AutoResult out;
  try {
    const std::string name = o_.person_name ? o_.person_name(person) : "";
    const double confidence = ev.confidence;
    if (Doubtful(confidence, o_.state->Settings().threshold)) {
      out.review = true;
      const int64_t d = std::max<int64_t>(p.dedupe_minutes * 60'000, kMinReviewDedupeMs);
      PutReview(l, p, ev, person, name, kind, method, at_ms, at_ms - d, at_ms);
      return out;
    }
    PersonDay& day = Day(l, person);
    Written w{.c = {}, .p = p, .replaced = {}, .deleted = {}};
    std::optional<store::Checkin> old;
    if (kind == "in" && day.state == kMaybeLeft) {
      w.deleted = Revive(l, day);
      Save(l, day);
      out.written = std::move(w);
      return out;
    }
    if (kind == "in" && day.state == kPresent) {
      old = Replaceable(l, day.in_id, method, at_ms);
      if (!old) return out;
    } else if (kind == "out" && day.state == kAbsent) {
      old = Replaceable(l, day.out_id, method, at_ms);
      if (!old) return out;
    }
    store::Checkin c = NewAuto(p, ev, person, name, kind, method, at_ms);
    std::vector<int64_t> times{at_ms};
    if (old) {
      times.push_back(old->at_ms);
      w.replaced = std::string(ResolvedMethod(old->method, old->source));
      w.deleted.push_back(old->id);
    }
    // One transaction: a failed write keeps the old row and the record.
    for (auto& id : WriteMoved(l, day, c, old ? old->id : std::string(), times)) w.deleted.push_back(std::move(id));
    w.c = c;
    out.written = std::move(w);
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

std::optional<store::Checkin> Presence::Replaceable(const Locked&, const std::string& id, const std::string& method,
                                                    int64_t at_ms) {
  auto c = ReadCheckin(*o_.store, id);
  if (!c || c->source != "auto" || c->provisional) return std::nullopt;
  if (MethodRank(c->method, c->source) >= MethodRank(method, "auto")) return std::nullopt;
  if (std::llabs(c->at_ms - at_ms) > kReplaceWindowMs) return std::nullopt;
  return c;
}

std::string Presence::ProvisionalOutMoved(const PersonDay& d, const store::Checkin& c) {
  if (d.state != kMaybeLeft || d.out_id.empty() || d.out_id == c.id) return {};
  auto out = ReadCheckin(*o_.store, d.out_id);
  return out && out->provisional ? d.out_id : std::string();
}

void Presence::Move(PersonDay& d, const store::Checkin& c) {
  if (d.state == kMaybeLeft && d.out_id != c.id) d.out_id.clear();
  if (c.kind == "out") {
    d.state = kAbsent;
    d.since_ms = c.at_ms;
    d.out_id = c.id;
  } else if (c.kind == "in" || c.kind == "seen") {
    if (d.state == kAbsent) d.since_ms = c.at_ms;
    d.state = kPresent;
    d.in_id = c.id;
  }
  d.last_seen_ms = std::max(d.last_seen_ms, c.at_ms);
  d.point_id = c.point_id;
  d.cand_first_ms = 0;
  d.cand_done = false;
}

std::vector<std::string> Presence::MoveState(const Locked& l, PersonDay& d, const store::Checkin& c) {
  std::vector<std::string> deleted;
  if (const std::string out = ProvisionalOutMoved(d, c); !out.empty() && DropProvisional(out)) {
    deleted.push_back(out);
  }
  Move(d, c);
  Save(l, d);
  return deleted;
}

std::vector<std::string> Presence::WriteMoved(const Locked&, PersonDay& d, const store::Checkin& c,
                                              const std::string& replaced, const std::vector<int64_t>& times_ms) {
  const std::string dropped = ProvisionalOutMoved(d, c);
  PersonDay moved = d;
  Move(moved, c);
  moved.updated_ms = o_.clock->NowMs();
  moved.flushed_ms = moved.updated_ms;
  o_.store->Tx([&](store::Db& db) {
    if (!replaced.empty()) store::DeleteCheckinIn(db, replaced);
    store::PutCheckinIn(db, c);
    if (!dropped.empty()) store::DeleteCheckinIn(db, dropped);
    store::PutPresenceIn(db, moved);
    RecomputeDaysIn(db, c.person_key, times_ms);
  });
  d = std::move(moved);
  if (dropped.empty()) return {};
  return {dropped};
}

std::vector<std::string> Presence::Revive(const Locked&, PersonDay& d) {
  std::vector<std::string> deleted;
  if (!d.out_id.empty() && DropProvisional(d.out_id)) deleted.push_back(d.out_id);
  d.state = kPresent;
  d.out_id.clear();
  if (auto in = ReadCheckin(*o_.store, d.in_id)) d.since_ms = in->at_ms;
  return deleted;
}

std::vector<std::string> Presence::ManualState(const Locked& l, const store::Checkin& c) {
  if (c.person_key.empty()) return {};
  PersonDay& d = Day(l, c.person_key);
  if (c.at_ms < d.since_ms) return {};
  std::vector<std::string> deleted;
  std::string candidate;
  if (c.kind == "out" && d.state == kAbsent) candidate = d.out_id;
  if ((c.kind == "in" || c.kind == "seen") && d.state == kPresent) candidate = d.in_id;
  if (!candidate.empty() && candidate != c.id) {
    auto old = ReadCheckin(*o_.store, candidate);
    if (old && old->source == "auto" && !old->provisional && old->kind == c.kind &&
        MethodRank(old->method, old->source) < MethodRank(c.method, c.source)) {
      try {
        store::DeleteCheckin(*o_.store, candidate);
        deleted.push_back(candidate);
        RecomputeDays(l, c.person_key, {old->at_ms});
      } catch (const std::exception& e) {
        log::Warn("superseded check-in not removed", {{"kind", KindOf(e)}});
      }
    }
  }
  for (auto& id : MoveState(l, d, c)) deleted.push_back(std::move(id));
  return deleted;
}

void Presence::CheckinGone(const Locked& l, const store::Checkin* edited, const store::Checkin& was) {
  PersonDay* d = nullptr;
  try {
    Load(l);
  } catch (const std::exception&) {
    return;
  }
  auto& people = *o_.state->PeopleOf(l);
  auto it = people.find(was.person_key);
  if (it == people.end()) return;
  d = &it->second;
  if (edited != nullptr) {
    if (was.id != d->out_id || d->state != kMaybeLeft) return;
    d->state = kAbsent;
    d->since_ms = edited->at_ms;
  } else if (was.id == d->in_id) {
    d->in_id.clear();
  } else if (was.id == d->out_id) {
    d->out_id.clear();
  } else {
    return;
  }
  Save(l, *d);
}

void Presence::RecomputeDays(const Locked&, const std::string& person_key, const std::vector<int64_t>& times_ms) {
  o_.store->Tx([&](store::Db& db) { RecomputeDaysIn(db, person_key, times_ms); });
}

void Presence::RecomputeDaysIn(store::Db& db, const std::string& person_key, const std::vector<int64_t>& times_ms) {
  if (times_ms.empty()) return;
  const int64_t m = *std::min_element(times_ms.begin(), times_ms.end());
  const std::string start = checkin::AddDays(checkin::Day(m, o_.zone), -2);
  const auto start_ms = checkin::Clock(start, 0, o_.zone);
  if (!start_ms) throw Error("check-in day out of range");
  const auto rows = store::CheckinsIn(db, {.from_ms = *start_ms - 48 * 3'600'000LL,
                                           .person_key = person_key,
                                           .with_provisional = false,
                                           .ascending = true});
  std::vector<checkin::Entry> entries;
  entries.reserve(rows.size());
  for (const auto& c : rows) entries.push_back({c.at_ms, c.kind});
  std::vector<store::CheckinDay> days;
  for (const auto& [day, st] : checkin::Aggregate(entries, o_.zone)) {
    if (day < start) continue;
    days.push_back({.person_key = person_key,
                    .day = day,
                    .first_in_ms = st.first_in_ms,
                    .last_out_ms = st.last_out_ms,
                    .present_ms = st.present_ms,
                    .complete = st.complete,
                    .count = st.count});
  }
  store::ReplaceCheckinDaysIn(db, person_key, start, days);
}

void Presence::Announce(const std::vector<std::optional<Written>>& written) {
  for (const auto& w : written) {
    if (!w) continue;
    for (const auto& id : w->deleted) PublishCheckinDeleted(id);
    if (!w->c.id.empty()) CheckinCreatedAs(w->replaced, 0, {w->c, w->p});
  }
}

void Presence::PublishCheckinDeleted(const std::string& id) {
  if (o_.hub == nullptr) return;
  try {
    o_.hub->PublishEventOp({{"type", "checkin"}, {"id", id}, {"deleted", true}}, "delete");
  } catch (const std::exception& e) {
    log::Debug("check-in deletion not published", {{"kind", KindOf(e)}});
  }
}

void Presence::PublishCheckin(const store::Checkin& c, std::string_view op) {
  if (o_.hub == nullptr) return;
  try {
    json::Json j = CheckinJSON(c);
    j["type"] = "checkin";
    o_.hub->PublishEventOp(j, op);
  } catch (const std::exception& e) {
    log::Debug("check-in not published", {{"kind", KindOf(e)}});
  }
}

void Presence::CheckinCreatedAs(const std::string& replaced, int64_t at_ms, const FinalCheckin& f) {
  if (at_ms == 0) {
    PublishCheckin(f.c, "new");
    at_ms = f.c.at_ms;
  }
  if (f.c.provisional) return;
  if (o_.zone_checkin) o_.zone_checkin(f);
  if (o_.greet_checkin) o_.greet_checkin(f);
  const int64_t now = o_.clock->NowMs();
  if (at_ms < now - kRulesPastMs || at_ms > now + kRulesFutureMs) return;
  if (o_.fire_rules) o_.fire_rules(replaced, f);
}

json::Json Presence::CheckinJSON(const store::Checkin& c) {
  return {{"id", c.id},
          {"person_id", TextOrNull(c.person_id)},
          {"person", o_.state->Unseal(checkin::kLabelCheckinName, c.id, c.person_name)},
          {"point_id", c.point_id},
          {"kind", c.kind},
          {"at_ms", c.at_ms},
          {"confidence", OptNumber(c.confidence)},
          {"masked", c.masked},
          {"event_id", TextOrNull(c.event_id)},
          {"source", c.source},
          {"edited_by", TextOrNull(c.edited_by)},
          {"method", std::string(ResolvedMethod(c.method, c.source))},
          {"provisional", c.provisional},
          {"did", TextOrNull(c.did)}};
}

json::Json Presence::PendingJSON(const store::PendingCheckin& p) {
  return {{"id", p.id},
          {"person_id", TextOrNull(p.person_id)},
          {"person", o_.state->Unseal(checkin::kLabelPendingName, p.id, p.person_name)},
          {"point_id", p.point_id},
          {"kind", p.kind},
          {"at_ms", p.at_ms},
          {"confidence", OptNumber(p.confidence)},
          {"masked", p.masked},
          {"event_id", TextOrNull(p.event_id)},
          {"method", p.method.empty() ? std::string("zone") : p.method},
          {"did", TextOrNull(p.did)}};
}

}  // namespace tavrel::worker
