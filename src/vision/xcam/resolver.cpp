#include "vision/xcam/resolver.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace tavrel::xcam {
namespace {

// A walk that began before midnight and ends after it is still today's
// company: tracks that ended this shortly before the new day's first track
// stay as they are.
constexpr int64_t kDayOverlapNs = 600'000'000'000;

// Remembered same-person checks per held track before the cache starts
// over: a day gallery checks each named track of the day against its
// person's latest once.
constexpr size_t kSamePerTrack = 4;

// The same bits: what the sums read, and quicker to compare than floats.
// A look handed on again mostly shares its buffer with the held copy.
bool SameBits(const Floats& a, const Floats& b) {
  return a.Shares(b) ||
         (a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0));
}

// Whether the first n samples of now are those of before, as far as the
// descriptor's sums read them.
bool StartsWith(const std::vector<Sample>& now, const std::vector<Sample>& before, size_t n) {
  if (n > now.size() || n > before.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    const Sample& a = now[i];
    const Sample& b = before[i];
    if (a.facing != b.facing || !SameBits(a.deep, b.deep) || !SameBits(a.colour, b.colour)) return false;
  }
  return true;
}

}  // namespace

Resolver::Resolver(std::optional<base::Zone> zone) : loc_(zone.value_or(base::Zone::Local())) {}

void Resolver::SetModels(InstalledModels models) {
  std::lock_guard lock(mu_);
  models_ = std::move(models);
  day_.fast = models_.day ? FastEmbed(*models_.day) : FastEmbed();
  body_.fast = models_.body ? FastEmbed(*models_.body) : FastEmbed();
  for (auto& [id, h] : tracks_) {
    h.day_emb.reset();
    h.body_emb.reset();
    h.before.reset();
  }
  for (Cache* c : {&day_, &body_}) {
    c->table.ClearAll();
    c->same.clear();
  }
}

InstalledModels Resolver::Models() const {
  std::lock_guard lock(mu_);
  return models_;
}

void Resolver::Update(const Track& t, const std::function<void(std::vector<Sample>&)>& place) {
  std::lock_guard lock(mu_);
  UpdateLocked(t, place);
}

Decision Resolver::UpdateAndDecide(const Track& t, const std::function<void(std::vector<Sample>&)>& place) {
  std::lock_guard lock(mu_);
  return DecideLocked(UpdateLocked(t, place));
}

Resolver::Held& Resolver::UpdateLocked(const Track& t, const std::function<void(std::vector<Sample>&)>& place) {
  int64_t day = t.DayNumber(loc_);
  auto it = tracks_.find(t.id);
  if (it == tracks_.end()) {
    // Room first: what can fail does before the track is held.
    slots_.reserve(slots_.size() + 1);
    day_.table.Resize(slots_.size() + 1);
    body_.table.Resize(slots_.size() + 1);
    it = tracks_.try_emplace(t.id).first;
    it->second.slot = slots_.size();
    slots_.push_back(&it->second);
  } else if (StartsWith(t.samples, it->second.track.samples, it->second.looks.added())) {
    // Looks come at the end of a running track: the sums of the ones held
    // stay when the new track begins with them, and so do the views of its
    // embeddings that no new look reaches.
    Outdate(it->second, t);
  } else {
    it->second.looks = {};
    it->second.before.reset();
    Uncache(it->second, day_);
    Uncache(it->second, body_);
  }
  Held& h = it->second;
  h.serial = ++serials_;
  h.has.reset();
  // Room first: assigning over a vector too short for the new version
  // would copy every look anew instead of over the held ones.
  std::vector<Sample>& held = h.track.samples;
  if (held.capacity() < t.samples.size()) held.reserve(std::max(t.samples.size(), 2 * held.capacity()));
  // Each look's shape lies in a buffer of its own, mostly out of the cache
  // on both sides: asking for them all first lets their reads overlap
  // instead of waiting on each in turn.
  for (size_t i = 0; i < std::min(held.size(), t.samples.size()); ++i) {
    __builtin_prefetch(held[i].shape.data(), 1);
    __builtin_prefetch(t.samples[i].shape.data());
  }
  h.track = t;
  if (place) place(h.track.samples);
  h.day = day;
  if (h.slot == pool_.tracks.size()) {
    pool_.Add(&h.track, day);
  } else {
    pool_.Set(h.slot, &h.track, day);
  }
  if (!today_ || day > *today_) {
    today_ = day;
    // A track of the new day is never swept, so h stays.
    SweepLocked(h.track, day);
  }
  return h;
}

