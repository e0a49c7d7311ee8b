// The admin channel's round trip on a running worker: AdminRunning (a
// connection test with the server's account checked) and GET
// /admin/v1/status through AdminDo, beside a bare request on the same
// socket (connect, one fixed request, read to the end) in the same run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "platform/admin_socket.h"
#include "testkit/tempdir.h"
#include "worker/admin/admin_client.h"
#include "worker/worker.h"

namespace tavrel::worker {
namespace {

// One running worker for the whole run.
struct Hub {
  testkit::TempDir dir;
  std::stop_source stop;
  std::unique_ptr<Worker> worker;
  std::future<RunEnd> run;

  Hub() {
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    std::filesystem::create_directories(dir / "run");
    chmod((dir / "run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    Config c;
    c.data_dir = dir / "data";
    c.pair_addr = "127.0.0.1:0";
    c.api_addr = "127.0.0.1:0";
    c.rtc.listen = ":0";
    worker = Worker::New(c);
    run = std::async(std::launch::async, [this] { return worker->Run(stop.get_token()); });
    for (int i = 0; i < 500 && !platform::AdminRunning(Data()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Hub() {
    stop.request_stop();
    run.wait();
  }
  std::filesystem::path Data() const { return dir / "data"; }
};

// Made on first use and stopped by main before the program's statics go:
// a worker still running at exit would wait on a clock being destroyed.
Hub* hub_instance = nullptr;

Hub& TheHub() {
  if (hub_instance == nullptr) hub_instance = new Hub();
  return *hub_instance;
}

void BM_AdminRunning(benchmark::State& state) {
  Hub& hub = TheHub();
  for (auto _ : state) benchmark::DoNotOptimize(platform::AdminRunning(hub.Data()));
}
BENCHMARK(BM_AdminRunning)->UseRealTime();

void BM_AdminStatus(benchmark::State& state) {
  Hub& hub = TheHub();
  for (auto _ : state) {
    if (!platform::AdminRunning(hub.Data())) state.SkipWithError("no worker");
    benchmark::DoNotOptimize(AdminDo(hub.Data(), "GET", "/admin/v1/status"));
  }
}
BENCHMARK(BM_AdminStatus)->UseRealTime();

// The baseline: the same request on the same socket with no checks, no
// HTTP library and no JSON parsing.
void BM_BareSocketStatus(benchmark::State& state) {
  Hub& hub = TheHub();
  const std::string path = platform::AdminAddress(hub.Data()).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const std::string req = "GET /admin/v1/status HTTP/1.1\r\nHost: tavrel\r\nConnection: close\r\n\r\n";
  char buf[65536];
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      state.SkipWithError("bare request failed");
    }
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }
}
BENCHMARK(BM_BareSocketStatus)->UseRealTime();

}  // namespace

void StopHub() {
  delete hub_instance;
  hub_instance = nullptr;
}

}  // namespace tavrel::worker

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tavrel::worker::StopHub();
  return 0;
}
