#include "vision/xcam/resolver.h"

#include <unordered_set>

namespace tavrel::xcam {
namespace {

// A walk that began before midnight and ends after it is still today's
// company: tracks that ended this shortly before the new day's first track
// stay as they are.
constexpr int64_t kDayOverlapNs = 600'000'000'000;

// Frees a vector's memory, not only its length: stripped tracks of earlier
// days stay held for good.
void Release(std::vector<float>& v) { std::vector<float>().swap(v); }

}  // namespace

Resolver::Resolver(std::optional<base::Zone> zone) : loc_(zone.value_or(base::Zone::Local())) {}

void Resolver::SetModels(InstalledModels models) {
  std::lock_guard lock(mu_);
  models_ = std::move(models);
  for (auto& [id, h] : tracks_) {
    h.day_emb.reset();
    h.body_emb.reset();
  }
}

InstalledModels Resolver::Models() const {
  std::lock_guard lock(mu_);
  return models_;
}

void Resolver::Update(const Track& t) {
  std::lock_guard lock(mu_);
  int64_t day = t.DayNumber(loc_);
  tracks_.insert_or_assign(t.id, Held{t, day, std::nullopt, std::nullopt});
  if (!today_ || day > *today_) {
    today_ = day;
    SweepLocked(t, day);
  }
}

void Resolver::SweepLocked(const Track& t, int64_t day) {
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    Held& x = it->second;
    if (x.day == day || x.track.end_ns > t.start_ns - kDayOverlapNs) {
      ++it;
    } else if (!x.track.person.empty()) {
      // Clothes change from day to day; shape, facing, view and gait do
      // not, so the body embedding stays valid.
      for (Sample& s : x.track.samples) {
        Release(s.deep);
        Release(s.colour);
      }
      x.day_emb.reset();
      ++it;
    } else {
      it = tracks_.erase(it);
    }
  }
}

void Resolver::Forget(const std::string& track_id, const std::string& person) {
  std::lock_guard lock(mu_);
  if (!track_id.empty()) tracks_.erase(track_id);
  if (person.empty()) return;
  std::erase_if(tracks_, [&](const auto& entry) { return entry.second.track.person == person; });
}

std::vector<std::string> Resolver::People() const {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> seen;
  for (const auto& [id, h] : tracks_)
    if (!h.track.person.empty()) seen.insert(h.track.person);
  return {seen.begin(), seen.end()};
}

void Resolver::Reset() {
  std::lock_guard lock(mu_);
  tracks_.clear();
}

size_t Resolver::Len() const {
  std::lock_guard lock(mu_);
  return tracks_.size();
}

std::vector<PersonScore> Resolver::ScoresLocked(const char* kind, const Model& m, std::optional<Emb> Held::*cache,
                                                const Held& h, const Desc& desc, const std::vector<Held*>& held,
                                                const Pool& pool) {
  EmbOf emb = [&](size_t i) -> const Emb& {
    Held& x = *held[i];
    std::optional<Emb>& e = x.*cache;
    if (!e) e = m.Embed(Describe(x.track.samples, x.track.gait), x.track.camera);
    return *e;
  };
  Gallery g = GalleryOf(kind, m, h.track, h.day, pool, emb);
  return ScorePeople(m, g, pool, emb, m.Embed(desc, h.track.camera));
}

Decision Resolver::Decide(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = tracks_.find(id);
  if (it == tracks_.end() || !it->second.track.person.empty() || it->second.track.stranger) return {};
  const Held& h = it->second;
  Desc desc = Describe(h.track.samples, h.track.gait);
  if (!Has(desc)) return {};

  std::vector<Held*> held;
  Pool pool;
  std::vector<const Track*> named;
  held.reserve(tracks_.size());
  pool.tracks.reserve(tracks_.size());
  pool.days.reserve(tracks_.size());
  for (auto& [key, x] : tracks_) {
    held.push_back(&x);
    pool.tracks.push_back(&x.track);
    pool.days.push_back(x.day);
    if (!x.track.person.empty() && !x.track.enrolled) named.push_back(&x.track);
  }

  if (const Model* day = models_.day.get(); day != nullptr && day->op.ready) {
    std::vector<PersonScore> scores = ScoresLocked("day", *day, &Held::day_emb, h, desc, held, pool);
    Decision d = Apply(day->op, scores, Handoff(models_.graph.get(), h.track, named));
    if (!d.person.empty()) return d;
  }
  if (const Model* body = models_.body.get(); body != nullptr && (body->op.ready || body->hint.ready))
    return ApplyBody(body->op, body->hint, ScoresLocked("body", *body, &Held::body_emb, h, desc, held, pool));
  return {};
}

}  // namespace tavrel::xcam
