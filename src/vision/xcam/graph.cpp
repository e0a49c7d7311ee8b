#include "vision/xcam/graph.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace tavrel::xcam {
namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kMsNs = 1'000'000;
constexpr int64_t kHorizonNs = kHorizonMs * kMsNs;

// Gap bins: the short walks of one home in fine steps, the long ones coarse.
constexpr int kBins = 9;
constexpr double kEdgesS[kBins + 1] = {0, 2, 4, 8, 15, 30, 60, 120, 240, 600};

// Chance is measured by shifting departures an hour or less either way:
// far enough that no real walk lines up, near enough to keep the time of
// day's traffic.
constexpr int64_t kShiftsMin[] = {-60, -45, -30, -20, -15, 15, 20, 30, 45, 60};

int BinOf(int64_t gap_ns) {
  double d = double(gap_ns) / 1e9;
  for (int i = 0; i < kBins; ++i)
    if (kEdgesS[i] <= d && d < kEdgesS[i + 1]) return i;
  return -1;
}

int64_t EdgeNs(int i) { return int64_t(kEdgesS[i]) * kSecondNs; }

int Third(float v) {
  float t = v * 3.0f;       // single precision, as cells are defined
  if (!(t >= 1)) return 0;  // also NaN
  return t >= 2 ? 2 : 1;
}

struct Histogram {
  double count[kBins] = {};
  double entry[kBins][9] = {};
  double exit[kBins][9] = {};
};

struct Transition {
  int64_t dt;
  int exit;
  int entry;
  bool ok_exit;
  bool ok_entry;
};

bool ByStart(const Track* a, const Track* b) { return a->start_ns < b->start_ns; }

// Adds every arrival within the horizon after each shifted departure.
void Fill(Histogram& h, const std::vector<const Track*>& departures, const std::vector<const Track*>& arrivals,
          int64_t shift_ns, double w) {
  for (const Track* f : departures) {
    int64_t at = f->end_ns + shift_ns;
    auto it = std::lower_bound(arrivals.begin(), arrivals.end(), at,
                               [](const Track* t, int64_t v) { return t->start_ns < v; });
    for (; it != arrivals.end() && (*it)->start_ns - at <= kHorizonNs; ++it) {
      const Track* t = *it;
      int bin = BinOf(t->start_ns - at);
      if (bin < 0) continue;
      h.count[bin] += w;
      if (t->has_entry) h.entry[bin][CellOf(t->entry)] += w;
      if (f->has_exit) h.exit[bin][CellOf(f->exit)] += w;
    }
  }
}

Link LearnLink(const std::string& a, const std::string& b, const std::vector<const Track*>& departures,
               const std::vector<const Track*>& arrivals, const std::vector<Transition>& labelled) {
  Link link{a, b, int64_t(labelled.size())};
  Histogram seen, chance;
  Fill(seen, departures, arrivals, 0, 1);
  for (int64_t shift : kShiftsMin) Fill(chance, departures, arrivals, shift * 60 * kSecondNs, 0.1);

  bool has_window = false;
  int64_t lo = 0, hi = 0;
  int first = -1, last = -1;
  for (int i = 0; i < kBins; ++i) {
    double excess = seen.count[i] - chance.count[i];
    if (excess >= 2 && excess / std::sqrt(chance.count[i] + 1) >= 2) {
      if (first < 0) first = i;
      last = i;
    }
  }
  if (first >= 0) {
    has_window = true;
    lo = EdgeNs(first);
    hi = EdgeNs(last + 1);
  }
  if (labelled.size() >= 3) {
    auto [small, large] = std::minmax_element(labelled.begin(), labelled.end(),
                                              [](const Transition& x, const Transition& y) { return x.dt < y.dt; });
    int64_t pad = std::max((large->dt - small->dt) / 4, 2 * kSecondNs);
    int64_t from = std::max<int64_t>(small->dt - pad, 0), to = std::min(large->dt + pad, kHorizonNs);
    lo = has_window ? std::min(lo, from) : from;
    hi = has_window ? std::max(hi, to) : to;
    has_window = true;
  }
  if (!has_window) return link;

  link.lo_ms = lo / kMsNs;
  link.hi_ms = hi / kMsNs;
  CellWeights entry{}, exit{};
  for (int i = 0; i < kBins; ++i) {
    if (!(lo < EdgeNs(i + 1) && EdgeNs(i) < hi)) continue;
    link.observed += seen.count[i];
    link.chance += chance.count[i];
    for (int k = 0; k < 9; ++k) {
      entry[k] += std::max(seen.entry[i][k] - chance.entry[i][k], 0.0);
      exit[k] += std::max(seen.exit[i][k] - chance.exit[i][k], 0.0);
    }
  }
  for (const Transition& t : labelled) {
    if (t.ok_entry) entry[t.entry] += 2;
    if (t.ok_exit) exit[t.exit] += 2;
  }
  link.entry_ok = TopCells(entry);
  link.exit_ok = TopCells(exit);
  double excess = link.observed - link.chance;
  if (link.observed > 0)
    link.purity = std::max(0.0, std::min(1.0, std::max(excess, double(link.labelled)) / link.observed));
  link.valid = link.labelled >= 3 || (excess >= 4 && excess / std::sqrt(1 + link.chance) >= 3);
  return link;
}

}  // namespace

