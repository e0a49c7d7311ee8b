// cloud, alarms and netcheck: the direct cloud paths against the fake
// cloud, the commands of the built program, and the requests alarms sends
// to a worker (a canned admin socket that records them).
#include "cloud.h"
#include "console_testing.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "cloud/cloud_link.h"
#include "platform/admin_socket.h"
#include "testkit/fake_cloud.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;

class CloudCommandTest : public ::testing::Test {
 protected:
  CloudCommandTest() {
    fs::create_directories(Run());
    fs::permissions(Run(), fs::perms::owner_all);
    files_.data = Data().string();
    files_.options.allow_http = true;
  }
  fs::path Data() const { return dir_ / "data"; }
  fs::path Run() const { return dir_ / "run"; }
  testkit::Result Tavrel(std::vector<std::string> args, std::string_view input = {}) const {
    std::vector<std::string> argv = {"env", "-u", "TAVREL_CLOUD_URL", "XDG_RUNTIME_DIR=" + Run().string(),
                                     "XDG_STATE_HOME=" + (dir_ / "state").string(), TAVREL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv, input, std::chrono::seconds(40));
  }
  // What a direct path printed, or its error after "error: ".
  std::string Direct(const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    std::string err;
    try {
      run();
    } catch (const std::exception& e) {
      err = std::string("error: ") + e.what() + "\n";
    }
    return testing::internal::GetCapturedStdout() + err;
  }

  testkit::TempDir dir_;
  CloudFiles files_;
};

