// Check-ins: the sealer's Seal and Open of a 40-byte name beside bare
// OpenSSL EVP AES-256-GCM doing the same encrypt and decrypt with the same
// associated data; Aggregate of 5,000 check-ins of one person beside the
// bare stable sort of the same entries; GET /v1/checkin/points with 64
// points through the route table beside bare SQLite reading the same rows
// from the same file, all in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "base/json.h"
#include "checkin/days.h"
#include "checkin/labels.h"
#include "checkin/point.h"
#include "checkin/sealer.h"
#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "store/checkins.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/checkin/checkin_routes.h"
#include "worker/checkin/checkin_state.h"
#include "worker/hub/principal.h"

namespace tavrel {
namespace {

const std::string kName(40, 'n');
const std::string kRecord = "chk_0123456789abcdef";
const base::Bytes kKey(32, 0x42);

void BM_SealerSealOpen(benchmark::State& state) {
  const checkin::Sealer sealer(kKey);
  for (auto _ : state) {
    const std::string sealed = sealer.Seal(checkin::kLabelCheckinName, kRecord, kName);
    benchmark::DoNotOptimize(sealer.Open(checkin::kLabelCheckinName, kRecord, sealed));
  }
}
BENCHMARK(BM_SealerSealOpen);

// The bare cipher: a fresh context per call as the sealer has, no base64.
void BM_BareEvpGcmSealOpen(benchmark::State& state) {
  uint8_t key[32] = {0x42};
  std::string aad = std::string(checkin::kLabelCheckinName) + '\0' + kRecord;
  std::vector<uint8_t> out(kName.size() + 28), plain(kName.size());
  for (auto _ : state) {
    uint8_t* nonce = out.data();
    base::RandomBytes(nonce, 12);
    int n = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(c, out.data() + 12, &n, reinterpret_cast<const uint8_t*>(kName.data()),
                      static_cast<int>(kName.size()));
    EVP_EncryptFinal_ex(c, out.data() + 12 + n, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + kName.size());
    EVP_CIPHER_CTX_free(c);
    c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_DecryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(c, plain.data(), &n, out.data() + 12, static_cast<int>(kName.size()));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, out.data() + 12 + kName.size());
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(c, plain.data() + n, &n));
    EVP_CIPHER_CTX_free(c);
  }
}
BENCHMARK(BM_BareEvpGcmSealOpen);

// 5,000 check-ins of one person over about three months: in, seen, out.
std::vector<checkin::Entry> Entries() {
  std::vector<checkin::Entry> out;
  int64_t t = 1'740'960'000'000 + 8 * 3'600'000;
  const char* kinds[] = {"in", "seen", "out"};
  for (int i = 0; i < 5000; ++i) {
    out.push_back({t, kinds[i % 3]});
    t += (i % 3 == 2) ? 14 * 3'600'000 : 3 * 3'600'000;
  }
  std::reverse(out.begin(), out.end());  // stored newest first
  return out;
}

void BM_Aggregate5000(benchmark::State& state) {
  const auto entries = Entries();
  const base::Zone zone = base::Zone::Named("Europe/Berlin");
  for (auto _ : state) benchmark::DoNotOptimize(checkin::Aggregate(entries, zone));
}
BENCHMARK(BM_Aggregate5000)->Unit(benchmark::kMicrosecond);

void BM_BareStableSort5000(benchmark::State& state) {
  const auto entries = Entries();
  for (auto _ : state) {
    auto copy = entries;
    std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BareStableSort5000)->Unit(benchmark::kMicrosecond);

// A store of 64 zone points on two cameras each, and the routes over it.
struct Points {
  testkit::TempDir dir;
  std::unique_ptr<store::Store> store = store::Store::Open(dir / "data");
  base::FakeClock clock;
  worker::CheckinState state{*store};
  worker::CheckinRoutes routes{worker::CheckinRoutesOptions{.store = store.get(), .clock = &clock, .state = &state}};
  std::unique_ptr<httpserver::Mux> mux;

  Points() {
    for (int i = 0; i < worker::kMaxPoints; ++i) {
      checkin::PointInput in;
      in.name = "Point " + std::to_string(i);
      in.cameras = std::vector<std::string>{"cam" + std::to_string(i % 8), "cam" + std::to_string(i % 8 + 8)};
      in.zones = std::map<std::string, std::string>{{"cam" + std::to_string(i % 8), "front"}};
      in.groups = std::vector<std::string>{"grp_family"};
      in.schedule = json::Json::parse(R"({"from":"07:00","to":"19:00","days":[1,2,3,4,5]})");
      const checkin::Point p = checkin::FromInput(base::NewId("cpt_"), i, in);
      store::PutCheckinPoint(*store, p.id, json::Dump(checkin::PointJSON(p)), i);
    }
    worker::RouteBindings b;
    routes.BindRoutes(b);
    mux = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api",
                               .viewer_check =
                                   [](httpserver::ResponseWriter&, httpserver::Request& r) {
                                     r.SetValue(worker::Caller{worker::Role::kOwner});
                                     return true;
                                   }},
        worker::ApiRoutes(b));
  }
};

void BM_GetPoints64(benchmark::State& state) {
  Points p;
  for (auto _ : state) {
    httpserver::Request r;
    r.method = "GET";
    r.target = r.path = "/v1/checkin/points";
    p.mux->Prepare(r);
    httpserver::ResponseRecorder w;
    p.mux->Serve(w, r);
    if (w.status() != 200) state.SkipWithError("not 200");
    benchmark::DoNotOptimize(w.body());
  }
}
BENCHMARK(BM_GetPoints64)->Unit(benchmark::kMicrosecond);

// The parts: the routes' reading of the stored points alone.
void BM_LoadPoints64(benchmark::State& state) {
  Points p;
  for (auto _ : state) benchmark::DoNotOptimize(p.routes.LoadPoints());
}
BENCHMARK(BM_LoadPoints64)->Unit(benchmark::kMicrosecond);

// The JSON library alone on the same rows: each definition parsed and the
// list written, no checks and no reply.
void BM_BareJsonPoints64(benchmark::State& state) {
  Points p;
  const auto rows = store::CheckinPoints(*p.store);
  for (auto _ : state) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& row : rows) items.push_back(nlohmann::ordered_json::parse(row.definition));
    benchmark::DoNotOptimize(items.dump());
  }
}
BENCHMARK(BM_BareJsonPoints64)->Unit(benchmark::kMicrosecond);

// The same rows read by bare SQLite from the same file.
void BM_BareSqlitePoints64(benchmark::State& state) {
  Points p;
  sqlite3* db = nullptr;
  sqlite3_open_v2((p.dir / "data" / "tavrel.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, definition, created_ms FROM checkin_points ORDER BY created_ms, id", -1, &q,
                     nullptr);
  for (auto _ : state) {
    size_t bytes = 0;
    while (sqlite3_step(q) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(q, 1));
    sqlite3_reset(q);
    if (bytes == 0) state.SkipWithError("no rows");
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
}
BENCHMARK(BM_BareSqlitePoints64)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel
