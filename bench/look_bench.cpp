// The look service's Track on the engine's path, looks flowing (each call
// brings the track one more, up to the engine's 32), with 500 tracks in the
// resolver (today's and the named tracks of earlier days of a simulated
// household) and the household's own models installed from the look
// store, beside the bare resolver's Update and Decide of the same track in
// the same run (goal: p99 <= 200 us). Two paths: the day model names the
// person (usual), and it names nobody so the body model runs too (slowest).
// Every fourth call is a track's last, so the store queue's try-push is in
// the figures (the queue fills and then drops: no loop drains it here).
// A plain program: build/bench/bench_look.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "store/store.h"
#include "vision/xcam/household_testing.h"
#include "vision/xcam/look_store.h"
#include "vision/xcam/resolver.h"
#include "vision/xcam/train.h"
#include "worker/look/look_service.h"

namespace {

namespace xcam = tavrel::xcam;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int64_t kDayNs = 86400LL * 1'000'000'000;
constexpr size_t kHeld = 500;
constexpr int kRounds = 200;

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Fixture {
  std::vector<xcam::Track> held;  // oldest first
  std::vector<xcam::Track> queries;
  std::shared_ptr<xcam::Model> day, naming, body;
  std::shared_ptr<xcam::Graph> graph;
  int64_t now_ms = 0;
};

Fixture Make() {
  xcam::HouseholdOptions ho;
  ho.people = 10;
  ho.visits = 12;
  ho.named = 0.7;
  xcam::Household h = xcam::SimulateHousehold(ho);
  std::sort(h.tracks.begin(), h.tracks.end(),
            [](const xcam::Track& a, const xcam::Track& b) { return a.start_ns < b.start_ns; });
  const int64_t last_day = h.tracks.back().start_ns / kDayNs;
  std::vector<xcam::Track> today, earlier;
  for (const xcam::Track& t : h.tracks) {
    if (t.start_ns / kDayNs == last_day) {
      today.push_back(t);
    } else if (!t.person.empty()) {
      earlier.push_back(t);
    }
  }
  Fixture f;
  const size_t from = earlier.size() - std::min(earlier.size(), kHeld - std::min(kHeld, today.size()));
  f.held.assign(earlier.begin() + static_cast<std::ptrdiff_t>(from), earlier.end());
  f.held.insert(f.held.end(), today.begin(), today.end());
  for (auto it = today.rbegin(); it != today.rend() && f.queries.size() < 20; ++it)
    if (it->person.empty() && !it->stranger) f.queries.push_back(*it);
  xcam::TrainOptions o;
  o.loc = tavrel::base::Zone();
  f.day = std::make_shared<xcam::Model>(xcam::Train(h.tracks, o));
  f.day->op.ready = true;
  f.day->op.appearance = f.day->op.handoff = 2;  // names nobody
  f.naming = std::make_shared<xcam::Model>(*f.day);
  f.naming->op.appearance = f.naming->op.handoff = 0.5;
  o.kind = "body";
  f.body = std::make_shared<xcam::Model>(xcam::Train(h.tracks, o));
  f.body->op.ready = true;
  f.body->op.appearance = f.body->op.handoff = 0.9;
  f.graph = std::make_shared<xcam::Graph>(xcam::LearnGraph(h.tracks));
  f.now_ms = (last_day * kDayNs + kDayNs / 2) / 1'000'000;
  return f;
}

// Looks the engine keeps of one track.
constexpr size_t kLooks = 32;

// The query as the engine hands it on at its n-th call: looks flow, one
// more each call (a copy of one of its own, taken later), until the
// engine's 32; then a new passage starts from the first look.
xcam::Track Grown(const xcam::Track& q, int n) {
  xcam::Track t = q;
  if (q.samples.empty()) return t;
  t.samples.resize(1);
  const size_t looks = 1 + static_cast<size_t>(n) % kLooks;
  for (size_t i = 1; i < looks; ++i) {
    xcam::Sample s = q.samples[i % q.samples.size()];
    s.at_ns = q.samples[0].at_ns + static_cast<int64_t>(i) * 1'000'000'000;
    t.samples.push_back(std::move(s));
  }
  return t;
}

// Per-call seconds of fn over the queries, after one warming call each;
// each call brings the query one more look. Beside all calls, by kind: a
// running track's growth, its last call, and the call after a last (the
// same id grows again, which the engine never does: its ids are events').
struct Times {
  std::vector<double> all, growing, last, after_last;
};
template <typename Fn>
Times Time(const Fixture& f, Fn fn) {
  for (const xcam::Track& q : f.queries) fn(Grown(q, 0), false);
  Times out;
  for (int round = 0; round < kRounds; ++round) {
    for (const xcam::Track& q : f.queries) {
      xcam::Track t = Grown(q, round + 1);
      const bool last = round % 4 == 3;
      t.open = !last;  // as the engine hands it on
      const auto t0 = Clock::now();
      fn(t, last);
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      out.all.push_back(took);
      (last ? out.last : round % 4 == 0 && round > 0 ? out.after_last : out.growing).push_back(took);
    }
  }
  return out;
}

void Report(const char* what, const Times& service, const Times& bare) {
  std::printf(
      "%-34s Track p50 %7.1f us  p99 %7.1f us (goal <= 200 us)   bare Update+Decide p50 %7.1f us  p99 %7.1f us\n", what,
      Quantile(service.all, 0.5) * 1e6, Quantile(service.all, 0.99) * 1e6, Quantile(bare.all, 0.5) * 1e6,
      Quantile(bare.all, 0.99) * 1e6);
  std::printf("%-34s Track p99 growing %7.1f us  last %7.1f us  after a last %7.1f us\n", "",
              Quantile(service.growing, 0.99) * 1e6, Quantile(service.last, 0.99) * 1e6,
              Quantile(service.after_last, 0.99) * 1e6);
}

void Run(const Fixture& f, const std::shared_ptr<const xcam::Model>& day, const char* what) {
  char tmpl[] = "/tmp/tavrel-look-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  {
    auto store = tavrel::store::Store::Open(root / "data");
    const tavrel::base::Bytes key = store->GalleryKey();
    {
      auto st = xcam::TrackStore::Open(root / "look", key);
      st->SaveModels(key, {.day = day, .body = f.body, .graph = f.graph, .stats = nullptr});
      st->Close();
    }
    tavrel::base::FakeClock clock(f.now_ms);
    tavrel::worker::LookOptions o;
    o.store = store.get();
    o.clock = &clock;
    o.key = key;
    o.dir = root / "look";
    tavrel::worker::LookService look(std::move(o));
    look.Enable();
    for (const xcam::Track& t : f.held) look.Track(t, false);

    xcam::Resolver bare{tavrel::base::Zone()};
    bare.SetModels({day, f.body, f.graph});
    for (const xcam::Track& t : f.held) bare.Update(t);

    const Times service = Time(f, [&](const xcam::Track& q, bool last) { look.Track(q, last); });
    const Times plain = Time(f, [&](const xcam::Track& q, bool) {
      bare.Update(q);
      (void)bare.Decide(q.id);
    });
    std::printf("(%zu tracks in the resolver)\n", look.resolver().Len());
    Report(what, service, plain);
    look.Close();
  }
  fs::remove_all(root);
}

}  // namespace

int main() {
  const Fixture f = Make();
  Run(f, f.naming, "day model names the person:");
  Run(f, f.day, "day names nobody, body runs too:");
  return 0;
}
