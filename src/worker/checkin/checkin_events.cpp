#include "worker/checkin/checkin_events.h"

#include "base/log.h"
#include "store/checkins.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kDoneMs = 3'600'000;
constexpr int64_t kTwoCameraMinWindowMs = 30'000;
// 9999-12-31T23:59:59.999Z: later sighting times are not real ones.
constexpr int64_t kLatestMs = 253'402'300'799'999;

}  // namespace

bool CheckinEvents::TakeUp(const std::string& event_id) {
  std::lock_guard lock(done_mu_);
  const int64_t now = o_.presence->options().clock->NowMs();
  // Oldest first, before the look-up, so that an event published again
  // after an hour is taken up again; a clock set back leaves later entries
  // to the bound.
  const auto prune = [&](size_t keep) {
    while (!order_.empty() && (now - order_.front().first > kDoneMs || order_.size() > keep)) {
      done_.erase(order_.front().second);
      order_.pop_front();
    }
  };
  prune(o_.max_done);
  if (done_.contains(event_id)) return false;
  done_.emplace(event_id, now);
  order_.emplace_back(now, event_id);
  prune(o_.max_done);
  return true;
}

void CheckinEvents::Observe(const std::string& event_id) {
  const PresenceOptions& po = o_.presence->options();
  store::Event ev;
  try {
    ev = store::GetEvent(*po.store, event_id);
  } catch (const std::exception&) {
    return;
  }
  if (ev.kind != "person_known" || ev.person_id.empty()) return;
  if (ev.end_ms <= 0 || ev.end_ms > kLatestMs) return;
  if (o_.remember_identified) o_.remember_identified(ev);
  if (!TakeUp(ev.id)) return;
  std::vector<checkin::Point> points;
  try {
    points = o_.points();
  } catch (const std::exception&) {
    return;
  }
  if (points.empty()) return;
  const double threshold = po.state->Settings().threshold;
  const std::string name = o_.person_name ? o_.person_name(ev.person_id) : "";
  for (const auto& p : points) {
    if (!p.Accepts(ev.did, ev.group_ids, ev.end_ms, po.zone)) continue;
    Generated g;
    {
      auto l = po.state->Lock();
      g = Generate(l, "seen", ev.end_ms, name, threshold, p, ev);
    }
    if (g.error) {
      log::Error("check-in not written", {{"point_id", p.id}, {"kind", ErrorKind(g.error)}});
      continue;
    }
    // Viewers drop a provisional out the move removed.
    for (const auto& id : g.deleted) o_.presence->PublishCheckinDeleted(id);
    if (g.c) o_.presence->CheckinCreatedAs("", 0, {*g.c, p});
  }
  if (o_.sight) o_.sight(points, ev, {ev.end_ms});
}

Generated CheckinEvents::Generate(const CheckinState::Locked& l, const std::string& kind, int64_t at_ms,
                                  const std::string& name, double threshold, const checkin::Point& p,
                                  const store::Event& ev) {
  Generated out;
  store::Store& s = *o_.presence->options().store;
  try {
    if (store::CheckinForEvent(s, ev.id, p.id, kind)) return out;
    const int64_t d = p.dedupe_minutes * 60'000;
    int64_t from = at_ms - d;
    int64_t to = at_ms;
    if (p.cameras.size() >= 2) {
      const int64_t w = std::max(d, kTwoCameraMinWindowMs);
      from = at_ms - w;
      to = at_ms + w;
    }
    const int64_t same = store::CountCheckins(s, {.from_ms = from,
                                                  .to_ms = to,
                                                  .person_key = ev.person_id,
                                                  .point_ids = std::vector<std::string>{p.id},
                                                  .kind = kind,
                                                  .with_provisional = false});
    if (same > 0) return out;
    if (Doubtful(ev.confidence, threshold)) {
      o_.presence->PutReview(l, p, ev, ev.person_id, name, kind, "", at_ms, from, to);
      return out;
    }
    // Loaded before the write, so a record never misses a stored check-in.
    PersonDay& day = o_.presence->Day(l, ev.person_id);
    store::Checkin c = o_.presence->NewAuto(p, ev, ev.person_id, name, kind, "zone", at_ms);
    out.deleted = o_.presence->WriteMoved(l, day, c, "", {at_ms});
    out.c = c;
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

}  // namespace tavrel::worker
