#include "vision/xcam/validate.h"

#include <fmt/format.h>
#include <math.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>

#include "vision/xcam/strict_math.h"

namespace tavrel::xcam {
namespace {

// Margins tried at every threshold, lowest first so that ties keep the
// lowest.
constexpr double kMargins[] = {0, 0.02, 0.05, 0.1, 0.2};
// A threshold no probability reaches.
constexpr double kNever = 2;
// The confidence level of the wrong-name bound.
constexpr double kBoundAlpha = 0.05;
constexpr int kBisections = 60;

// Held-out days are trained at once on this many threads at most, half the
// machine's cores: a month's validation is a few dozen independent
// trainings, and the hub keeps serving cameras meanwhile.
constexpr int kMaxThreads = 4;

int ThreadsFor(size_t jobs) {
  int half = int(std::thread::hardware_concurrency() / 2);
  return int(std::min<size_t>(jobs, size_t(std::clamp(half, 1, kMaxThreads))));
}

// What the naming rule needs of one query, taken once.
struct Figures {
  bool scored = false;
  double top = 0;
  double second = 0;
  bool candidate = false;  // the top person is a handoff candidate
  bool truth = false;      // the top person is the query's own
};

Figures FiguresOf(const Query& q) {
  Figures f;
  if (q.scores.empty()) return f;
  const std::string& top = q.scores[0].person;
  f.scored = true;
  f.top = q.scores[0].score;
  f.second = SecondOf(q.scores);
  f.truth = !q.truth.empty() && top == q.truth;
  f.candidate = std::any_of(q.cands.begin(), q.cands.end(), [&](const Candidate& c) { return c.person == top; });
  return f;
}

// Without handoff no candidate is passed, so the handoff thresholds never
// apply.
NamedBy NamedWith(const OperatingPoint& p, bool handoff, const Figures& f) {
  return f.scored ? Name(p, f.top, f.second, handoff && f.candidate) : NamedBy::kNobody;
}

Outcome OutcomeWith(const OperatingPoint& p, bool handoff, const Figures& f) {
  if (NamedWith(p, handoff, f) == NamedBy::kNobody) return Outcome::kNobody;
  return f.truth ? Outcome::kCorrect : Outcome::kWrong;
}

struct Tally {
  int64_t correct = 0;
  int64_t wrong = 0;
};

Tally Count(const OperatingPoint& p, bool handoff, std::span<const Figures> fs) {
  Tally t;
  for (const Figures& f : fs) {
    Outcome o = OutcomeWith(p, handoff, f);
    t.correct += o == Outcome::kCorrect;
    t.wrong += o == Outcome::kWrong;
  }
  return t;
}

// A held-out track as a new one: what naming reads of it, without its
// label (and without its samples, already described).
Track StandIn(const Track& v) {
  Track t;
  t.id = v.id;
  t.camera = v.camera;
  t.start_ns = v.start_ns;
  t.end_ns = v.end_ns;
  t.entry = v.entry;
  t.exit = v.exit;
  t.has_entry = v.has_entry;
  t.has_exit = v.has_exit;
  return t;
}

struct Settings {
  std::string kind;
  base::Zone loc;
  int64_t min_queries;
  double max_far;
};

Settings SettingsOf(const ValidateOptions& o) {
  return {o.kind.empty() ? "day" : o.kind, o.loc.value_or(base::Zone::Local()),
          o.min_queries == 0 ? kMinQueries : o.min_queries, o.max_far == 0 ? kMaxFAR : o.max_far};
}

std::unique_ptr<Scorer> ScorerOf(const ValidateOptions& o, const Settings& s, std::span<const Track* const> training) {
  if (o.fit) {
    std::vector<Track> copies;
    copies.reserve(training.size());
    for (const Track* t : training) copies.push_back(*t);
    return o.fit(copies);
  }
  TrainOptions t = o.training;
  t.kind = s.kind;
  t.loc = s.loc;
  return std::make_unique<Model>(Train(training, t));
}

// Held-out track v named as new against the day's pool, as the resolver
// would name it; named holds the day's named tracks for handoff.
Query QueryOf(const Track& v, const Desc& desc, int64_t day, const Scorer& scorer, const Pool& pool, const EmbOf& emb,
              const Graph* graph, const std::vector<const Track*>& named, const Settings& s) {
  Track fresh = StandIn(v);
  Gallery g = GalleryOf(s.kind, scorer, fresh, day, pool, emb);
  Query q;
  q.id = v.id;
  q.truth = v.person;
  q.camera = v.camera;
  q.day = v.Day(s.loc);
  q.view = desc.main;
  Emb e = scorer.Embed(desc, v.camera);
  q.scores = ScorePeople(g, pool, ProbsOf(scorer, e, emb));
  q.eligible = !v.person.empty() && g.people.contains(v.person) && !g.near.contains(v.person);
  if (q.eligible)
    for (const PersonScore& p : q.scores)
      if (p.person == v.person) q.truth_cam = p.camera;
  if (graph != nullptr) {
    std::vector<const Track*> others;
    for (const Track* t : named)
      if (t != &v) others.push_back(t);
    q.cands = Handoff(graph, fresh, others);
  }
  return q;
}

// The queries of held-out day `day` appended to out.
void HoldOut(std::span<const Track> tracks, const std::vector<int64_t>& days, int64_t day, const ValidateOptions& o,
             const Settings& s, std::vector<Query>& out) {
  // By pointer: a copy per held-out day would hold most of the household
  // once more for each day trained at once.
  std::vector<const Track*> training;
  std::vector<size_t> held;
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (days[i] != day || tracks[i].enrolled) {
      training.push_back(&tracks[i]);
    } else {
      held.push_back(i);
    }
  }
  std::unique_ptr<Scorer> scorer;
  try {
    scorer = ScorerOf(o, s, training);
  } catch (const Error&) {
    return;  // a day that cannot be trained says nothing
  }
  if (scorer == nullptr) return;
  std::optional<Graph> graph;
  if (HandoffOn(o)) graph = LearnGraph(training);

