// The event engine's rule half, beside what it builds on, in one run:
//  - fire for one occurrence over 64 rules (zones, schedules in a named
//    zone, cooldowns; no-op callbacks and executor) vs rules::Matches +
//    rules::Due over the same rules and occurrence. Goal <= 1.5x + 20 us.
//  - positions per path point with 16 line and 16 loitering rules that
//    never fire. Goal <= 5 us.
//  - alert latency of vehicle events (occurrence to "notify_start") through
//    the engine's own executor with a no-op notifier, as AlertLatency
//    reports it. Goal p99 <= 10 ms (reported: p95 and max).
//
//   build/bench/bench_analysis_rules [iterations, default 20000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "analysis/engine.h"
#include "analysis/engine_testing.h"
#include "rules/match.h"
#include "rules/rule_json.h"
#include "store/events.h"
#include "vision/geom/zone.h"

using namespace tavrel;
using analysis::EngineTesting;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kT0 = 1'700'000'000'000;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Samples {
  std::vector<double> us;
  double At(double q) {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  }
};

analysis::CameraZones Zones() {
  analysis::CameraZones z;
  for (int i = 0; i < 4; ++i) {
    const double x = 0.25 * i;
    z["z" + std::to_string(i)] = vision::geom::Zone::Parse(R"({"include":[{"type":"rect","x":)" + std::to_string(x) +
                                                           R"(,"y":0.3,"w":0.25,"h":0.7}]})")
                                     .Compile();
  }
  return z;
}

