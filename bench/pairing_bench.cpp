// The pairing listener's start and verify (what the pairing lock is held
// for), and classifying a shared viewer's request (every request of a
// share viewer, kept-alive ones too) with 1 and 50 stored grants and a
// share of 64 cameras.
#include <benchmark/benchmark.h>

#include <chrono>

#include "httpserver/recorder.h"
#include "pairing/messages.h"
#include "srp/srp.h"
#include "worker/hub/localviewer.h"
#include "worker/owner/pair.h"
#include "worker/shares/grant_testing.h"

namespace {

using namespace tavrel;
using tavrel::worker::testing::GrantFixture;

class Host : public worker::PairHost {
 public:
  std::string Name() override { return "Bench"; }
  bool Paired() override { return false; }
  std::string CurrentAccount() override { return ""; }
  bool AdoptOwner(const worker::NewOwner&, const std::string&) override { return false; }
  void SystemEvent(std::string_view, std::string_view) override {}
  void JournalEntry(std::string_view, std::string_view, std::vector<std::string>) override {}
};

httpserver::Request Post(std::string body) {
  httpserver::Request r;
  r.method = "POST";
  r.headers.Set("Content-Type", "application/json");
  r.SetBody(std::move(body), false);
  return r;
}

// One start and one verify whose proof is wrong: the server does the same
// work as for a right one (the proof is compared last).
void BM_PairStartVerify(benchmark::State& state) {
  GrantFixture f;
  Host host;
  worker::PairLimits limits{std::chrono::milliseconds(1), std::chrono::seconds(60), std::chrono::seconds(600),
                            1 << 30, 1 << 30, std::chrono::seconds(600)};
  worker::Pairer pairer(*f.store, f.clock, limits, worker::PairIdentity{}, host, worker::PairConsole{});
  const base::Bytes a = srp::Group::Default().Pad(base::Bytes{2});
  for (auto _ : state) {
    f.clock.Advance(std::chrono::milliseconds(2));
    httpserver::ResponseRecorder start;
    auto r = Post("{}");
    pairer.HandleStart(start, r);
    auto session = pairing::StartResponse::Parse(start.body()).session;
    httpserver::ResponseRecorder verify;
    auto v = Post(pairing::VerifyRequest{session, a, base::Bytes(32, 0)}.ToJson());
    pairer.HandleVerify(verify, v);
    if (verify.status() != 401) state.SkipWithError("verify did not refuse the proof");
  }
}
BENCHMARK(BM_PairStartVerify)->Unit(benchmark::kMillisecond);

void BM_ClassifySharedViewer(benchmark::State& state) {
  GrantFixture f;
  std::vector<std::string> cameras;
  for (int i = 0; i < 64; ++i) {
    char did[32];
    std::snprintf(did, sizeof did, "rtsp:cam%02d", i);
    cameras.push_back(did);
    f.AddCamera(did);
  }
  sharing::testing::TestKey viewer;
  // The viewer's grant was received first: the search goes through every
  // later one.
  f.Share(viewer.Public(), cameras, {"live", "playback"}, "g-viewer");
  for (int i = 1; i < state.range(0); ++i) {
    sharing::testing::TestKey other;
    f.Share(other.Public(), cameras, {"live"}, "g-" + std::to_string(i));
  }
  for (auto _ : state) {
    httpserver::Request r;
    r.method = "GET";
    r.route = "GET /v1/cameras/{did}/snapshot";
    r.SetPathValue("did", "rtsp:cam63");
    r.client_key = viewer.Public();
    httpserver::ResponseRecorder w;
    bool ok = worker::ClassifyLocal(w, r, f.ctx, f.owner, worker::testing::kWorkerId) && worker::AdmitCaller(w, r);
    if (!ok) state.SkipWithError("the viewer was refused");
  }
}
BENCHMARK(BM_ClassifySharedViewer)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