  bool body = s.kind == "body";
  Pool pool;
  for (size_t i = 0; i < tracks.size(); ++i) {
    bool in = body ? (days[i] != day || tracks[i].enrolled) && !tracks[i].person.empty()
                   : days[i] == day && !tracks[i].enrolled;
    if (!in) continue;
    pool.Add(&tracks[i], days[i]);
  }
  std::vector<std::optional<Emb>> cache(pool.tracks.size());
  EmbOf emb = [&](size_t i) -> const Emb& {
    if (!cache[i])
      cache[i] = scorer->Embed(Describe(pool.tracks[i]->samples, pool.tracks[i]->gait), pool.tracks[i]->camera);
    return *cache[i];
  };
  std::vector<const Track*> named;
  for (size_t i : held)
    if (!tracks[i].person.empty()) named.push_back(&tracks[i]);

  for (size_t i : held) {
    const Track& v = tracks[i];
    if (!v.Labelled()) continue;
    Desc desc = Describe(v.samples, v.gait);
    if (!Has(desc)) continue;
    out.push_back(QueryOf(v, desc, day, *scorer, pool, emb, graph ? &*graph : nullptr, named, s));
  }
}

void Add(Counts& c, Outcome o, bool eligible, bool by_handoff) {
  ++c.queries;
  c.eligible += eligible;
  c.correct += o == Outcome::kCorrect;
  c.wrong += o == Outcome::kWrong;
  c.by_handoff += by_handoff;
}

double RecallOf(int64_t correct, int64_t eligible) { return eligible > 0 ? double(correct) / double(eligible) : 0; }

}  // namespace

bool HandoffOn(const ValidateOptions& o) { return (o.kind.empty() || o.kind == "day") && !o.no_graph; }