void Resolver::Outdate(Held& h, const Track& next) {
  // Only Decide takes them over, and it never prepares a labelled track.
  if (!h.track.open || next.Labelled()) {
    h.before.reset();
  } else if (h.day_emb || h.body_emb) {
    if (!h.before) h.before = std::make_unique<Held::Before>();
    if (h.day_emb) h.before->day_emb = std::move(h.day_emb);
    if (h.body_emb) h.before->body_emb = std::move(h.body_emb);
  }
  Uncache(h, day_);
  Uncache(h, body_);
}

void Resolver::Uncache(Held& h, Cache& cache) {
  (h.*cache.emb).reset();
  cache.table.Clear(h.slot);
}

void Resolver::EraseLocked(std::unordered_map<std::string, Held>::iterator it) {
  size_t slot = it->second.slot;
  Held* last = slots_.back();
  if (last != &it->second) {
    last->slot = slot;
    slots_[slot] = last;
    day_.table.Move(slots_.size() - 1, slot);
    body_.table.Move(slots_.size() - 1, slot);
  }
  pool_.MoveLastTo(slot);
  slots_.pop_back();
  day_.table.Resize(slots_.size());
  body_.table.Resize(slots_.size());
  tracks_.erase(it);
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
        // Stripped tracks of earlier days stay held for good: their
        // buffers go (when no one else holds them), not only the length.
        s.deep.clear();
        s.colour.clear();
      }
      // The body embedding, made without clothes, stays; the day model's
      // view of the track changes.
      x.serial = ++serials_;
      x.has.reset();
      x.looks = {};
      x.before.reset();
      Uncache(x, day_);
      ++it;
    } else {
      EraseLocked(it++);
    }
  }
}

void Resolver::Forget(const std::string& track_id, const std::string& person) {
  std::lock_guard lock(mu_);
  if (auto it = tracks_.find(track_id); it != tracks_.end()) EraseLocked(it);
  if (person.empty()) return;
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    if (it->second.track.person == person) {
      EraseLocked(it++);
    } else {
      ++it;
    }
  }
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
  slots_.clear();
  pool_.Clear();
  for (Cache* c : {&day_, &body_}) {
    c->table.ClearAll();
    c->table.Resize(0);
    c->same.clear();
  }
}

size_t Resolver::Len() const {
  std::lock_guard lock(mu_);
  return tracks_.size();
}

const Emb& Resolver::EmbeddingOf(const Model& m, const Cache& cache, Held& x) {
  std::optional<Emb>& e = x.*cache.emb;
  if (!e) e = cache.fast.Embed(m, Describe(x.track.samples, x.track.gait), x.track.camera);
  return *e;
}

void Resolver::PrepareLocked(Held& h, const Model* day, const Model* body) {
  if (h.has && (!*h.has || ((day == nullptr || h.day_emb) && (body == nullptr || h.body_emb)))) return;
  // The views the looks added now reach: "all" and their facings.
  std::vector<std::string> changed{"all"};
  for (size_t i = h.looks.added(); i < h.track.samples.size(); ++i)
    if (const std::string& f = h.track.samples[i].facing; std::find(changed.begin(), changed.end(), f) == changed.end())
      changed.push_back(f);
  h.looks.AddFrom(h.track.samples);
  const Desc d = h.looks.Of(h.track.samples, h.track.gait);
  // Only a running track grows; an ended one gives its sums' memory back.
  if (!h.track.open) h.looks = {};
  std::unique_ptr<Held::Before> before = std::move(h.before);
  h.has = Has(d);
  if (!*h.has) return;
  auto lent = [&](std::optional<Emb> Held::Before::*e) -> Emb* {
    return before && (*before).*e ? &*((*before).*e) : nullptr;
  };
  if (day != nullptr && !h.day_emb)
    h.day_emb = day_.fast.Embed(*day, d, h.track.camera, lent(&Held::Before::day_emb), changed);
  if (body != nullptr && !h.body_emb)
    h.body_emb = body_.fast.Embed(*body, d, h.track.camera, lent(&Held::Before::body_emb), changed);
}

