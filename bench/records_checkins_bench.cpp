// The check-ins export of 100,000 rows (GET /v1/checkins/export.csv through
// the check-ins API, names sealed as stored, in Europe/Berlin) beside the
// sqlite3 program writing the same rows of the same file with ".mode csv",
// in the same run. Counters: the file's size and the peak resident memory
// the export added while a client read it, both in MB.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/ids.h"
#include "base/process.h"
#include "checkin/labels.h"
#include "checkin/sealer.h"
#include "discard_writer.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "peak_memory.h"
#include "store/checkins.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/checkin/checkin_api.h"
#include "worker/checkin/checkin_state.h"
#include "worker/checkin/presence.h"

namespace tavrel {
namespace {

constexpr int64_t kRows = 100'000;
constexpr int64_t kStartMs = 1'773'136'800'000;  // 2026-03-10T10:00:00Z
constexpr int64_t kStepMs = 60'000;              // one a minute: about 70 days

// A store of 100,000 check-ins of 50 people at 8 points, and the API over it.
struct Records {
  testkit::TempDir dir;
  std::unique_ptr<store::Store> store = store::Store::Open(dir / "data");
  base::FakeClock clock;
  worker::CheckinState state{*store};
  worker::Presence presence{worker::PresenceOptions{.store = store.get(),
                                                    .clock = &clock,
                                                    .zone = base::Zone::Named("Europe/Berlin"),
                                                    .state = &state,
                                                    .hub = nullptr,
                                                    .person_name = {},
                                                    .zone_checkin = {},
                                                    .greet_checkin = {},
                                                    .fire_rules = {}}};
  std::vector<checkin::Point> points;
  std::unique_ptr<worker::CheckinApi> api;

  Records() {
    for (int i = 0; i < 8; ++i) {
      checkin::Point p;
      p.id = "cpt_000000000000000" + std::to_string(i);
      p.name = "Door " + std::to_string(i);
      points.push_back(p);
    }
    const checkin::Sealer sealer(store->GalleryKey());
    store->Tx([&](store::Db& db) {
      for (int64_t i = 0; i < kRows; ++i) {
        const std::string id = base::NewId("chk_");
        const std::string person = "per_00000000000000" + std::to_string(10 + i % 50);
        store::PutCheckinIn(db, {.id = id,
                                 .person_id = person,
                                 .person_key = person,
                                 .person_name = sealer.Seal(checkin::kLabelCheckinName, id, "Person " + person),
                                 .point_id = points[static_cast<size_t>(i % 8)].id,
                                 .kind = i % 2 == 0 ? "in" : "out",
                                 .at_ms = kStartMs + i * kStepMs,
                                 .confidence = 0.8 + static_cast<double>(i % 20) / 100,
                                 .masked = false,
                                 .event_id = "evt_0123456789abcdef",
                                 .source = "auto",
                                 .edited_by = "",
                                 .method = "door",
                                 .provisional = false,
                                 .did = "cam1"});
      }
    });
    clock.Set(kStartMs + kRows * kStepMs);
    api = std::make_unique<worker::CheckinApi>(worker::CheckinApiOptions{.presence = &presence,
                                                                         .zone_name = "Europe/Berlin",
                                                                         .points = [this] { return points; },
                                                                         .point = {},
                                                                         .gallery = {},
                                                                         .vision_why = {},
                                                                         .person_name = {},
                                                                         .max_export_rows = kRows});
  }
  // Made once for every benchmark and removed at exit with its folder.
  static Records& Get() {
    static Records r;
    return r;
  }
  std::string Range() const {
    return "from_ms=" + std::to_string(kStartMs) + "&to_ms=" + std::to_string(kStartMs + kRows * kStepMs);
  }
};

void BM_CheckinsExport100k(benchmark::State& state) {
  Records& r = Records::Get();
  double file_mb = 0, peak_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::ResetPeak();
    const double before = bench::ResidentMb("VmHWM:");
    httpserver::Request req;
    req.method = "GET";
    req.path = "/v1/checkins/export.csv";
    req.query = r.Range();
    state.ResumeTiming();
    // Reads the body as a socket would and keeps only the count, so the
    // peak is the export's own.
    bench::Discard w;
    r.api->HandleCheckinExport(w, req);
    state.PauseTiming();
    if (w.status_ != 200) state.SkipWithError("export failed");
    file_mb = static_cast<double>(w.bytes) / (1024 * 1024);
    peak_mb = bench::ResidentMb("VmHWM:") - before;
    state.ResumeTiming();
  }
  state.counters["file_MB"] = file_mb;
  state.counters["peak_MB"] = peak_mb;
}
BENCHMARK(BM_CheckinsExport100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The bare peer: the sqlite3 program reading the same rows in the same
// order into a CSV file.
void BM_Sqlite3CliCsv100k(benchmark::State& state) {
  Records& r = Records::Get();
  const std::string db = (r.dir / "data" / "tavrel.db").string();
  const std::string out = (r.dir / "cli.csv").string();
  const std::string sql =
      "SELECT id, person_id, person_name, point_id, kind, at_ms, confidence, source, edited_by, "
      "method FROM checkins WHERE at_ms >= " +
      std::to_string(kStartMs) + " AND provisional = 0 ORDER BY at_ms, id;";
  for (auto _ : state) {
    const auto run = base::RunProcess({"/usr/bin/sqlite3", "-readonly", db, "-cmd", ".headers on", "-cmd", ".mode csv",
                                       "-cmd", ".output " + out, sql},
                                      {});
    if (run.exit_code != 0) state.SkipWithError("sqlite3 failed");
  }
}
BENCHMARK(BM_Sqlite3CliCsv100k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tavrel