Validation Validate(std::span<const Track> tracks, const ValidateOptions& o) {
  Settings s = SettingsOf(o);
  std::vector<int64_t> days;
  days.reserve(tracks.size());
  std::set<int64_t> held_out;
  for (const Track& t : tracks) {
    days.push_back(t.DayNumber(s.loc));
    if (t.Labelled() && !t.enrolled) held_out.insert(days.back());
  }
  // Each day's queries go to the day's own slot and are joined in day
  // order: the result does not depend on which thread ran which day.
  std::vector<int64_t> order(held_out.begin(), held_out.end());
  std::vector<std::vector<Query>> per_day(order.size());
  std::vector<std::exception_ptr> failed(order.size());
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < order.size();) {
      try {
        HoldOut(tracks, days, order[i], o, s, per_day[i]);
      } catch (...) {
        failed[i] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    try {
      for (int t = 1; t < ThreadsFor(order.size()); ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // No thread to spare: the ones started, or the caller's alone, do it.
    }
    work();
  }
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
  Validation v;
  for (std::vector<Query>& qs : per_day) std::move(qs.begin(), qs.end(), std::back_inserter(v.queries));
  v.point = ChooseOperatingPoint(v.queries, s.min_queries, HandoffOn(o), s.max_far);
  return v;
}

bool PrefersRaw(const OperatingPoint& learned, const OperatingPoint& raw) {
  return learned.correct < raw.correct && learned.wrong >= raw.wrong;
}

DaySelection SelectDay(std::span<const Track> tracks, const ValidateOptions& options) {
  ValidateOptions o = options;
  o.kind = "day";
  o.loc = o.loc.value_or(base::Zone::Local());
  DaySelection out;
  // The final model trains while the raw model is validated.
  std::optional<Model> trained;
  std::exception_ptr failed;
  auto train = [&] {
    try {
      TrainOptions t = o.training;
      t.kind = "day";
      t.loc = o.loc;
      trained = Train(tracks, t);
    } catch (const Error& e) {
      out.error = e;
    } catch (...) {
      failed = std::current_exception();
    }
  };
  std::jthread training;
  try {
    training = std::jthread(train);
  } catch (const std::system_error&) {
    train();  // no thread to spare
  }
  auto raw = std::make_shared<Model>(RawModel());
  ValidateOptions ro;
  ro.loc = o.loc;
  ro.min_queries = o.min_queries;
  ro.max_far = o.max_far;
  ro.no_graph = o.no_graph;
  ro.fit = [](std::span<const Track>) { return std::make_unique<Model>(RawModel()); };
  Validation raw_v = Validate(tracks, ro);
  if (training.joinable()) training.join();
  if (failed) std::rethrow_exception(failed);
  raw->op = raw_v.point;
  out.point = raw_v.point;
  if (!trained) {
    if (!raw_v.queries.empty()) {
      out.error.reset();
      out.model = std::move(raw);
      out.queries = std::move(raw_v.queries);
    }
    return out;
  }
  Validation learned = Validate(tracks, o);
  if (PrefersRaw(learned.point, raw_v.point)) {
    out.model = std::move(raw);
    out.queries = std::move(raw_v.queries);
    return out;
  }
  trained->op = learned.point;
  out.model = std::make_shared<Model>(std::move(*trained));
  out.point = learned.point;
  out.queries = std::move(learned.queries);
  return out;
}

OperatingPoint ChooseOperatingPoint(std::span<const Query> queries, int64_t min_queries, bool handoff, double max_far) {
  int64_t n = int64_t(queries.size());
  int64_t allowed = int64_t(std::floor(max_far * double(n)));
  std::vector<Figures> fs;
  fs.reserve(queries.size());
  std::vector<double> thresholds;
  for (const Query& q : queries) {
    fs.push_back(FiguresOf(q));
    if (fs.back().scored) thresholds.push_back(fs.back().top);
  }
  std::sort(thresholds.begin(), thresholds.end());
  thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());

  OperatingPoint best;
  best.appearance = best.handoff = kNever;
  int64_t best_correct = 0;
  auto consider = [&](const OperatingPoint& p, bool with_handoff) {
    Tally t = Count(p, with_handoff, fs);
    if (t.wrong <= allowed && t.correct > best_correct) {
      best = p;
      best_correct = t.correct;
    }
  };
  for (double th : thresholds)
    for (double m : kMargins) {
      OperatingPoint p = best;
      p.appearance = th;
      p.app_margin = m;
      consider(p, false);
    }
  if (handoff) {
    const OperatingPoint app = best;
    for (double th : thresholds) {
      if (!(th < app.appearance)) break;
      for (double m : kMargins) {
        OperatingPoint p = app;
        p.handoff = th;
        p.handoff_margin = m;
        consider(p, true);
      }
    }
  }
  if (best.handoff > best.appearance) {
    best.handoff = best.appearance;
    best.handoff_margin = best.app_margin;
  }

  Tally t = Count(best, handoff, fs);
  best.queries = n;
  best.correct = t.correct;
  best.wrong = t.wrong;
  best.eligible = std::count_if(queries.begin(), queries.end(), [](const Query& q) { return q.eligible; });
  best.recall = RecallOf(best.correct, best.eligible);
  if (n > 0) {
    best.far = double(best.wrong) / double(n);
    best.far_upper = BinomUpper(best.wrong, n, kBoundAlpha);
  }
  best.ready = false;
  if (n < min_queries) {
    best.why = fmt::format("needs ≥ {} held-out queries, has {}", min_queries, n);
  } else if (best.correct > 0) {
    best.ready = true;
  } else {
    best.why = "no threshold names anyone within the wrong-name limit";
  }
  return best;
}

