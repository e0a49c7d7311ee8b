#include "vision/pipeline/visits.h"

#include <algorithm>

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kSec = 1'000'000'000;

bool In(const std::vector<Visit>* set, const Visit& v) {
  return set && std::any_of(set->begin(), set->end(), [&](const Visit& x) { return x.SameKey(v); });
}

void Append(std::deque<TimedSim>& list, TimedSim s) {
  list.push_back(s);
  while (list.size() > kMaxNegatives) list.pop_front();
}

}  // namespace

void VisitBoard::Put(int64_t now_ns, Visit v) {
  std::lock_guard lock(mu_);
  bool matched = false;
  size_t out = 0;
  for (size_t i = 0; i < list_.size(); ++i) {
    Visit& x = list_[i];
    if (!matched && x.SameKey(v)) {
      matched = true;
      if (v.linked.empty()) v.linked = std::move(x.linked);
      x = std::move(v);
    }
    if (!x.live && now_ns - x.end_ns > kVisitKeepNs) continue;
    if (out != i) list_[out] = std::move(x);
    ++out;
  }
  list_.resize(out);
  if (!matched) list_.push_back(std::move(v));
  if (list_.size() > kMaxVisits) list_.erase(list_.begin(), list_.end() - kMaxVisits);
}

std::vector<Visit> VisitBoard::Snapshot() const {
  std::lock_guard lock(mu_);
  return list_;
}

void VisitBoard::MarkLinked(const Visit& key, const std::string& person) {
  std::lock_guard lock(mu_);
  for (Visit& x : list_) {
    if (x.SameKey(key)) x.linked = person;
  }
}

float VisitBoard::PruneSims(std::deque<TimedSim>& list, int64_t now_ns) {
  std::erase_if(list, [&](const TimedSim& s) { return now_ns - s.at_ns > kNegativeKeepNs; });
  float best = -1;
  for (const TimedSim& s : list) best = std::max(best, s.sim);
  return best;
}

float VisitBoard::Threshold(const std::string& cam, int64_t now_ns) {
  std::lock_guard lock(mu_);
  auto it = neg_.find(cam);
  if (it == neg_.end()) return 0.85f;
  return std::max(0.85f, PruneSims(it->second, now_ns) + 0.05f);
}

float VisitBoard::CrossThreshold(int64_t now_ns) {
  std::lock_guard lock(mu_);
  return std::max(0.6f, PruneSims(neg_x_, now_ns) + 0.05f);
}

void VisitBoard::AddNeg(const std::string& cam, int64_t now_ns, float sim) {
  if (!(sim >= 0)) return;
  std::lock_guard lock(mu_);
  Append(cam.empty() ? neg_x_ : neg_[cam], TimedSim{now_ns, sim});
}

std::pair<int64_t, int64_t> VisitLinks::Window(const std::string& from, const std::string& to) const {
  if (link_) {
    auto [lo, hi, ok] = link_(from, to);
    if (ok) return {lo.count(), hi.count()};
  }
  return {0, 60 * kSec};
}

bool VisitLinks::InWindow(const Visit& a, const Visit& b) const {
  if (a.live || !(a.start_ns < b.start_ns)) return false;
  int64_t gap = b.start_ns - a.end_ns;
  if (a.cam == b.cam) return gap >= -kSec / 5 && gap <= 90 * kSec;
  auto [lo, hi] = Window(a.cam, b.cam);
  return gap >= lo - 2 * kSec && gap <= hi;
}

bool VisitLinks::Continues(int64_t now_ns, const Visit& a, const Visit& b) const {
  if (!InWindow(a, b) || !a.usable() || !b.usable()) return false;
  if (a.cam == b.cam) {
    return NearOrEdges(a.exit, b.entry) && Sim(a.desc, b.desc) >= board_.Threshold(a.cam, now_ns);
  }
  return Sim(a.desc, b.desc) >= board_.CrossThreshold(now_ns);
}

std::vector<Visit> VisitLinks::Sources(const std::vector<Visit>& snap, const std::vector<Visit>* exclude,
                                       int64_t now_ns, const Visit& v) const {
  std::vector<const Visit*> cands;
  for (const Visit& c : snap) {
    if (In(exclude, c) || c.SameKey(v) || !InWindow(c, v)) continue;
    cands.push_back(&c);
  }
  std::vector<Visit> out;
  for (const Visit* c : cands) {
    bool continued =
        std::any_of(cands.begin(), cands.end(), [&](const Visit* e) { return e != c && Continues(now_ns, *c, *e); });
    if (!continued) out.push_back(*c);
  }
  return out;
}

std::vector<Visit> VisitLinks::Dests(const std::vector<Visit>& sources, const std::vector<Visit>& snap,
                                     const Visit& v) {
  std::vector<Visit> out{v};
  int64_t earliest = v.start_ns;
  for (const Visit& s : sources) earliest = std::min(earliest, s.end_ns);
  for (const Visit& x : snap) {
    if (x.cam != v.cam || x.SameKey(v) || In(&sources, x)) continue;
    if (x.start_ns <= v.start_ns + 2 * kSec && x.end_ns >= earliest) out.push_back(x);
  }
  return out;
}

std::optional<Paired> VisitLinks::Pair(const std::vector<Visit>& sources, const std::vector<Visit>& dests,
                                       const Visit& v, int64_t now_ns) const {
  if (sources.empty() || sources.size() > 4 || dests.size() > 4 || !v.usable()) return std::nullopt;
  if (!std::all_of(sources.begin(), sources.end(), [](const Visit& s) { return s.usable(); })) return std::nullopt;
  size_t best = 0;
  float sb = Sim(sources[0].desc, v.desc);
  for (size_t i = 1; i < sources.size(); ++i) {
    float s = Sim(sources[i].desc, v.desc);
    if (s > sb) {
      sb = s;
      best = i;
    }
  }
  const Visit& b = sources[best];
  const bool same = b.cam == v.cam;
  float thr = same ? board_.Threshold(v.cam, now_ns) : board_.CrossThreshold(now_ns);
  if (!(sb >= thr)) return std::nullopt;
  if (same && !NearOrEdges(b.exit, v.entry)) return std::nullopt;
  if (sources.size() == 1 && dests.size() == 1) return Paired{b, sb};
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i != best && !(Sim(sources[i].desc, v.desc) <= sb - 0.2f)) return std::nullopt;
  }
  for (const Visit& d : dests) {
    if (d.SameKey(v)) continue;
    if (!d.usable() || !(Sim(d.desc, b.desc) <= sb - 0.2f)) return std::nullopt;
  }
  return Paired{b, sb};
}

bool VisitLinks::Eligible(const std::string& person, const std::vector<Visit>& snap, const Visit& s) {
  if (!s.gone || !s.person.empty() || s.stranger || !s.linked.empty()) return false;
  if (s.faces > 0 && !s.best.empty() && s.best != person && s.score >= s.reject) return false;
  if (s.faces >= s.min_faces && s.score < s.reject) return false;
  return std::none_of(snap.begin(), snap.end(),
                      [&](const Visit& w) { return w.cam != s.cam && w.face && w.person == person && w.overlaps(s); });
}

}  // namespace tavrel::vision::pipeline