std::vector<PersonScore> Resolver::ScoresLocked(const char* kind, const Model& m, Cache& cache, const Held& h) {
  const Pool& pool = pool_;
  EmbOf emb = [&](size_t i) -> const Emb& { return EmbeddingOf(m, cache, *slots_[i]); };
  // Pairs of changed or dropped tracks are never asked again: past a few
  // per held track the cache starts over.
  if (cache.same.size() > kSamePerTrack * (slots_.size() + 1)) cache.same.clear();
  SameAt same = [&](size_t i, size_t anchor) {
    auto [it, added] = cache.same.try_emplace({slots_[i]->serial, slots_[anchor]->serial}, 0.0);
    if (added) it->second = m.Prob(emb(i), emb(anchor));
    return it->second;
  };
  Gallery g = GalleryOf(kind, m, h.track, h.day, pool, emb, same);
  // The query is the track's own embedding, kept while the track is
  // unchanged (PrepareLocked made it).
  const Emb& q = *(h.*cache.emb);
  if (!ProbTable::Serves(m)) return ScorePeople(g, pool, ProbsOf(m, q, emb));
  // Every row the call reads is made before the query is prepared, so the
  // query knows each row's camera.
  for (const auto& [person, list] : g.people)
    for (size_t i : list)
      if (!cache.table.Has(i)) cache.table.Set(i, emb(i));
  ProbTable::Query prepared = cache.table.Prepare(m, q);
  // A person's score is the best of their tracks' and only that one is
  // worked out to the bit; the others get a value below ScorePeople's
  // start of -1, which it never takes.
  return ScorePeople(g, pool, [&](std::span<const size_t> slots, std::span<double> out) {
    std::fill(out.begin(), out.end(), -2.0);
    auto [at, best] = cache.table.Best(m, prepared, slots);
    if (at < slots.size()) out[at] = best;
  });
}

Decision Resolver::Decide(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = tracks_.find(id);
  if (it == tracks_.end()) return {};
  return DecideLocked(it->second);
}

Decision Resolver::DecideLocked(Held& h) {
  if (!h.track.person.empty() || h.track.stranger) return {};
  const Model* day = models_.day && models_.day->op.ready ? models_.day.get() : nullptr;
  const Model* body =
      models_.body && (models_.body->op.ready || models_.body->hint.ready) ? models_.body.get() : nullptr;
  // Nothing names anyone yet: no need to describe the track.
  if (day == nullptr && body == nullptr) return {};
  PrepareLocked(h, day, body);
  if (!*h.has) return {};

  // Handoff reads of each person's named tracks only the one that ended
  // last (the first such) among those that did not start after h's.
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> latest(pool_.Codes(), kNone);
  for (size_t i = 0; i < pool_.rows.size(); ++i) {
    const Pool::Row& r = pool_.rows[i];
    if (r.person < 0 || r.enrolled || r.start_ns > h.track.start_ns) continue;
    size_t& l = latest[r.person];
    if (l == kNone || r.end_ns > pool_.rows[l].end_ns) l = i;
  }
  std::vector<const Track*> named;
  for (size_t l : latest)
    if (l != kNone) named.push_back(pool_.tracks[l]);

  if (day != nullptr) {
    std::vector<PersonScore> scores = ScoresLocked("day", *day, day_, h);
    Decision d = Apply(day->op, scores, Handoff(models_.graph.get(), h.track, named));
    if (!d.person.empty()) return d;
  }
  if (body != nullptr) return ApplyBody(body->op, body->hint, ScoresLocked("body", *body, body_, h));
  return {};
}

}  // namespace tavrel::xcam
