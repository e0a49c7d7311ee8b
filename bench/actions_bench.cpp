// Rule actions: one HTTP POST delivery through the Poster beside a bare
// httpclient::Send of the same POST, both to nginx on loopback in the same
// run; RunAll of 8 http_post actions beside RunAll of one; the push gate
// and push log per push over a notifications table of 100k rows.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>

#include "actions/executor.h"
#include "actions/pool.h"
#include "actions/poster.h"
#include "httpclient/request.h"
#include "store/store.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/ruleset/push_gate.h"

namespace tavrel::actions {
namespace {

constexpr char kBody[] = R"({"event":"person_known","camera":"porch","person":"Alex"})";

// nginx answering every request with 200 "ok" on a loopback port.
struct Nginx {
  testkit::TempDir dir;
  int port = 0;
  std::optional<testkit::Child> child;

  Nginx() {
    port = 20000 + getpid() % 20000;
    std::ofstream(dir / "nginx.conf") << "daemon off; worker_processes 4;\n"
                                      << "pid " << (dir / "nginx.pid").string() << ";\n"
                                      << "error_log " << (dir / "error.log").string() << ";\n"
                                      << "events { worker_connections 1024; }\n"
                                      << "http { access_log off; client_body_temp_path " << dir.path().string()
                                      << "; server { listen 127.0.0.1:" << port
                                      << "; location / { return 200 \"ok\\n\"; } } }\n";
    child.emplace(std::vector<std::string>{"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.path().string(),
                                           "-e", (dir / "error.log").string()});
    testkit::WaitUntil([&] {
      try {
        httpclient::Send(Bare());
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/hook"; }

  // The same POST as a delivery's first attempt, with a fresh connection.
  httpclient::Request Bare() const {
    httpclient::Request r;
    r.method = "POST";
    r.url = Url();
    r.headers = {"Content-Type: application/json", "User-Agent: Tavrelon-worker",
                 "X-Tavrelon-Delivery: 00112233445566778899aabb"};
    r.body = kBody;
    r.protocols = httpclient::Protocols::kHttp;
    r.use_proxy = false;
    r.timeout = std::chrono::seconds(5);
    return r;
  }
};

Nginx& Server() {
  static Nginx* n = new Nginx();
  return *n;
}

rules::Action Post() {
  rules::Action a;
  a.kind = "http_post";
  a.url = Server().Url();
  a.body = R"({"event":"{{event}}","camera":"{{camera}}","person":"{{person}}"})";
  return a;
}

// Two ways of doing one thing, timed alternately in the same loop so a
// busy machine weighs on both alike; reports each one's median and the
// ratio of the medians.
template <typename A, typename B>
void Alternate(benchmark::State& state, A&& ours, B&& theirs) {
  std::vector<double> a, b;
  auto time = [](auto&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    a.push_back(time(ours));
    b.push_back(time(theirs));
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double ma = median(a), mb = median(b);
  state.counters["ours_us"] = ma;
  state.counters["base_us"] = mb;
  state.counters["ratio"] = ma / mb;
}

Poster LoopbackPoster() {
  Poster p;
  p.allow_loopback = true;
  return p;
}

// The Poster's delivery beside a bare Send of the same POST.
void BM_PosterVsBareSend(benchmark::State& state) {
  const Poster p = LoopbackPoster();
  const rules::Action a = Post();
  const rules::Vars vars{{"event", "person_known"}, {"camera", "porch"}, {"person", "Alex"}};
  const auto req = Server().Bare();
  Alternate(
      state,
      [&] {
        if (!p.Post(base::Deadline(), vars, a).ok) state.SkipWithError("post failed");
      },
      [&] { benchmark::DoNotOptimize(httpclient::Send(req)); });
}
BENCHMARK(BM_PosterVsBareSend)->Iterations(2000)->UseRealTime();

// RunAll of 8 http_post actions beside RunAll of one.
void BM_RunAllEightVsOne(benchmark::State& state) {
  Hooks h;
  h.poster = std::make_shared<const Poster>(LoopbackPoster());
  h.slots = 8;
  h.location = [] { return base::Zone::Named("UTC"); };
  Executor e(h);
  Run run;
  run.source = "rule";
  run.run_id = "evt_0123456789abcdef";
  run.occ.did = "porch";
  const std::vector<rules::Action> one(1, Post()), eight(8, Post());
  auto all = [&](const std::vector<rules::Action>& actions) {
    for (const auto& r : e.RunAll(base::Deadline(), run, actions)) {
      if (!r.ok) state.SkipWithError(r.error.c_str());
    }
  };
  Alternate(state, [&] { all(eight); }, [&] { all(one); });
}
BENCHMARK(BM_RunAllEightVsOne)->Iterations(500)->UseRealTime();

// The floor of that ratio on this machine at this moment: eight bare Sends
// at once on kept threads beside one.
void BM_EightBareSendsVsOne(benchmark::State& state) {
  Pool pool;
  const auto req = Server().Bare();
  auto eight = [&] {
    std::mutex mu;
    std::condition_variable cv;
    int left = 7;
    for (int i = 0; i < 7; ++i) {
      pool.Submit([&] {
        benchmark::DoNotOptimize(httpclient::Send(req));
        std::lock_guard lock(mu);
        if (--left == 0) cv.notify_all();
      });
    }
    benchmark::DoNotOptimize(httpclient::Send(req));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return left == 0; });
  };
  Alternate(state, eight, [&] { benchmark::DoNotOptimize(httpclient::Send(req)); });
}
BENCHMARK(BM_EightBareSendsVsOne)->Iterations(500)->UseRealTime();

// 100k logged pushes over 50 cameras in the last 100 days, then one push
// per iteration that the gate counts, lets through and logs (one every 4
// minutes of the hub's time, so the cap never holds them).
void BM_GateAndLog(benchmark::State& state) {
  testkit::TempDir dir;
  auto store = store::Store::Open(dir / "data");
  const int64_t now = 1'700'000'000'000;
  store->Tx([&](store::Db& db) {
    db.Run(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) "
        "INSERT INTO notifications (event_id, did, loc_key, kind, ok, sent_ms) "
        "SELECT 'evt_' || x, 'cam' || (x % 50), 'event.person', 'push', 1, ? - (x * 86400) FROM n",
        now);
  });
  Run run;
  run.occ.did = "cam7";
  run.occ.camera = "Porch";
  Notification push;
  push.event_id = "evt_new";
  push.camera = "cam7";
  push.loc_key = "event.person";
  int64_t at = now;
  for (auto _ : state) {
    at += 4 * 60'000;
    const GateAnswer g = worker::PushGate(*store, at, run, push);
    if (!g.send) state.SkipWithError("held back");
    worker::PushSent(*store, at, run, push, "push", {"dev1", "dev2"}, true);
  }
}
BENCHMARK(BM_GateAndLog)->UseRealTime();

}  // namespace
}  // namespace tavrel::actions
