// GET /v1/cameras/{did}/tracking of a camera with 8 shape zones (each an
// include rect and ellipse and an exclude ellipse), through the route table
// as the owner calls it, beside the reads it makes: the stored text through
// the store, and the bare SQLite statement. Same database file, WAL on disk.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "store/cameras.h"
#include "store/locks.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/hub/principal.h"
#include "worker/hub/routes.h"
#include "worker/locks/lock_service.h"
#include "worker/recognition/animals.h"
#include "worker/tracking/tracking_service.h"
#include "worker/tracking/tracking_settings.h"

namespace {

using namespace tavrel;

constexpr char kDid[] = "rtsp:door";
constexpr int kZones = 8;

std::string Body() {
  std::string zones;
  for (int i = 0; i < kZones; ++i) {
    const std::string x = std::to_string(0.05 + 0.1 * i);
    zones += (i ? "," : "") + std::string(R"({"id":"z)") + std::to_string(i) + R"(","name":"Zone","color":"#0A84FF",)" +
             R"("include":[{"type":"rect","x":)" + x + R"(,"y":0.2,"w":0.08,"h":0.3,"rotation":10},)" +
             R"({"type":"ellipse","cx":)" + x + R"(,"cy":0.7,"rx":0.04,"ry":0.1}],)" +
             R"("exclude":[{"type":"ellipse","cx":)" + x + R"(,"cy":0.3,"rx":0.015,"ry":0.03}],"aspect":1.5})";
  }
  return R"({"enabled":true,"detect":{"person":true,"vehicle":true,"animals":["cat"]},"sensitivity":0.5,)"
         R"("zones":[)" +
         zones + "]}";
}

struct Setup {
  testkit::TempDir dir;
  base::FakeClock clock{1'780'000'000'000};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<worker::LockService> locks;
  std::unique_ptr<worker::TrackingService> tracking;
  std::unique_ptr<httpserver::Mux> mux;

  Setup() {
    store = store::Store::Open(dir / "data");
    store::SyncCameras(*store, {store::Camera{.did = kDid, .name = "Door", .provider = "rtsp", .enabled = true}}, 1);
    auto text = worker::UpdatedTracking(worker::DecodeTrackingBody(json::Parse(Body())), "");
    store::SetTracking(*store, kDid, std::get<std::string>(text));
    locks = std::make_unique<worker::LockService>(
        worker::LockServiceOptions{.store = store.get(), .clock = &clock, .data_dir = dir / "data"});
    tracking = std::make_unique<worker::TrackingService>(
        worker::TrackingServiceOptions{.store = store.get(),
                                       .analysis = {},
                                       .camera = [this](httpserver::ResponseWriter& w, const httpserver::Request& r) {
                                         return locks->LockCamera(w, r);
                                       }});
    worker::RouteBindings b;
    tracking->BindRoutes(b);
    mux = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api",
                               .viewer_check =
                                   [](httpserver::ResponseWriter&, httpserver::Request& r) {
                                     r.SetValue(worker::Caller{worker::Role::kOwner});
                                     return true;
                                   },
                               .clock = &clock},
        worker::ApiRoutes(b));
  }
};

void BM_TrackingGet8ShapeZones(benchmark::State& state) {
  Setup s;
  size_t bytes = 0;
  for (auto _ : state) {
    httpserver::Request r;
    r.method = "GET";
    r.target = r.path = "/v1/cameras/rtsp:door/tracking";
    s.mux->Prepare(r);
    httpserver::ResponseRecorder w;
    s.mux->Serve(w, r);
    if (w.status() != 200) state.SkipWithError("not 200");
    bytes = w.body().size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TrackingGet8ShapeZones)->Unit(benchmark::kMicrosecond);

// Its parts: the view of the stored text (outlines and shape lists), and
// the automations' animal classes, which read every rule and zone.
void BM_TrackingViewOnly(benchmark::State& state) {
  Setup s;
  const std::string text = store::GetTracking(*s.store, kDid);
  for (auto _ : state) benchmark::DoNotOptimize(worker::TrackingView(text, {}));
}
BENCHMARK(BM_TrackingViewOnly)->Unit(benchmark::kMicrosecond);

void BM_AutomationAnimalsOnly(benchmark::State& state) {
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(worker::AutomationAnimalsOf(*s.store, kDid));
}
BENCHMARK(BM_AutomationAnimalsOnly)->Unit(benchmark::kMicrosecond);

// The stored text through the store, as the handler reads it.
void BM_StoreGetTracking(benchmark::State& state) {
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(store::GetTracking(*s.store, kDid));
}
BENCHMARK(BM_StoreGetTracking)->Unit(benchmark::kMicrosecond);

void BM_BareSelectTracking(benchmark::State& state) {
  Setup s;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  sqlite3_open_v2((s.dir / "data" / "tavrel.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_prepare_v2(db, "SELECT tracking FROM cameras WHERE did = ?", -1, &st, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, kDid, -1, SQLITE_STATIC);
    std::string text;
    if (sqlite3_step(st) == SQLITE_ROW) text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_reset(st);
    benchmark::DoNotOptimize(text);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_BareSelectTracking)->Unit(benchmark::kMicrosecond);

}  // namespace