int CellOf(Point p) { return Third(p.x) + 3 * Third(p.y); }

Cells TopCells(const CellWeights& w) {
  Cells out{};
  double sum = 0;
  for (double x : w) sum += x;
  if (sum <= 0) return out;
  std::array<int, 9> order;
  for (int i = 0; i < 9; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return w[a] > w[b]; });
  double total = 0;
  for (int cell : order) {
    if (total >= 0.9 * sum || w[cell] <= 0) break;
    out[cell] = true;
    total += w[cell];
  }
  return out;
}

Graph LearnGraph(std::span<const Track> tracks) { return LearnGraph(PointersTo(tracks)); }

Graph LearnGraph(std::span<const Track* const> tracks) {
  std::map<std::string, std::vector<const Track*>> by_camera, labelled_by_camera, by_person;
  for (const Track* t : tracks) {
    by_camera[t->camera].push_back(t);
    if (t->person.empty()) continue;
    labelled_by_camera[t->camera].push_back(t);
    by_person[t->person].push_back(t);
  }
  for (auto& [camera, list] : by_camera) std::stable_sort(list.begin(), list.end(), ByStart);

  std::map<std::pair<std::string, std::string>, std::vector<Transition>> transitions;
  for (auto& [person, list] : by_person) {
    std::stable_sort(list.begin(), list.end(), ByStart);
    for (size_t i = 1; i < list.size(); ++i) {
      const Track* o = list[i - 1];
      const Track* t = list[i];
      int64_t gap = t->start_ns - o->end_ns;
      if (o->camera == t->camera || gap < 0 || gap > kHorizonNs) continue;
      transitions[{o->camera, t->camera}].push_back(
          {gap, CellOf(o->exit), CellOf(t->entry), o->has_exit, t->has_entry});
    }
  }

  Graph g;
  static const std::vector<const Track*> kNoTracks;
  static const std::vector<Transition> kNoTransitions;
  for (const auto& [a, unused_a] : by_camera)
    for (const auto& [b, arrivals] : by_camera) {
      if (a == b) continue;
      auto dep = labelled_by_camera.find(a);
      auto tr = transitions.find({a, b});
      g.links.push_back(LearnLink(a, b, dep == labelled_by_camera.end() ? kNoTracks : dep->second, arrivals,
                                  tr == transitions.end() ? kNoTransitions : tr->second));
    }
  return g;
}

std::vector<Candidate> Handoff(const Graph* g, const Track& n, std::span<const Track* const> others) {
  std::vector<Candidate> out;
  if (g == nullptr || !n.has_entry) return out;
  std::map<std::string, const Track*> latest;  // by person, so candidates come sorted
  for (const Track* t : others) {
    if (t->person.empty() || t == &n || t->start_ns > n.start_ns) continue;
    auto [it, fresh] = latest.emplace(t->person, t);
    if (!fresh && t->end_ns > it->second->end_ns) it->second = t;
  }
  for (const auto& [person, p] : latest) {
    int64_t gap = n.start_ns - p->end_ns;
    if (p->camera == n.camera || gap < 0 || !p->has_exit) continue;
    const std::string& from = p->camera;  // clang 14 captures no structured binding
    auto link = std::find_if(g->links.begin(), g->links.end(),
                             [&](const Link& l) { return l.from == from && l.to == n.camera; });
    if (link == g->links.end() || !link->valid) continue;
    int64_t gap_ms = gap / kMsNs;
    if (gap_ms < link->lo_ms || gap_ms > link->hi_ms) continue;
    if (!link->exit_ok[CellOf(p->exit)] || !link->entry_ok[CellOf(n.entry)]) continue;
    out.push_back({person, p->camera, gap, link->purity});
  }
  return out;
}

}  // namespace tavrel::xcam
