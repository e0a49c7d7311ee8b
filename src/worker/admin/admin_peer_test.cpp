// The admin socket and the console commands of the built tavrel, as a
// user runs them: serve in a network namespace of its own, then pair,
// reset and curl over the socket; other accounts through the test kit's
// Account, a squatter through socat.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <optional>
#include <regex>

#include "base/json.h"
#include "platform/admin_socket.h"
#include "testkit/account.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/admin/admin_routes.h"
#include "worker/admin/journal.h"
#include "worker/hub/serve_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

constexpr uid_t kNobody = testkit::kNobodyUid;

class AdminPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces and other accounts";
    ns_ = std::make_unique<testkit::Netns>(testkit::UniqueName("adm"));
    std::filesystem::create_directories(Run());
    chmod(Run().c_str(), 0700);
  }

  std::filesystem::path Data() const { return dir_ / "data"; }
  std::filesystem::path Run() const { return dir_ / "run"; }
  std::filesystem::path Socket() const { return Run() / platform::AdminSocketName(Data()); }

  // The environment every command of the test runs with; -ntp is always
  // off, its default being a public server.
  std::vector<std::string> Env() const { return {"env", "XDG_RUNTIME_DIR=" + Run().string()}; }

  std::vector<std::string> Serve(std::vector<std::string> extra = {}) const {
    auto argv = Env();
    argv.insert(argv.end(), {TAVREL_BIN, "serve", "-data", Data().string(), "-ntp", "", "-no-portmap"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  void Start() {
    hub_ = std::make_unique<testkit::Process>(*ns_, Serve(), (dir_ / "serve.log").string());
    ASSERT_TRUE(WaitListening(1)) << hub_->Log();
  }

  bool WaitListening(size_t n) {
    return testkit::WaitUntil([&] { return WorkerIds().size() >= n; }, seconds(20));
  }
  std::vector<std::string> WorkerIds() const { return ListeningWorkerIds(hub_->Log()); }

  // serve run to its end in the hub's namespace (for starts that fail).
  testkit::Result ServeOnce(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_->name()};
    for (const auto& a : Serve(std::move(extra))) argv.push_back(a);
    return testkit::Run(argv, {}, seconds(30));
  }

  // A console command of the built program, in the hub's namespace.
  testkit::Result Tavrel(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_->name()};
    for (const auto& a : Env()) argv.push_back(a);
    argv.push_back(TAVREL_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv, {}, seconds(60));
  }

  // curl over the admin socket, optionally as another account.
  Reply Curl(const std::string& method, const std::string& path, const std::string& body = "",
             std::optional<testkit::Account> as = std::nullopt) const {
    std::vector<std::string> argv = {"curl", "-s", "--max-time",    "10", "--unix-socket", Socket().string(), "-X",
                                     method, "-w", "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("http://tavrel" + path);
    return RunCurl(as ? as->Argv(argv) : argv);
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::Netns> ns_;
  std::unique_ptr<testkit::Process> hub_;
};

TEST_F(AdminPeerTest, PairResetAndEveryRowThroughTheSocket) {
  Start();
  struct stat st {};
  ASSERT_EQ(lstat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto pair = Tavrel({"pair", "-data", Data().string()});
  ASSERT_EQ(pair.exit_code, 0) << pair.err;
  EXPECT_TRUE(std::regex_search(pair.out, std::regex("Setup code:  [0-9]{4}-[0-9]{4}\n"))) << pair.out;
  EXPECT_NE(pair.out.find("\u2580"), std::string::npos) << "no QR code drawn";
  EXPECT_NE(pair.out.find("Running \"tavrel pair\" again replaces the code."), std::string::npos);

  // Every admin row answers (a handler's own 404 for the made-up id "x"
  // is an answer); those of features not built yet with 501.
  for (const auto& row : AdminRows()) {
    std::string path = std::regex_replace(std::string(row.path), std::regex("\\{[a-z]+\\}"), "x");
    auto r = Curl(std::string(row.method), path);
    EXPECT_GT(r.status, 0) << row.method << " " << row.path;
    EXPECT_EQ(r.body.find("no such endpoint"), std::string::npos) << row.method << " " << row.path;
    if (!row.built) {
      EXPECT_EQ(r.status, 501) << row.method << " " << row.path;
    }
  }
  auto unrouted = Curl("GET", "/admin/v1/owner/devices");
  EXPECT_EQ(unrouted.status, 404);
  EXPECT_NE(unrouted.body.find("no such endpoint"), std::string::npos) << unrouted.body;
  auto status = Curl("GET", "/admin/v1/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const std::string id = json::Parse(status.body).at("worker_id").get<std::string>();
  EXPECT_EQ(id, WorkerIds()[0]);

  auto owner = Tavrel({"reset", "-data", Data().string(), "-level", "owner", "-confirm"});
  ASSERT_EQ(owner.exit_code, 0) << owner.err;
  EXPECT_TRUE(std::regex_search(owner.out, std::regex("^Reset owner done\\.\n  erased: owner, approved_devices\n"
                                                      "  kept:   cameras, .*\n  new setup code: [0-9]{4}-[0-9]{4}\n$")))
      << owner.out;

  // The rows above paused and resumed recording: three entries, paged.
  auto journal = Curl("GET", "/admin/v1/journal?limit=2");
  ASSERT_EQ(journal.status, 200) << journal.body;
  auto j = json::Parse(journal.body);
  ASSERT_EQ(j.at("items").size(), 2u);
  EXPECT_EQ(j["items"][0].at("action"), "recording.pause");
  EXPECT_EQ(j["items"][1].at("action"), "recording.resume");
  ASSERT_EQ(j.at("next"), "2");
  j = json::Parse(Curl("GET", "/admin/v1/journal?cursor=2").body);
  ASSERT_EQ(j.at("items").size(), 1u);
  EXPECT_EQ(j["items"][0].at("action"), "reset");
  EXPECT_EQ(j["items"][0].at("via"), "admin");
  EXPECT_TRUE(j.at("next").is_null());

  // A factory reset brings a new worker in the same process.
  auto factory = Tavrel({"reset", "-data", Data().string(), "-confirm"});
  ASSERT_EQ(factory.exit_code, 0) << factory.err;
  EXPECT_NE(factory.out.find("The worker starts again as a new, unpaired mini PC."), std::string::npos);
  ASSERT_TRUE(WaitListening(2)) << hub_->Log();
  EXPECT_NE(WorkerIds()[1], id);
  EXPECT_TRUE(testkit::WaitUntil([&] { return Curl("GET", "/admin/v1/status").status == 200; }, seconds(10)));

  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
  EXPECT_FALSE(std::filesystem::exists(Socket()));
}

TEST_F(AdminPeerTest, OnlyTheWorkersAccountAndTheAdminGetIn) {
  // The admin account named in admin.sid gets the socket's group.
  std::filesystem::create_directories(Data());
  chmod(Data().c_str(), 0700);
  std::ofstream(Data() / "admin.sid") << kNobody << "\n";
  chmod((Data() / "admin.sid").c_str(), 0600);
  chmod(dir_.path().c_str(), 0711);
  chmod(Run().c_str(), 0711);
  Start();
  struct stat st {};
  ASSERT_EQ(lstat(Socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  const testkit::Account admin{.uid = kNobody, .gid = kNobody};
  // Same group, another account: the socket's mode lets it connect, the
  // peer check closes the connection before reading a byte.
  const testkit::Account other{.uid = kNobody - 1, .gid = kNobody};
  EXPECT_EQ(Curl("GET", "/admin/v1/status", "", admin).status, 200);
  auto refused = Curl("GET", "/admin/v1/status", "", other);
  EXPECT_NE(refused.curl_exit, 0);
  EXPECT_EQ(refused.status, 0) << refused.body;
  EXPECT_EQ(Curl("GET", "/admin/v1/status").status, 200);
}

TEST_F(AdminPeerTest, ASecondWorkerFailsAndTheFirstGoesOn) {
  Start();
  auto second = ServeOnce({"-pair", "127.0.0.1:18443", "-api", "127.0.0.1:18444", "-rtc", ":18555"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("error: admin socket: another worker serves this data directory"), std::string::npos)
      << second.err;
  EXPECT_EQ(Curl("GET", "/admin/v1/status").status, 200);
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

TEST_F(AdminPeerTest, ASquattedNameStopsTheWorkerAndTheClients) {
  std::filesystem::create_directories(Data());
  chmod(Data().c_str(), 0700);
  // Another account's program holds the name in its own directory; a
  // client whose runtime directory points there must not talk to it.
  const auto got = dir_ / "squatter-got";
  ASSERT_EQ(chown(Run().c_str(), kNobody, kNobody), 0);
  std::ofstream(got).close();
  ASSERT_EQ(chown(got.c_str(), kNobody, kNobody), 0);
  chmod(dir_.path().c_str(), 0755);
  testkit::Child squatter(testkit::Account{}.Argv(
      {"socat", "-u", "UNIX-LISTEN:" + Socket().string() + ",fork", "OPEN:" + got.string() + ",append"}));
  ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(Socket()); }, seconds(10)));

  auto serve = ServeOnce();
  EXPECT_EQ(serve.exit_code, 1);
  EXPECT_NE(serve.err.find("belongs to another account"), std::string::npos) << serve.err;

  for (std::vector<std::string> cmd : {std::vector<std::string>{"pair", "-data", Data().string()},
                                       {"reset", "-data", Data().string(), "-level", "owner", "-confirm"}}) {
    auto r = Tavrel(cmd);
    EXPECT_EQ(r.exit_code, 1) << cmd[0];
    EXPECT_NE(r.err.find("admin channel: admin socket: the server is not this data directory's worker"),
              std::string::npos)
        << r.err;
  }
  squatter.Kill();
  EXPECT_EQ(std::filesystem::file_size(got), 0u) << "the squatter was sent a request";
}

TEST_F(AdminPeerTest, ALiveSocketOfOurOwnAccountIsNeverTakenOver) {
  std::filesystem::create_directories(Data());
  testkit::Child squatter({"socat", "UNIX-LISTEN:" + Socket().string() + ",fork", "SYSTEM:true"});
  ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(Socket()); }, seconds(10)));
  auto serve = ServeOnce();
  EXPECT_EQ(serve.exit_code, 1);
  EXPECT_NE(serve.err.find("another worker serves this data directory"), std::string::npos) << serve.err;
  EXPECT_TRUE(std::filesystem::exists(Socket()));
  squatter.Kill();
}

TEST_F(AdminPeerTest, ResetWithoutAWorker) {
  // The owner level through a short-lived worker: no code shown.
  auto owner = Tavrel({"reset", "-data", Data().string(), "-level", "owner", "-confirm"});
  ASSERT_EQ(owner.exit_code, 0) << owner.err;
  EXPECT_NE(owner.out.find("Reset owner done.\n  erased: owner, approved_devices\n"), std::string::npos) << owner.out;
  EXPECT_EQ(owner.out.find("new setup code"), std::string::npos) << owner.out;
  EXPECT_FALSE(std::filesystem::exists(Socket()));

  auto video = Tavrel({"reset", "-data", Data().string(), "-level=video", "-confirm"});
  ASSERT_EQ(video.exit_code, 0) << video.err;
  EXPECT_NE(video.out.find("Reset video done."), std::string::npos) << video.out;

  auto factory = Tavrel({"reset", "-data", Data().string(), "-confirm"});
  ASSERT_EQ(factory.exit_code, 0) << factory.err;
  EXPECT_EQ(factory.out, "Reset done. \"tavrel serve\" will show a new setup code.\n");
  EXPECT_FALSE(std::filesystem::exists(Data() / "tavrel.db"));
  auto lines = ReadJournal(Data());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"level\":\"factory\""), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("\"via\":\"cli\""), std::string::npos) << lines.back();

  // pair without a worker writes the code into the store.
  auto pair = Tavrel({"pair", "-data", Data().string()});
  ASSERT_EQ(pair.exit_code, 0) << pair.err;
  EXPECT_NE(pair.out.find("The code works while \"tavrel serve\" is running."), std::string::npos) << pair.out;
}

