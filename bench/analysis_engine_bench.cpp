// The event engine's Observe on a real WAL store: 16 cameras with 10 person
// tracks each, track_updated at 1 Hz, tracks identified after 3 s and
// replaced every 30 s, no pictures. Prints observations per second and the
// p50/p99 of each kind, and beside every write path the same row writes
// through bare store::PutEvent on a second store, interleaved in the same
// run. Two more engines take the same observations in turn with looks
// flowing (each update brings its track one look, as the pipeline samples a
// walking person): one whose look sink answers nothing (the engine's own
// share) and one that hands them to the look service (no models trained
// yet, so it keeps the tracks and names nobody).
//
//   build/bench/bench_analysis_engine [simulated seconds, default 120]
//
// Goals: track_updated without a due write <= 20 us p99; write paths
// <= 1.5x the bare PutEvent; looks add <= 10 % to the p99.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "analysis/engine.h"
#include "base/clock.h"
#include "base/ids.h"
#include "base/json.h"
#include "store/events.h"
#include "store/store.h"
#include "vision/xcam/describe.h"
#include "worker/look/look_service.h"

using namespace tavrel;
namespace vp = vision::pipeline;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCameras = 16;
constexpr int kTracksPerCamera = 10;
constexpr int kTrackLifeS = 30;
constexpr int kIdentifyAtS = 3;
constexpr int kUpdateEveryS = 5;  // the engine's default
constexpr int64_t kT0 = 1'700'000'000'000;

class CountingPublisher : public analysis::Publisher {
 public:
  void PublishEvent(const json::Json& event) override { published += event.is_object(); }
  int64_t published = 0;
};

struct Samples {
  std::vector<double> us;
  void Add(Clock::duration d) { us.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  double At(double q) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  }
};

// What happens to one track slot at second s of the run.
enum class Step { kStart, kUpdate, kDueUpdate, kIdentify, kEnd };

// The schedule both runs follow: a track lives kTrackLifeS seconds, its
// slot's next one starts the same second; every slot starts at its own
// offset so writes spread over time.
template <class F>
void Schedule(int seconds, F&& f) {
  std::vector<int> started(kCameras * kTracksPerCamera, -1);
  std::vector<int> last_write(started.size(), 0);
  std::vector<uint64_t> track(started.size(), 0);
  uint64_t next_track = 1;
  for (int s = 0; s < seconds; ++s) {
    for (size_t slot = 0; slot < started.size(); ++slot) {
      const int cam = static_cast<int>(slot) / kTracksPerCamera;
      if (started[slot] < 0 && s >= static_cast<int>(slot % kTrackLifeS)) {
        started[slot] = last_write[slot] = s;
        track[slot] = next_track++;
        f(Step::kStart, cam, track[slot], s);
        continue;
      }
      if (started[slot] < 0) continue;
      const int age = s - started[slot];
      if (age == kTrackLifeS) {
        f(Step::kEnd, cam, track[slot], s);
        started[slot] = last_write[slot] = s;
        track[slot] = next_track++;
        f(Step::kStart, cam, track[slot], s);
      } else if (age == kIdentifyAtS) {
        last_write[slot] = s;
        f(Step::kIdentify, cam, track[slot], s);
      } else if (s - last_write[slot] >= kUpdateEveryS) {
        last_write[slot] = s;
        f(Step::kDueUpdate, cam, track[slot], s);
      } else {
        f(Step::kUpdate, cam, track[slot], s);
      }
    }
  }
}

const char* Name(Step k) {
  switch (k) {
    case Step::kStart: return "track_started";
    case Step::kUpdate: return "track_updated (no write)";
    case Step::kDueUpdate: return "track_updated (due write)";
    case Step::kIdentify: return "person_identified";
    case Step::kEnd: return "track_ended";
  }
  return "";
}