Outcome OutcomeOf(const OperatingPoint& point, bool handoff, const Query& q) {
  return OutcomeWith(point, handoff, FiguresOf(q));
}

std::map<std::string, Counts> Breakdown(std::span<const Query> queries, const OperatingPoint& point, bool handoff) {
  std::map<std::string, Counts> out;
  for (const Query& q : queries) {
    Figures f = FiguresOf(q);
    Outcome o = OutcomeWith(point, handoff, f);
    std::string partner = q.truth_cam;
    if (o == Outcome::kWrong || partner.empty()) partner = q.scores.empty() ? "" : q.scores[0].camera;
    bool by_handoff = o != Outcome::kNobody && handoff && NamedWith(point, handoff, f) == NamedBy::kHandoff;
    auto add = [&](const std::string& key) { Add(out[key], o, q.eligible, by_handoff); };
    add("all");
    if (!partner.empty()) add("pair:" + PairKey(q.camera, partner));
    add("view:" + q.view);
    add("camera:" + q.camera);
  }
  return out;
}

void ApplyBreakdown(const std::map<std::string, Counts>& breakdown, Status& status) {
  status.pairs.clear();
  status.views.clear();
  auto rest = [](const std::string& key, std::string_view prefix) {
    return key.starts_with(prefix) ? std::optional<std::string>(key.substr(prefix.size())) : std::nullopt;
  };
  for (const auto& [key, c] : breakdown) {
    PairStatus p{"", c.queries, c.eligible, c.correct, c.wrong, RecallOf(c.correct, c.eligible)};
    if (auto pair = rest(key, "pair:"); pair && !pair->empty()) {
      p.key = *pair;
      status.pairs.push_back(p);
    } else if (auto view = rest(key, "view:"); view && !view->empty()) {
      p.key = *view;
      status.views.push_back(p);
    } else if (auto camera = rest(key, "camera:"); camera && !camera->empty()) {
      auto at = std::lower_bound(status.cameras.begin(), status.cameras.end(), *camera,
                                 [](const CameraStatus& s, const std::string& id) { return s.camera < id; });
      if (at == status.cameras.end() || at->camera != *camera) at = status.cameras.insert(at, CameraStatus{*camera});
      at->queries = c.queries;
      at->recall = p.recall;
      at->wrong = c.wrong;
    }
  }
}

double BinomCDF(int64_t k, int64_t n, double p) {
  if (k < 0) return 0;
  if (k >= n || p <= 0) return 1;
  if (p >= 1) return 0;
  // lgamma_r, not lgamma: lgamma writes the global signgam, and several
  // tasks may validate at once.
  auto ln_gamma = [](double x) {
    int sign;
    return ::lgamma_r(x, &sign);
  };
  double ln_p = Log(p), ln_q = std::log1p(-p), ln_n = ln_gamma(double(n + 1));
  double sum = 0;
  for (int64_t i = 0; i <= k; ++i)
    sum += Exp(ln_n - ln_gamma(double(i + 1)) - ln_gamma(double(n - i + 1)) + double(i) * ln_p + double(n - i) * ln_q);
  return sum;
}

double BinomUpper(int64_t wrong, int64_t trials, double alpha) {
  if (wrong >= trials) return 1;
  double lo = double(wrong) / double(trials), hi = 1;
  for (int i = 0; i < kBisections; ++i) {
    double mid = (lo + hi) / 2;
    if (BinomCDF(wrong, trials, mid) > alpha) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

}  // namespace tavrel::xcam