TEST_F(AdminPeerTest, UsageAndExitStatuses) {
  const std::string d = Data().string();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{}, 2, "usage: tavrel <command> [flags]\n\n  login     sign in to a camera account"},
      {{"help"}, 2, "\nRun \"tavrel <command> -h\" for flags.\n"},
      {{"VERSION"}, 2, "usage: tavrel"},
      {{"pair", "-h"}, 0, "  -port int\n    \tport of the pairing listener of \"tavrel serve\" (default 8443)\n"},
      {{"reset", "-nosuch"}, 2, "flag provided but not defined: -nosuch\nUsage of reset:\n"},
      {{"reset", "-data", d},
       1,
       "error: reset factory erases everything, the identity included: this becomes a new mini PC in " + d +
           "; pass --confirm to do it\n"},
      {{"reset", "-level=everything", "-confirm"}, 1,
       "error: -level must be owner, accounts, video, recognition or factory\n"},
      {{"serve", "-data", d, "-ntp", "", "-analysis-width", "159"}, 1, "error: -analysis-width must be 160 to 3840\n"},
      {{"serve", "-data", d, "-ntp", "", "-analysis-width", "3841"}, 1, "error: -analysis-width must be 160 to 3840\n"},
      {{"serve", "-data", d, "-ntp", "", "-tz", "Nowhere/Atlantis"}, 1, "error: -tz: "},
      {{"serve", "-data", d, "-ntp", "", "-hd-warm", "10"}, 2, "invalid value \"10\" for flag -hd-warm"},
      {{"serve", "-data", d, "-ntp", "", "-log-file", "/proc/nope/x.log"}, 1, "error: -log-file: "},
  };
  for (const auto& c : cases) {
    auto r = Tavrel(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.exit_code, c.exit) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << r.err;
    if (c.exit == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Data() / "tavrel.db")) << "a refused serve opened the store";
}