vp::Observation Obs(Step k, int cam, uint64_t track, int s) {
  vp::Observation o;
  o.camera = "cam" + std::to_string(cam);
  o.track_id = track;
  o.time_ns = (kT0 + s * int64_t{1000}) * 1'000'000;
  o.box = vp::Box{0.4f, 0.2f, 0.6f, 0.9f};
  o.score = 0.8f;
  switch (k) {
    case Step::kStart:
      o.kind = "track_started";
      o.cls = "person";
      o.label = "person";
      break;
    case Step::kUpdate:
    case Step::kDueUpdate:
      o.kind = "track_updated";
      o.path = {{.ts_ms = kT0 + s * int64_t{1000}, .x = 0.5f, .y = 0.9f, .box = *o.box}};
      break;
    case Step::kIdentify:
      o.kind = "person_identified";
      o.identity = vp::Identity{.kind = "person_known",
                                .person_id = "per_" + std::to_string(track % 7),
                                .groups = {"grp_family"},
                                .confidence = 0.87f,
                                .by = "face",
                                .face = 0.9f,
                                .faces = 3};
      break;
    case Step::kEnd:
      o.kind = "track_ended";
      o.duration_s = kTrackLifeS;
      break;
  }
  return o;
}

// The look the pipeline samples of a walking person: a re-id vector and
// clothing colours of unit length, body proportions, a facing.
xcam::Sample Look(uint64_t track, int s) {
  xcam::Sample l;
  l.at_ns = (kT0 + s * int64_t{1000}) * 1'000'000;
  std::vector<float>& deep = l.deep.Edit();
  std::vector<float>& colour = l.colour.Edit();
  deep.resize(768);
  colour.resize(144);
  for (size_t i = 0; i < deep.size(); ++i) deep[i] = float((track * 31 + i * 7 + s) % 97) / 97.0f - 0.5f;
  for (size_t i = 0; i < colour.size(); ++i) colour[i] = float((track + i * 13) % 29) / 29.0f;
  xcam::Normalize(deep);
  xcam::Normalize(colour);
  l.shape = {0.3f, 0.5f, 0.2f, 0.4f, 0.6f, -1.0f};
  l.facing = s % 3 == 0 ? "front" : s % 3 == 1 ? "side" : "back";
  l.box_h = 240;
  return l;
}

class SilentSink : public analysis::LookSink {
 public:
  xcam::Decision Track(const xcam::Track&, bool) override { return {}; }
};

