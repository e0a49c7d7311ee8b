// The incidents export of 100,000 stored incidents (goal: under 2 s and at
// most 5 times the sqlite3 CLI writing the same rows with `.mode csv`; peak
// resident growth at most twice the file), beside that CLI in the same run;
// and a deep page of 200 incidents (goal: 5 ms) beside the bare store read
// of the same 201 rows; with the parts of one item (decoding its stored
// record, beside nlohmann's bare parse of it, and making its reply).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/json.h"
#include "discard_writer.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "peak_memory.h"
#include "store/db.h"
#include "store/store.h"
#include "store/zones.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/zones/incident_query.h"
#include "worker/zones/incident_routes.h"
#include "zones/incident.h"

namespace tavrel::worker {
namespace {

constexpr int kIncidents = 100'000;
// One incident a minute, the newest a minute ago.
constexpr int64_t kStepMs = 60'000;

using bench::Discard;

zones::Incident Record(int n, int64_t start_ms) {
  char id[32];
  std::snprintf(id, sizeof id, "inc_%016x", n);
  zones::Incident inc;
  inc.id = id;
  inc.zone_id = "rzn_00000000000000a1";
  inc.zone = n % 7 == 0 ? "=Shed" : "Shed, north side";
  inc.kind = std::string(zones::kIntrusion);
  inc.state = std::string(zones::kEnded);
  inc.start_ms = start_ms;
  inc.end_ms = start_ms + 45'000;
  inc.people = 1 + n % 3;
  inc.cameras = {"rtsp:shed", "rtsp:yard"};
  inc.tracks = {{.row_id = "evt_0000000000000011",
                 .event_id = "evt_0000000000000011",
                 .did = "rtsp:shed",
                 .person_id = "per_00000000000000aa",
                 .entered_ms = start_ms,
                 .last_in_ms = start_ms + 40'000}};
  inc.alerts = {{.at_ms = start_ms + 500,
                 .accounts = {"acct-1", "acct-2"},
                 .results = {{.kind = "notify", .ok = true, .duration_ms = 120}}}};
  if (n % 2 == 0) {
    inc.ack = zones::Ack{
        .at_ms = start_ms + 30'000, .by = {{"role", "owner"}, {"name", "Ann"}}, .note = "checked", .after_ms = 30'000};
  }
  inc.rule_id = "wr_0000000000000001";
  inc.rule = "Night";
  return inc;
}

struct Records {
  testkit::TempDir dir;
  std::unique_ptr<store::Store> store;
  int64_t now_ms = base::SystemClock().NowMs();
  std::unique_ptr<IncidentRoutes> routes;
  std::string deep_cursor;

  Records() {
    setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
    store = store::Store::Open(dir.path() / "data");
    store->Tx([&](store::Db& db) {
      for (int n = 0; n < kIncidents; ++n) {
        const zones::Incident inc = Record(n, now_ms - (kIncidents - n) * kStepMs);
        db.Run(
            "INSERT INTO incidents (id, subject_kind, did, kind, state, opened_ms, closed_ms, data) VALUES "
            "(?1, 'zone', ?2, ?3, ?4, ?5, ?6, ?7)",
            inc.id, inc.cameras[0], inc.kind, inc.state, inc.start_ms, inc.end_ms, zones::IncidentText(inc));
      }
    });
    routes = std::make_unique<IncidentRoutes>(
        IncidentRoutesOptions{.store = store.get(), .clock = &base::SystemClock(), .zone = base::Zone::Local()});
    // Half way down the newest-first list.
    const zones::Incident mid = Record(kIncidents / 2, now_ms - (kIncidents / 2) * kStepMs);
    deep_cursor = IncidentCursor(mid.id, mid.start_ms);
  }
  std::string Range() const {
    // The whole 100,000 minutes fit the 366 days an export may span.
    return "from_ms=" + std::to_string(now_ms - (kIncidents + 1) * kStepMs) + "&to_ms=" + std::to_string(now_ms);
  }
};

// Made once for every benchmark and removed at exit with its folder.
Records& TheRecords() {
  static Records r;
  return r;
}

void BM_IncidentExport100k(benchmark::State& state) {
  Records& rec = TheRecords();
  uint64_t bytes = 0;
  double peak_mb = 0;
  for (auto _ : state) {
    bench::ResetPeak();
    const double before = bench::ResidentMb("VmRSS:");
    httpserver::Request r;
    r.method = "GET";
    r.path = "/v1/incidents/export.csv";
    r.query = rec.Range();
    Discard w;
    rec.routes->HandleIncidentExport(w, r);
    if (w.status_ != 200) state.SkipWithError("export failed");
    bytes = w.bytes;
    peak_mb = std::max(peak_mb, bench::ResidentMb("VmHWM:") - before);
  }
  const double file_mb = static_cast<double>(bytes) / (1024 * 1024);
  state.counters["file_MB"] = file_mb;
  state.counters["peak_growth_MB"] = peak_mb;
  state.counters["peak_over_file"] = peak_mb / file_mb;
}
BENCHMARK(BM_IncidentExport100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peer: sqlite3 writing the same rows, oldest first, as CSV to a file.
void BM_Sqlite3CliCsv100k(benchmark::State& state) {
  Records& rec = TheRecords();
  const std::string out = (rec.dir.path() / "cli.csv").string();
  const std::string sql = ".mode csv\n.headers on\n.output " + out +
                          "\nSELECT id, zone_id, kind, state, opened_ms, closed_ms, data FROM incidents "
                          "WHERE subject_kind = 'zone' ORDER BY opened_ms, id;\n";
  for (auto _ : state) {
    auto r = testkit::Run({"sqlite3", (rec.dir.path() / "data" / "tavrel.db").string()}, sql);
    if (r.exit_code != 0) state.SkipWithError("sqlite3 failed");
  }
  FILE* f = std::fopen(out.c_str(), "rb");
  if (f != nullptr) {
    std::fseek(f, 0, SEEK_END);
    state.counters["file_MB"] = static_cast<double>(std::ftell(f)) / (1024 * 1024);
    std::fclose(f);
  }
}
BENCHMARK(BM_Sqlite3CliCsv100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IncidentDeepPage200(benchmark::State& state) {
  Records& rec = TheRecords();
  size_t bytes = 0;
  for (auto _ : state) {
    httpserver::Request r;
    r.method = "GET";
    r.path = "/v1/incidents";
    r.query = "limit=200&cursor=" + rec.deep_cursor;
    Discard w;
    rec.routes->HandleIncidents(w, r);
    if (w.status_ != 200) state.SkipWithError("listing failed");
    bytes = w.bytes;
  }
  state.counters["body_KB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_IncidentDeepPage200)->Unit(benchmark::kMillisecond);

// The bare store read of the same 201 rows.
void BM_StoreDeepPage201(benchmark::State& state) {
  Records& rec = TheRecords();
  const auto at = ParseIncidentCursor(rec.deep_cursor);
  store::IncidentFilter f{.to_ms = kIncidentsUntil, .cursor_ms = at->first, .cursor_id = at->second, .limit = 201};
  for (auto _ : state) benchmark::DoNotOptimize(store::Incidents(*rec.store, f));
}
BENCHMARK(BM_StoreDeepPage201)->Unit(benchmark::kMillisecond);

// The parts of one listed item: decoding its record and making its reply.
void BM_DecodeOneIncident(benchmark::State& state) {
  const std::string text = zones::IncidentText(Record(2, 1'700'000'000'000));
  for (auto _ : state) benchmark::DoNotOptimize(zones::DecodeIncident(text));
  state.counters["record_B"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeOneIncident);

void BM_ParseOneRecord(benchmark::State& state) {
  const std::string text = zones::IncidentText(Record(2, 1'700'000'000'000));
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(text));
}
BENCHMARK(BM_ParseOneRecord);

void BM_OneIncidentReply(benchmark::State& state) {
  const zones::Incident inc = Record(2, 1'700'000'000'000);
  for (auto _ : state) benchmark::DoNotOptimize(json::Dump(zones::IncidentJSON(inc, std::nullopt)));
}
BENCHMARK(BM_OneIncidentReply);

// nlohmann's parser without the depth callback json::Parse installs.
void BM_ParseOneRecordBare(benchmark::State& state) {
  const std::string text = zones::IncidentText(Record(2, 1'700'000'000'000));
  for (auto _ : state) benchmark::DoNotOptimize(json::Json::parse(text));
}
BENCHMARK(BM_ParseOneRecordBare);

}  // namespace
}  // namespace tavrel::worker
