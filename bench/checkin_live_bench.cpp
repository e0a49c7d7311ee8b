// Check-ins from live tracks and gestures, on the hot paths:
// - the pipeline's gesture question with 64 gesture points that all serve
//   the track, the foot point in the last one's zone only (goal <= 2 us and
//   no allocation, counted by operator new), beside the bare region tests
//   of the same foot point;
// - the crossings of one 10-point update of an unnamed track against 64
//   zone points (goal <= 50 us), beside the bare region tests of those 640
//   point-zone pairs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "store/locks.h"
#include "store/store.h"
#include "testkit/alloc_count.h"
#include "testkit/tempdir.h"
#include "worker/checkin/checkin_state.h"
#include "worker/checkin/crossings.h"
#include "worker/checkin/gestures.h"
#include "worker/checkin/presence.h"
#include "worker/review/track_feed.h"
#include "zones/track_zones.h"

namespace tavrel::worker {
namespace {

constexpr int kPoints = 64;
constexpr char kDid[] = "c1";

// Eight tracking zones side by side, 0.1 wide.
std::string Tracking() {
  std::string zones;
  for (int i = 0; i < 8; ++i) {
    const double x0 = 0.1 * i + 0.05, x1 = x0 + 0.1;
    if (i > 0) zones += ",";
    zones += R"({"id":"z)" + std::to_string(i) + R"(","polygon":[[)" + std::to_string(x0) + ",0.1],[" +
             std::to_string(x1) + ",0.1],[" + std::to_string(x1) + ",0.9],[" + std::to_string(x0) + ",0.9]]}";
  }
  return R"({"zones":[)" + zones + "]}";
}

std::string PointID(int i) {
  std::string n = std::to_string(i);
  return "cpt_" + std::string(16 - n.size(), '0') + n;
}

struct Kit {
  Kit() {
    store = store::Store::Open(dir.path());
    clock.Set(1'773'136'800'000);
    state = std::make_unique<CheckinState>(*store);
    presence = std::make_unique<Presence>(
        PresenceOptions{.store = store.get(), .clock = &clock, .zone = base::Zone::Named("UTC"), .state = state.get()});
    regions = zones::ZoneRegions(Tracking());
  }
  testkit::TempDir dir;
  std::unique_ptr<store::Store> store;
  base::FakeClock clock;
  std::unique_ptr<CheckinState> state;
  std::unique_ptr<Presence> presence;
  zones::Regions regions;
};

void BM_GestureQuery(benchmark::State& state) {
  Kit kit;
  std::vector<checkin::Point> points;
  for (int i = 0; i < kPoints; ++i) {
    // Zones z0 to z7 but z3, which holds the foot point; the last has z3.
    const int z = i == kPoints - 1 ? 3 : (i % 7 < 3 ? i % 7 : i % 7 + 1);
    points.push_back({.id = PointID(i),
                      .did = kDid,
                      .cameras = {kDid},
                      .method = "zone",
                      .gesture = "toggle",
                      .gesture_zones = {{kDid, "z" + std::to_string(z)}},
                      .groups = {"grp_00000000000000aa", "grp_family"}});
  }
  Gestures g(GesturesOptions{.presence = kit.presence.get(),
                             .load_points = [&] { return points; },
                             .tracking_zone = [&](const std::string&, const std::string& zone)
                                 -> std::optional<vision::geom::RegionPtr> { return kit.regions.at(zone); },
                             .degrade_level = [] { return 0; }});
  g.Refresh();
  const vision::pipeline::GestureQuery q{.track_id = 1,
                                         .identified = true,
                                         .person_id = "per_1",
                                         .groups = {"grp_family"},
                                         .foot_x = 0.4f,
                                         .foot_y = 0.5f};
  const std::string did = kDid;
  testkit::alloc_counting = true;
  testkit::thread_allocs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.Query(did, q));
    ++n;
  }
  testkit::alloc_counting = false;
  const size_t allocs = testkit::thread_allocs;
  if (!g.Query(did, q).want) state.SkipWithError("the served point did not answer");
  if (allocs != 0) state.SkipWithError("the question allocated");
  state.counters["allocs_per_query"] = double(allocs) / double(std::max<int64_t>(n, 1));
}
BENCHMARK(BM_GestureQuery);

void BM_GestureQueryBareRegions(benchmark::State& state) {
  Kit kit;
  std::vector<const vision::geom::Region*> regions;
  for (int i = 0; i < kPoints; ++i) {
    const int z = i == kPoints - 1 ? 3 : (i % 7 < 3 ? i % 7 : i % 7 + 1);
    regions.push_back(kit.regions.at("z" + std::to_string(z)).get());
  }
  for (auto _ : state) {
    int in = 0;
    for (const auto* r : regions) in += vision::geom::Contains(r, 0.4f, 0.5f) ? 1 : 0;
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_GestureQueryBareRegions);

void BM_Crossings(benchmark::State& state) {
  Kit kit;
  std::vector<checkin::Point> list;
  for (int i = 0; i < kPoints; ++i) {
    const std::string zone = "z" + std::to_string(i % 8);
    list.push_back({.id = PointID(i),
                    .did = kDid,
                    .cameras = {kDid},
                    .method = "zone",
                    .zone_id = zone,
                    .zones = {{kDid, zone}},
                    .direction = "both",
                    .groups = {"grp_family"}});
  }
  const PointList points = std::make_shared<const std::vector<checkin::Point>>(list);
  Crossings c(CrossingsOptions{.presence = kit.presence.get(),
                               .points = [&] { return points; },
                               .zones = [&](const std::string&) { return kit.regions; }});
  TrackState st;  // unnamed: crossings are confirmed and wait
  analysis::TrackPath r{.event_id = "evt_1", .did = kDid, .track_id = 1};
  int64_t ts = 0;
  float x = 0;
  for (auto _ : state) {
    r.points.clear();
    for (int i = 0; i < 10; ++i) {
      // A walk across the picture and back, every zone crossed.
      x += 0.013f;
      if (x > 0.95f) x = 0.0f;
      r.points.push_back({.ts_ms = ts += 100, .x = x, .y = 0.5f, .box = {}});
    }
    c.Update(st, r);
  }
  size_t pending = 0;
  for (const auto& [id, cr] : st.cross) pending += cr.pending.size();
  state.counters["pending"] = double(pending);
}
BENCHMARK(BM_Crossings);

void BM_CrossingsBareRegions(benchmark::State& state) {
  Kit kit;
  std::vector<const vision::geom::Region*> regions;
  for (int i = 0; i < kPoints; ++i) regions.push_back(kit.regions.at("z" + std::to_string(i % 8)).get());
  float x = 0;
  for (auto _ : state) {
    int in = 0;
    for (int i = 0; i < 10; ++i) {
      x += 0.013f;
      if (x > 0.95f) x = 0.0f;
      for (const auto* r : regions) in += vision::geom::Contains(r, x, 0.5f) ? 1 : 0;
    }
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_CrossingsBareRegions);

}  // namespace
}  // namespace tavrel::worker
