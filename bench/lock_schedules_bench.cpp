// One pass of the lock schedule loop's pure part over 256 locks on 16
// cameras: every definition decoded, armed by its schedule, turned into
// the monitor's record and signed, and the signatures compared with the
// recorded ones (ChangedCameras, which the worker's lockSchedules calls
// after reading AllLocks). Beside it, the bare JSON reading of the same 256
// definitions. Goal: a pass within 20 ms.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/zone.h"
#include "locks/handoff.h"
#include "locks/locks_testing.h"

namespace {

using namespace tavrel;

// Four kinds of lock in turn: a box all day, a polygon zone in a window, a
// zone of shapes on a rule schedule, a box lock with actions in a window.
std::string Body(int i) {
  switch (i % 4) {
    case 0: return R"({"name":"Box","kind":"object","shape":{"box":{"x":0.1,"y":0.2,"w":0.3,"h":0.4}}})";
    case 1:
      return R"({"name":"Mat","kind":"zone","triggers":{"moved":false,"removed":false,"touched":false,)"
             R"("entered":true},"shape":{"polygon":[[0.1,0.1],[0.5,0.1],[0.6,0.4],[0.3,0.6],[0.1,0.5]]},)"
             R"("schedule":{"mode":"window","from":"22:00","to":"06:00","days":[1,2,3,4,5]}})";
    case 2:
      return R"({"name":"Drive","kind":"zone","triggers":{"moved":false,"removed":false,"touched":false,)"
             R"("entered":true,"loitering":{"enabled":true,"seconds":30}},"shape":{"include":[{"type":"rect",)"
             R"("x":0.2,"y":0.2,"w":0.4,"h":0.4,"rotation":15},{"type":"ellipse","cx":0.7,"cy":0.7,"rx":0.1,)"
             R"("ry":0.1}],"exclude":[{"type":"ellipse","cx":0.4,"cy":0.4,"rx":0.05,"ry":0.05}]},)"
             R"("schedule":{"mode":"schedule","windows":[{"from":"08:00","to":"18:00","days":[1,2,3,4,5]}],)"
             R"("rrule":"FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR","exdates":["2026-12-24","2026-12-25"]}})";
    default:
      return R"({"name":"Bike","kind":"object","class":"bicycle","shape":{"box":{"x":0.5,"y":0.5,"w":0.2,"h":0.3}},)"
             R"("schedule":{"mode":"window","from":"07:00","to":"19:00"},"actions":[{"kind":"http_post",)"
             R"("url":"https://h/hook","headers":{"Authorization":"Bearer s3cret"}},{"kind":"notify"}]})";
  }
}

std::vector<store::StoredLock> Rows() {
  std::vector<store::StoredLock> rows;
  for (int cam = 0; cam < 16; ++cam) {
    for (int i = 0; i < 16; ++i) {
      char id[32];
      std::snprintf(id, sizeof(id), "lock_%016x", cam * 16 + i);
      rows.push_back(locks::RowOf(id, "cam" + std::to_string(cam), Body(i)));
    }
  }
  return rows;
}

constexpr int64_t kNow = 1'767'600'000'000;  // a January weekday

void BM_LockSchedulesPass(benchmark::State& state) {
  const auto rows = Rows();
  const base::Zone zone = base::Zone::Named("Europe/Berlin");
  locks::HandOffMarks marks;
  for (const auto& [did, records] : locks::RecordsByCamera(rows, kNow, zone)) {
    marks.Record(did, locks::LockSignature(records));
  }
  for (auto _ : state) {
    auto changed = locks::ChangedCameras(rows, kNow, zone, marks);
    if (!changed.empty()) state.SkipWithError("the set changed between passes");
    benchmark::DoNotOptimize(changed);
  }
  state.counters["locks"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_LockSchedulesPass)->Unit(benchmark::kMillisecond);

// The bare peer: only reading the 256 stored definitions as JSON.
void BM_BareDefinitionParse(benchmark::State& state) {
  const auto rows = Rows();
  for (auto _ : state) {
    for (const auto& row : rows) benchmark::DoNotOptimize(json::Parse(row.definition));
  }
}
BENCHMARK(BM_BareDefinitionParse)->Unit(benchmark::kMillisecond);

}  // namespace