// -keep-awake holds a logind sleep inhibitor for the whole run; a fake
// logind on a private bus records the call and its release.
TEST_F(AdminPeerTest, KeepAwakeHoldsASleepInhibitor) {
  const std::string bus = "unix:path=" + (dir_ / "bus").string();
  const auto record = dir_ / "inhibit.txt";
  testkit::Child daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus});
  ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(dir_ / "bus"); }, seconds(10)));
  testkit::Child logind({"/usr/bin/python3", std::string(TAVREL_TESTDATA) + "/fake_logind.py", bus, record.string()});
  logind.WaitLine("ready", seconds(20));

  auto argv = Serve({"-keep-awake"});
  argv.insert(argv.begin() + 1, "DBUS_SYSTEM_BUS_ADDRESS=" + bus);
  hub_ = std::make_unique<testkit::Process>(*ns_, argv, (dir_ / "serve.log").string());
  ASSERT_TRUE(WaitListening(1)) << hub_->Log();
  auto read = [&] {
    std::ifstream in(record);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(), "sleep|Tavrelon|the worker is running|block\n");
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
  EXPECT_TRUE(testkit::WaitUntil([&] { return read().find("released\n") != std::string::npos; }, seconds(10)))
      << read();
}

TEST_F(AdminPeerTest, KeepAwakeWithoutLogindOnlyWarns) {
  auto argv = Serve({"-keep-awake"});
  argv.insert(argv.begin() + 1, "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string());
  hub_ = std::make_unique<testkit::Process>(*ns_, argv, (dir_ / "serve.log").string());
  ASSERT_TRUE(WaitListening(1)) << hub_->Log();
  EXPECT_NE(hub_->Log().find("WARN keep-awake: logind: "), std::string::npos) << hub_->Log();
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

// An update that did not become healthy is journalled and ends serve
// before the store or any listener opens.
TEST_F(AdminPeerTest, ARolledBackUpdateEndsServeBeforeAnyListener) {
  struct Case {
    bool previous_exists;
    std::string error;
  };
  const Case cases[] = {
      {true, "error: update to 0.3.2 did not become healthy: the previous binary is back\n"},
      {false, "error: update to 0.3.2 failed and rolling back failed too: "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(Data());
    std::filesystem::create_directories(Data());
    chmod(Data().c_str(), 0700);
    // The installed program is a copy of this build: only a marker naming
    // the running program may roll back.
    const auto exe = dir_ / "tavrel-installed";
    std::filesystem::copy_file(TAVREL_BIN, exe, std::filesystem::copy_options::overwrite_existing);
    if (c.previous_exists) std::ofstream(exe.string() + ".previous") << "old";
    // First started long ago: past the trial window, so this start rolls back.
    json::Json marker = {{"from", "0.3.1"}, {"to", "0.3.2"},         {"exe", exe.string()},
                         {"previous", exe.string() + ".previous"}, {"at_ms", 1'000}, {"starts", 1},
                         {"first_start_ms", 1'000}};
    std::ofstream(Data() / "update-pending.json") << marker.dump();

    auto argv = Serve();
    std::replace(argv.begin(), argv.end(), std::string(TAVREL_BIN), exe.string());
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_->name()});
    auto r = testkit::Run(argv, {}, seconds(30));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Data() / "tavrel.db")) << "the store was opened";
    EXPECT_FALSE(std::filesystem::exists(Socket())) << "the admin socket was bound";
    auto lines = ReadJournal(Data());
    ASSERT_EQ(lines.size(), 1u);
    auto entry = json::Parse(lines[0]);
    EXPECT_EQ(entry.at("action"), "update.rollback");
    EXPECT_EQ(entry.at("via"), "worker");
    EXPECT_EQ(entry.at("detail"), json::Json::array({"0.3.1", "0.3.2"}));
    if (c.previous_exists) {
      std::ifstream in(exe);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    }
    std::filesystem::remove(exe);
    std::filesystem::remove(exe.string() + ".failed");
  }
}

// A worker of another account lets its own account and its admin in, and
// root only if root were the worker: admin.sid naming root changes nothing.
TEST_F(AdminPeerTest, RootIsRefusedByAWorkerOfAnotherAccount) {
  std::filesystem::create_directories(Data());
  std::ofstream(Data() / "admin.sid") << "0\n";
  chmod((Data() / "admin.sid").c_str(), 0600);
  for (const auto& p : {dir_.path(), Data(), Data() / "admin.sid", Run()}) {
    ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0) << p;
  }
  chmod(dir_.path().c_str(), 0711);
  chmod(Data().c_str(), 0700);
  testkit::SharedDir bin;
  auto argv = Serve();
  std::replace(argv.begin(), argv.end(), std::string(TAVREL_BIN), bin.Copy(TAVREL_BIN).string());
  argv.insert(argv.end(), {"-pair", "127.0.0.1:0", "-api", "127.0.0.1:0", "-rtc", ":0"});
  hub_ = std::make_unique<testkit::Process>(*ns_, testkit::Account{}.Argv(argv), (dir_ / "serve.log").string());
  ASSERT_TRUE(WaitListening(1)) << hub_->Log();

  EXPECT_EQ(Curl("GET", "/admin/v1/status", "", testkit::Account{}).status, 200);
  auto root = Curl("GET", "/admin/v1/status");
  EXPECT_NE(root.curl_exit, 0);
  EXPECT_EQ(root.status, 0) << root.body;
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

}  // namespace
}  // namespace tavrel::worker