std::filesystem::path TempDir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("tavrel-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  const auto engine_dir = TempDir("engine");
  const auto bare_dir = TempDir("bare");
  const auto silent_dir = TempDir("silent");
  const auto service_dir = TempDir("service");
  setenv("XDG_STATE_HOME", (service_dir / "state").c_str(), 1);
  std::map<Step, Samples> engine_us, bare_us, silent_us, service_us;
  int64_t observations = 0;
  Clock::duration engine_total{};
  {
    auto engine_store = store::Store::Open(engine_dir);
    auto bare_store = store::Store::Open(bare_dir);
    auto silent_store = store::Store::Open(silent_dir);
    auto service_store = store::Store::Open(service_dir / "data");
    CountingPublisher publisher;
    auto config = [&](store::Store& st, const std::filesystem::path& dir) {
      analysis::EngineConfig cfg;
      cfg.store = &st;
      cfg.data_dir = dir;
      cfg.publisher = &publisher;
      cfg.on_track = [](const analysis::TrackPath&) {};
      return cfg;
    };
    auto engine = analysis::Engine::NewEngine(config(*engine_store, engine_dir));
    auto silent = analysis::Engine::NewEngine(config(*silent_store, silent_dir));
    silent->SetLook(std::make_shared<SilentSink>());
    base::FakeClock clock(kT0);
    worker::LookOptions lo;
    lo.store = service_store.get();
    lo.clock = &clock;
    lo.key = service_store->GalleryKey();
    lo.dir = service_dir / "look";
    auto look = std::make_shared<worker::LookService>(std::move(lo));
    look->Enable();
    auto service = analysis::Engine::NewEngine(config(*service_store, service_dir / "data"));
    service->SetLook(look);
    // The rows the engine writes, written straight right after each
    // observation, so both see the same load of a shared machine: an insert
    // at the start, updates at the identity, the due updates and the end.
    std::map<std::pair<int, uint64_t>, store::Event> rows;
    Schedule(seconds, [&](Step k, int cam, uint64_t track, int s) {
      vp::Observation o = Obs(k, cam, track, s);
      vp::Observation looked = o;
      if (k == Step::kUpdate || k == Step::kDueUpdate) looked.looks = {Look(track, s)};
      vp::Observation looked_too = looked;
      auto t = Clock::now();
      engine->Observe(std::move(o));
      const auto d = Clock::now() - t;
      engine_us[k].Add(d);
      engine_total += d;
      ++observations;
      t = Clock::now();
      silent->Observe(std::move(looked));
      silent_us[k].Add(Clock::now() - t);
      t = Clock::now();
      service->Observe(std::move(looked_too));
      service_us[k].Add(Clock::now() - t);
      if (k == Step::kUpdate) return;
      store::Event& e = rows[{cam, track}];
      const int64_t now = kT0 + s * int64_t{1000};
      if (k == Step::kStart) {
        e = {.id = base::NewId("evt_"),
             .kind = "person_any",
             .did = "cam" + std::to_string(cam),
             .start_ms = now,
             .end_ms = now,
             .open = true,
             .track_id = track,
             .label = "person",
             .confidence = 0.8f};
      } else if (k == Step::kIdentify) {
        e.kind = "person_known";
        e.person_id = "per_" + std::to_string(track % 7);
        e.group_ids = {"grp_family"};
        e.confidence = 0.87f;
        e.identity = R"({"by":"face","confidence":0.87,"face":0.9,"faces":3})";
      } else if (k == Step::kEnd) {
        e.open = false;
      }
      e.end_ms = std::max(e.end_ms, now);
      e.updated_ms = now;
      t = Clock::now();
      store::PutEvent(*bare_store, e);
      bare_us[k].Add(Clock::now() - t);
      if (k == Step::kEnd) rows.erase({cam, track});
    });
    engine->Close();
    silent->Close();
    service->Close();
    look->Close();
  }
  for (const auto& dir : {engine_dir, bare_dir, silent_dir, service_dir}) std::filesystem::remove_all(dir);

  std::printf("%d cameras x %d tracks, %d s simulated: %lld observations, %.0f observations/s\n", kCameras,
              kTracksPerCamera, seconds, static_cast<long long>(observations),
              observations / std::chrono::duration<double>(engine_total).count());
  std::printf("%-28s %8s %10s %10s %12s %12s %8s\n", "kind", "count", "p50 us", "p99 us", "bare p50 us", "bare p99 us",
              "p50 x");
  for (Step k : {Step::kUpdate, Step::kDueUpdate, Step::kStart, Step::kIdentify, Step::kEnd}) {
    Samples& e = engine_us[k];
    const size_t n = e.us.size();
    const double p50 = e.At(0.5), p99 = e.At(0.99);
    if (k == Step::kUpdate) {
      std::printf("%-28s %8zu %10.1f %10.1f %12s %12s %8s  (goal p99 <= 20 us)\n", Name(k), n, p50, p99, "-", "-", "-");
      continue;
    }
    Samples& b = bare_us[k];
    const double b50 = b.At(0.5), b99 = b.At(0.99);
    std::printf("%-28s %8zu %10.1f %10.1f %12.1f %12.1f %8.2f  (goal <= 1.5)\n", Name(k), n, p50, p99, b50, b99,
                b50 > 0 ? p50 / b50 : 0);
  }
  std::printf("\nlooks flowing (one a second per track), p99 us and its ratio to the engine without looks (goal <= 1.10)\n");
  std::printf("%-28s %10s %10s %8s %12s %8s\n", "kind", "no looks", "silent", "x", "look service", "x");
  for (Step k : {Step::kUpdate, Step::kDueUpdate, Step::kStart, Step::kIdentify, Step::kEnd}) {
    const double none = engine_us[k].At(0.99), quiet = silent_us[k].At(0.99), full = service_us[k].At(0.99);
    std::printf("%-28s %10.1f %10.1f %8.2f %12.1f %8.2f\n", Name(k), none, quiet, none > 0 ? quiet / none : 0, full,
                none > 0 ? full / none : 0);
  }
  // The median shows what the look service costs on every call, where
  // the p99 mostly shows the machine.
  const double none = engine_us[Step::kUpdate].At(0.5), quiet = silent_us[Step::kUpdate].At(0.5),
               full = service_us[Step::kUpdate].At(0.5);
  std::printf("%-28s %10.1f %10.1f %8.2f %12.1f %8.2f\n", "the same, p50", none, quiet, none > 0 ? quiet / none : 0,
              full, none > 0 ? full / none : 0);
  return 0;
}
