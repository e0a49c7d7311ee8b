// The built tavrel's serve as a whole: it starts on its defaults, takes the
// documented flags, shows its setup code in a terminal, ends on SIGTERM and
// comes back as a new hub after a factory reset.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "testkit/process.h"
#include "testkit/threads.h"
#include "worker/admin/journal.h"
#include "worker/hub/served_hub_testing.h"

namespace tavrel::worker {
namespace {

TEST_F(ServePeerTest, StartsOnItsDefaultsAndEndsOnSigterm) {
  Start();
  const std::string bound = Listening();
  EXPECT_NE(bound.find(":8443 "), std::string::npos) << bound;
  EXPECT_NE(bound.find(":8444 "), std::string::npos) << bound;
  EXPECT_TRUE(std::regex_search(bound, std::regex("tcp .*:8555 "))) << bound;
  EXPECT_TRUE(std::regex_search(bound, std::regex("udp .*10\\.231\\.0\\.1:8555 "))) << bound;
  EXPECT_TRUE(std::filesystem::exists(DataDir() / "tavrel.db"));

  // The pairing listener: TLS 1.3 only, no client certificate asked.
  auto tls13 = testkit::Run({"ip", "netns", "exec", ns_->name(), "openssl", "s_client", "-connect",
                             "127.0.0.1:8443", "-tls1_3", "-brief"});
  EXPECT_EQ(tls13.exit_code, 0) << tls13.err;
  EXPECT_NE(tls13.err.find("TLSv1.3"), std::string::npos) << tls13.err;
  auto tls12 = testkit::Run({"ip", "netns", "exec", ns_->name(), "openssl", "s_client", "-connect",
                             "127.0.0.1:8443", "-tls1_2", "-brief"});
  EXPECT_NE(tls12.exit_code, 0);

  // Unpaired: the API listener refuses every client.
  auto key = MakeKey("someone", "ec");
  EXPECT_NE(Curl(&key, "GET", "/v1/status").curl_exit, 0);

  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
  EXPECT_EQ(Listening(), "");
}

// At rest with no models and no camera, the hub holds few threads: its
// periodic jobs share one timer queue and the services that wait for work
// (the track feed, the MIoT spec prefetch, the deadline alarms) start theirs only
// once there is some. A round of a periodic job runs on a short task, so the count is the
// least of a few readings.
TEST_F(ServePeerTest, AtRestWithoutModelsItHoldsAtMostSixteenThreads) {
  Start({"-no-mdns", "-no-portmap", "-no-announce", "-ntp", ""});
  std::this_thread::sleep_for(seconds(5));  // past the start's own tasks
  pid_t pid = 0;
  std::istringstream pids(ns_->Exec("ip netns pids " + ns_->name()));
  for (std::string p; pids >> p;) {
    std::ifstream comm("/proc/" + p + "/comm");
    if (std::string name; std::getline(comm, name) && name == "tavrel") pid = std::stoi(p);
  }
  ASSERT_NE(pid, 0) << hub_->Log();
  int least = testkit::ThreadCount(pid);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    least = std::min(least, testkit::ThreadCount(pid));
  }
  EXPECT_GT(least, 0);
  EXPECT_LE(least, 16);
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

// The analysis flags of the documented command line are accepted even while
// the hub does not analyse yet.
TEST_F(ServePeerTest, AcceptsTheAnalysisFlags) {
  Start({"-analysis=false", "-models", (dir_.path() / "models").string(), "-provider", "cpu", "-detector",
         "yolox_tiny", "-stats-every", "1m"});
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

TEST_F(ServePeerTest, InATerminalItShowsItsSetupCode) {
  // script gives tavrel a terminal as its standard output.
  const std::string command = "env XDG_CONFIG_HOME=" + (dir_ / "config").string() +
                              " XDG_STATE_HOME=" + (dir_ / "state").string() + " " + TAVREL_BIN + " serve";
  hub_ = std::make_unique<testkit::Process>(*ns_, std::vector<std::string>{"script", "-qfec", command, "/dev/null"},
                                            (dir_ / "terminal.log").string());
  ASSERT_TRUE(WaitListening(1)) << hub_->Log();
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return hub_->Log().find("    Setup code:  ") != std::string::npos; }, seconds(10)))
      << hub_->Log();
  // The default "-pair :8443" is a wildcard: a phone is shown the hub's
  // address on the home network (the namespace's one link), which the QR
  // code's link is made of too.
  EXPECT_TRUE(std::regex_search(hub_->Log(), std::regex("    Address:     10\\.231\\.0\\.1:8443\\s"))) << hub_->Log();
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

TEST_F(ServePeerTest, ResetTwiceWipesOnceAndComesBackAsANewHub) {
  auto owner = MakeKey("owner", "ec");
  Pair(owner);
  Start();
  const std::string id = WorkerIds().at(0);
  EXPECT_EQ(Curl(&owner, "POST", "/v1/reset", R"({"confirm":")" + std::string(id.size(), 'A') + R"("})").status,
            422);
  // Two requests at once: every answer that comes is 202; the hub resets
  // once.
  const std::string body = R"({"confirm":")" + id + R"("})";
  std::vector<std::string> argv = {"ip", "netns", "exec", ns_->name(), "curl", "-Z", "--parallel-immediate"};
  for (int i = 0; i < 2; ++i) {
    if (i > 0) argv.push_back("--next");
    argv.insert(argv.end(), {"-sk", "--max-time", "10", "--cert", owner.cert_path, "--key", owner.key_path, "-H",
                             "Content-Type: application/json", "-d", body, "-w", "%{http_code}\n",
                             "https://127.0.0.1:8444/v1/reset"});
  }
  auto r = testkit::Run(argv);
  // Both may share one HTTP/2 connection, so curl's lines of the two can
  // interleave: the answer and its status need not be side by side.
  EXPECT_NE(r.out.find("{\"reset\":true}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("202\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("500"), std::string::npos) << r.out;

  ASSERT_TRUE(WaitListening(2)) << hub_->Log();
  const auto ids = WorkerIds();
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[1], id);
  EXPECT_NE(hub_->Log().find("reset done: starting over as a new, unpaired mini PC"), std::string::npos);
  auto lines = ReadJournal(DataDir());
  ASSERT_EQ(lines.size(), 1u);
  auto entry = json::Parse(lines[0]);
  EXPECT_EQ(entry["level"], "factory");
  EXPECT_EQ(entry["via"], "api");
  // The new hub is unpaired: the former owner is refused.
  EXPECT_NE(Curl(&owner, "GET", "/v1/status").curl_exit, 0);
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

// A flood of bad pairing requests cannot fill the log: each is a debug
// record, and the refusals make a line every 10 s with their count.
TEST_F(ServePeerTest, AFloodOfPairingRequestsWritesAFewLines) {
  Start();
  const size_t before = hub_->Log().size();
  auto r = testkit::Run({"ip", "netns", "exec", ns_->name(), "curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}\n",
                         "-H", "Content-Type: application/json", "-d", "{}",
                         "https://127.0.0.1:8443/v1/pair/verify?n=[1-5000]"},
                        {}, seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  size_t refused = 0;
  std::istringstream codes(r.out);
  for (std::string code; std::getline(codes, code);) refused += code.starts_with('4');
  EXPECT_EQ(refused, 5000u) << r.out.substr(0, 200);
  // Every answer is in, so every record of them is written.
  const std::string log = hub_->Log().substr(before);
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_LE(lines, 10u) << log.substr(0, 2000);
  EXPECT_NE(log.find("INFO requests refused listener=pair route=\"POST /v1/pair/verify\""), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrel::worker