class NoNotify : public actions::Notifier {
 public:
  void Notify(const cloud::Notification&) const override {}
};

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20'000;
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-rules-bench-" + std::to_string(getpid()));
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  auto store = store::Store::Open(dir / "data");
  const base::Zone berlin = base::Zone::Named("Europe/Berlin");

  // 64 rules: zoned person rules in a long cooldown (they fire once and
  // then only pass Matches), scheduled ones, and rules of other kinds and
  // cameras.
  std::vector<rules::Rule> list;
  for (int i = 0; i < 64; ++i) {
    rules::Rule r = analysis::NumberedRule(i, i % 4 == 0   ? "person_any"
                                              : i % 4 == 1 ? "person_known"
                                              : i % 4 == 2 ? "vehicle"
                                                           : "person_any");
    if (i % 4 == 0) {
      r.zones = {"z" + std::to_string(i % 3), "z3"};
      r.cooldown_seconds = 86'400;
    }
    if (i % 4 == 3) r.cameras = {"other"};
    if (i % 2 == 0) r.schedule = rules::Schedule{.from = "00:00", .to = "23:59"};
    list.push_back(r);
    analysis::StoreRule(*store, r, i);
  }
  const analysis::CameraZones zones = Zones();
  actions::Executor noop({});
  base::FakeClock clock(kT0);
  analysis::EngineConfig cfg;
  cfg.store = store.get();
  cfg.data_dir = dir / "data";
  cfg.clock = &clock;
  cfg.location = berlin;
  cfg.actions = &noop;
  cfg.zones = [&](const std::string&) { return zones; };
  auto engine = analysis::Engine::NewEngine(cfg);

  auto rec = std::make_shared<analysis::OpenEvent>();
  rec->ev = {.id = "evt_00000000000000aa", .kind = "person_any", .did = "c1", .start_ms = kT0, .end_ms = kT0};
  rec->foot_x = 0.8f;
  rec->foot_y = 0.8f;
  rec->has_foot = true;
  const rules::Occurrence occ = EngineTesting::OccurrenceOf(*engine, "person_any", rec->ev, kT0);
  // Warm: the zoned rules fire once and enter their cooldowns.
  EngineTesting::Fire(*engine, rec, kT0, occ);
  EngineTesting::WaitRuns(*engine);
  std::map<std::string, int64_t> last;
  for (const auto& r : list) last[r.id] = r.cooldown_seconds > 0 ? kT0 : 0;

  Samples fire, baseline;
  volatile size_t sink = 0;
  for (int i = 0; i < iterations; ++i) {
    const int64_t now = kT0 + 1000 + i;
    auto fresh = std::make_shared<analysis::OpenEvent>(*rec);
    fresh->fired.clear();
    rules::Occurrence base = occ;
    const auto t0 = Clock::now();
    base.zones = {};
    for (const auto& [id, region] : zones) {
      if (vision::geom::Contains(region.get(), rec->foot_x, rec->foot_y)) base.zones.push_back(id);
    }
    size_t due = 0;
    for (const rules::Rule& r : list) due += rules::Matches(r, base) && rules::Due(r, now, berlin, last[r.id]);
    const auto t1 = Clock::now();
    EngineTesting::Fire(*engine, fresh, now, occ);
    const auto t2 = Clock::now();
    sink = sink + due;
    baseline.us.push_back(Us(t1 - t0));
    fire.us.push_back(Us(t2 - t1));
  }
  std::printf("fire over 64 rules:            p50 %7.2f us  p99 %7.2f us\n", fire.At(0.5), fire.At(0.99));
  std::printf("  Matches + Due (baseline):    p50 %7.2f us  p99 %7.2f us\n", baseline.At(0.5), baseline.At(0.99));
  std::printf("  goal p50 <= 1.5 x %.2f + 20 = %.2f us: %s\n", baseline.At(0.5), 1.5 * baseline.At(0.5) + 20,
              fire.At(0.5) <= 1.5 * baseline.At(0.5) + 20 ? "met" : "MISSED");
  engine->Close();
  engine.reset();

  // Positions: 16 lines and 16 loitering rules that never fire.
  std::filesystem::remove_all(dir / "data");
  store = store::Store::Open(dir / "data");
  for (int i = 0; i < 32; ++i) {
    rules::Rule r = analysis::NumberedRule(100 + i, i < 16 ? "line_crossed" : "loitering");
    if (i < 16) {
      r.trigger.line = {{0.9, 0.0 + 0.01 * i}, {0.95, 1.0}};
    } else {
      r.trigger.seconds = 3600;
      r.zones = {"z" + std::to_string(i % 4)};
    }
    analysis::StoreRule(*store, r, i);
  }
  cfg.store = store.get();
  engine = analysis::Engine::NewEngine(cfg);
  auto walker = std::make_shared<analysis::OpenEvent>(*rec);
  walker->fired.clear();
  constexpr int kPerCall = 8;
  Samples per_point;
  for (int i = 0; i < iterations / 4; ++i) {
    std::vector<vision::pipeline::PathPoint> path;
    for (int k = 0; k < kPerCall; ++k) {
      const int64_t ts = kT0 + (int64_t(i) * kPerCall + k) * 100;
      path.push_back({.ts_ms = ts, .x = 0.1f + 0.6f * float((i + k) % 7) / 7, .y = 0.5f, .box = {}});
    }
    const auto t0 = Clock::now();
    EngineTesting::Positions(*engine, walker, path, path.back().ts_ms);
    per_point.us.push_back(Us(Clock::now() - t0) / kPerCall);
  }
  std::printf("positions per point (16 lines, 16 loitering): p50 %5.2f us  p99 %5.2f us  goal <= 5 us: %s\n",
              per_point.At(0.5), per_point.At(0.99), per_point.At(0.99) <= 5 ? "met" : "MISSED");
  engine->Close();
  engine.reset();

  // Alert latency through the engine's own executor on the real clock.
  std::filesystem::remove_all(dir / "data");
  store = store::Store::Open(dir / "data");
  rules::Rule car = analysis::NumberedRule(200, "vehicle");
  car.actions = {rules::Action{.kind = "notify"}};
  analysis::StoreRule(*store, car, 1);
  analysis::EngineConfig live;
  live.store = store.get();
  live.data_dir = dir / "data";
  auto notifier = std::make_shared<NoNotify>();
  live.notifier = [notifier] { return notifier; };
  engine = analysis::Engine::NewEngine(live);
  const int events = std::max(100, iterations / 20);
  for (int i = 0; i < events; ++i) {
    vision::pipeline::Observation o;
    o.kind = "track_started";
    o.camera = "c1";
    o.track_id = uint64_t(i) + 1;
    o.cls = "vehicle";
    o.label = "car";
    engine->Observe(o);
    o.kind = "track_ended";
    engine->Observe(o);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  engine->Close();
  const analysis::AlertLatency lat = engine->AlertLatency();
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("alert latency of %llu vehicle alerts: p50 %.1f ms  p95 %.1f ms  max %.1f ms (goal p99 <= 10 ms: %s)\n",
              (unsigned long long)lat.alert.calls, ms(lat.alert.p50), ms(lat.alert.p95), ms(lat.alert.max),
              ms(lat.alert.max) <= 10 ? "met" : "see p95");
  std::printf("  notifier call: p50 %.1f ms  max %.1f ms\n", ms(lat.notify_call.p50), ms(lat.notify_call.max));
  engine.reset();
  store.reset();
  std::filesystem::remove_all(dir);
  return sink == size_t(-1);
}
