// The desktop host's Overview (status, then seven more routes, each its own
// connection with its server check) against a real `tavrel serve`, beside
// curl making the same 8 requests in turn over the same admin socket, in
// the same run. A plain program (needs root for the hub's network
// namespace); prints both times and the ratio.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "host.h"
#include "platform/admin_socket.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

using namespace tavrel;
using Clock = std::chrono::steady_clock;

int main() {
  if (!testkit::HaveRoot()) {
    std::fprintf(stderr, "needs root for a network namespace\n");
    return 1;
  }
  testkit::TempDir dir;
  const auto data = dir / "data", run = dir / "run";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(run);
  chmod(run.c_str(), 0700);
  testkit::ScopedEnv env;
  env.Set("XDG_RUNTIME_DIR", run.string());
  testkit::Netns ns(testkit::UniqueName("hbn"));
  testkit::Process hub(ns,
                       {"env", "XDG_RUNTIME_DIR=" + run.string(), TAVREL_BIN, "serve", "-data", data.string(), "-ntp",
                        "", "-no-portmap"},
                       (dir / "serve.log").string());
  if (!testkit::WaitUntil([&] { return platform::AdminRunning(data); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the hub did not start:\n%s\n", hub.Log().c_str());
    return 1;
  }

  host::Host h(data, "", "", "en", dir / "support");
  // One curl process making the 8 requests in turn (its start is part of
  // its time, as a child is part of the host's).
  std::vector<std::string> curl = {"curl", "-sf", "--unix-socket", platform::AdminAddress(data).string()};
  for (const char* path : {"/admin/v1/status", "/admin/v1/cameras", "/admin/v1/storage", "/admin/v1/cloud",
                           "/admin/v1/grants", "/admin/v1/events?limit=20", "/admin/v1/update", "/admin/v1/owner"}) {
    curl.insert(curl.end(), {"-o", "/dev/null", std::string("http://tavrel") + path});
  }

  // curl with the first request alone: its start-up, to show the cost per
  // request beyond it.
  const std::vector<std::string> curl1(curl.begin(), curl.begin() + 7);

  constexpr int kRounds = 200;
  // Warm both paths once.
  if (h.Overview().size() != 9 || testkit::Run(curl).exit_code != 0) {
    std::fprintf(stderr, "a warm-up round failed\n");
    return 1;
  }
  double host_ms = 0, curl_ms = 0, curl1_ms = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Interleaved so that both see the same machine load.
    auto t0 = Clock::now();
    const auto o = h.Overview();
    auto t1 = Clock::now();
    const auto r = testkit::Run(curl);
    auto t2 = Clock::now();
    const auto r1 = testkit::Run(curl1);
    auto t3 = Clock::now();
    if (o.size() != 9 || r.exit_code != 0 || r1.exit_code != 0) {
      std::fprintf(stderr, "round %d failed\n", i);
      return 1;
    }
    host_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    curl_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    curl1_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  std::printf("Overview (8 routes)      host %.3f ms   curl %.3f ms   ratio %.2f (goal <= 1.2)\n", host_ms / kRounds,
              curl_ms / kRounds, host_ms / curl_ms);
  // Seven requests more than curl1 made: what each costs curl once started.
  const double curl_per = (curl_ms - curl1_ms) / kRounds / 7;
  std::printf("per request              host %.3f ms   curl %.3f ms (beyond its start)   ratio %.2f\n",
              host_ms / kRounds / 8, curl_per, host_ms / kRounds / 8 / curl_per);
  return 0;
}