TEST_F(CloudCommandTest, UsageAndRefusalsBeforeAnythingIsSent) {
  const std::string d = Data().string();
  const std::string token513(513, 't');
  std::ofstream(dir_ / "open.token") << "abc";
  chmod((dir_ / "open.token").c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {{"cloud"}, 2, "usage: tavrel cloud <command> [flags]\n\n  link <token>   link this mini PC"},
      {{"cloud", "linkx"}, 2, "usage: tavrel cloud <command> [flags]\n"},
      {{"cloud", "link", "-data", d}, 1, "error: link token required: tavrel cloud link <token>\n"},
      {{"cloud", "link", "abc", "-data", d}, 1, "error: cloud URL required: set TAVREL_CLOUD_URL or pass -url\n"},
      {{"cloud", "link", token513, "-url", "https://c.example", "-data", d}, 1,
       "error: link token is longer than 512 bytes\n"},
      {{"cloud", "link", "@" + (dir_ / "open.token").string(), "-url", "https://c.example", "-data", d}, 1,
       "error: link token file " + (dir_ / "open.token").string() + " is readable by others: chmod 600 it\n"},
      {{"alarms", "-data", d}, 1, "usage: tavrel alarms [flags] list | on <did> | off <did> | selftest <did>\nerror: missing subcommand\n"},
      {{"alarms", "-data", d, "on"}, 1, "error: missing camera id\n"},
      {{"alarms", "-data", d, "list"}, 1, "error: no worker is running on this data directory\n"},
      {{"alarms", "-data", d, "frob"}, 1, "usage: tavrel alarms [flags]"},
  };
  for (const auto& c : cases) {
    auto r = Tavrel(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // A token with a line break never gets anywhere, also from standard input.
  auto piped = Tavrel({"cloud", "link", "-", "-url", "https://c.example", "-data", d}, "\n");
  EXPECT_EQ(piped.err, "error: link token is empty\n");
}

TEST_F(CloudCommandTest, DirectLinkStatusAndUnlink) {
  testkit::FakeCloud cloud(nullptr);
  EXPECT_EQ(Direct([&] { CloudStatusDirect(files_); }).rfind("worker id: ", 0), 0u);
  EXPECT_NE(Direct([&] { CloudStatusDirect(files_); }).find("\ncloud:     not linked\n"), std::string::npos);

  auto linked = Direct([&] { CloudLinkDirect(files_, cloud.BaseUrl(), "tok", "Hub"); });
  EXPECT_NE(linked.find("to account acct_owner\nRestart \"tavrel serve\" to go online.\n"), std::string::npos)
      << linked;
  auto link = cloud::LoadCloudLink(Data() / "cloud.json");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->account_id, "acct_owner");

  cloud.Respond("GET /v1/ice", 200, R"({"ice_servers":[],"ttl":60})");
  auto status = Direct([&] { CloudStatusDirect(files_); });
  EXPECT_NE(status.find("cloud:    " + cloud.BaseUrl() + "\naccount:  acct_owner\nstatus:    accepted by cloud\n"),
            std::string::npos)
      << status;

  cloud.Respond("POST /v1/workers/unlink", 503, R"({"error":{"code":"down","message":"later"}})");
  auto kept = Direct([&] { CloudUnlinkDirect(files_, false); });
  EXPECT_NE(kept.find("(use -force to forget the link locally anyway)\n"), std::string::npos) << kept;
  EXPECT_TRUE(fs::exists(Data() / "cloud.json"));
  auto forced = Direct([&] { CloudUnlinkDirect(files_, true); });
  EXPECT_EQ(forced.rfind("warning: the cloud still lists this mini PC: ", 0), 0u) << forced;
  EXPECT_NE(forced.find("\nUnlinked.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(Data() / "cloud.json"));
  EXPECT_EQ(Direct([&] { CloudUnlinkDirect(files_, false); }), "not linked\n");

  cloud.Respond("POST /v1/workers/link", 409, R"({"error":{"code":"worker_limit","message":"one"}})");
  EXPECT_EQ(Direct([&] { CloudLinkDirect(files_, cloud.BaseUrl(), "tok", "Hub"); }),
            "error: this account already has a mini PC: remove it in the app first (one mini PC per account)\n");
}

TEST_F(CloudCommandTest, StatusOfALinkOfAnotherKey) {
  cloud::SaveCloudLink(Data() / "cloud.json", {"https://c.example", std::string(32, '0'), "acct"});
  auto r = Tavrel({"cloud", "status", "-data", Data().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("cloud:    https://c.example\naccount:  acct\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "error: the link belongs to another identity key; unlink and link again\n");
}

TEST_F(CloudCommandTest, StatusThroughARunningWorker) {
  RunningWorker hub(Data(), Run(), dir_ / "state");
  ASSERT_TRUE(hub.ready());
  auto r = Tavrel({"cloud", "status", "-data", Data().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "worker id: " + hub.worker().WorkerId() + "\ncloud:     not linked\n");
  // The worker's error is the command's, never bypassed: a link whose cloud
  // cannot be told (nothing listens there) is refused by the worker.
  cloud::SaveCloudLink(Data() / "cloud.json", {"https://127.0.0.1:1", hub.worker().WorkerId(), "acct"});
  auto unlink = Tavrel({"cloud", "unlink", "-data", Data().string()});
  EXPECT_EQ(unlink.exit_code, 1);
  EXPECT_NE(unlink.err.find("(use -force to forget the link locally anyway)"), std::string::npos) << unlink.err;
}

TEST_F(CloudCommandTest, StatusSaysOnlineWhileTheRelayLinkIsUp) {
  testkit::FakeCloud cloud(nullptr);
  // The direct link uses the same identity as the worker started after it.
  setenv("XDG_RUNTIME_DIR", Run().c_str(), 1);
  setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  Direct([&] { CloudLinkDirect(files_, cloud.BaseUrl(), "tok", "Hub"); });
  ASSERT_TRUE(fs::exists(Data() / "cloud.json"));
  RunningWorker hub(Data(), Run(), dir_ / "state", {}, [](worker::Config& c) { c.allow_insecure_cloud = true; });
  ASSERT_TRUE(hub.ready());
  ASSERT_TRUE(cloud.WaitForHandshakes(1, std::chrono::seconds(10)));
  std::string out;
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        out = Tavrel({"cloud", "status", "-data", Data().string()}).out;
        return out.find("\nonline:   true\n") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << out;
}

// A worker stand-in on the data directory's socket: answers each request
// 200 "{}" and keeps what it got.
class RecordingAdmin {
 public:
  explicit RecordingAdmin(const fs::path& data) : sock_(platform::ListenAdmin(data, std::nullopt)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(sock_.fd(), nullptr, nullptr);
        if (c < 0) return;
        char buf[8192];
        ssize_t n = read(c, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          got_.append(buf, static_cast<size_t>(n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
                                  "Connection: close\r\n\r\n{\"b\":1,\"a\":2}";
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~RecordingAdmin() {
    shutdown(sock_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  platform::AdminSocket sock_;
  std::thread thread_;
  std::mutex mu_;
  std::string got_;
};

TEST_F(CloudCommandTest, AlarmsTakeFlagsAfterTheCameraId) {
  fs::create_directories(Data());
  setenv("XDG_RUNTIME_DIR", Run().c_str(), 1);
  RecordingAdmin admin(Data());
  auto r = Tavrel({"alarms", "-data", Data().string(), "on", "a/b", "-notify=false"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"a\": 2,\n  \"b\": 1\n}\n") << "the reply, sorted and indented";
  const std::string got = admin.Got();
  EXPECT_NE(got.find("PUT /admin/v1/cameras/a%2Fb/alarm-listening HTTP/1.1"), std::string::npos) << got;
  EXPECT_NE(got.find("{\"enabled\":true,\"notify\":false}"), std::string::npos) << got;
  auto test = Tavrel({"alarms", "-data", Data().string(), "selftest", "cam1", "-pattern", "t4", "-seconds", "5"});
  ASSERT_EQ(test.exit_code, 0) << test.err;
  EXPECT_NE(admin.Got().find("{\"level_db\":-30,\"pattern\":\"t4\",\"seconds\":5}"), std::string::npos)
      << admin.Got();
}

// With no router and no STUN server answering, netcheck still prints its
// report.
TEST(NetcheckTest, PrintsItsReportWhenNothingAnswers) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for a network namespace";
  testkit::Netns ns(testkit::UniqueName("nck"));
  auto r = testkit::Run({"ip", "netns", "exec", ns.name(), TAVREL_BIN, "netcheck", "-stun", "127.0.0.1:9"},
                        {}, std::chrono::seconds(40));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = json::Parse(r.out);
  EXPECT_TRUE(j.is_object());
  EXPECT_TRUE(j.contains("errors")) << r.out;
}

}  // namespace
}  // namespace tavrel::cmd
