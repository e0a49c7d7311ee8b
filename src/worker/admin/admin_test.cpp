// The admin-only handlers through the admin socket of a running worker,
// and the admin client against canned servers.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "platform/admin_socket.h"
#include "release/manifest.h"
#include "release/marker.h"
#include "release/test_http_server.h"
#include "release/test_release_key.h"
#include "sharing/test_signer.h"
#include "store/cameras.h"
#include "store/recording.h"
#include "store/sharing.h"
#include "testkit/fake_provider.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/admin/admin_client.h"
#include "worker/admin/admin_pprof.h"
#include "worker/admin/journal.h"
#include "worker/owner/owner_api_testing.h"
#include "worker/owner/owner_devices.h"
#include "worker/worker.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

class AdminTest : public ::testing::Test {
 protected:
  AdminTest() {
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    std::filesystem::create_directories(dir_ / "run");
    chmod((dir_ / "run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  }
  ~AdminTest() override {
    if (run_.valid()) {
      stop_.request_stop();
      run_.wait_for(seconds(20));
    }
    unsetenv("XDG_RUNTIME_DIR");
  }

  std::filesystem::path Data() const { return dir_ / "data"; }

  Worker& StartWorker(const std::function<void(Config&)>& configure = nullptr) {
    Config c;
    c.data_dir = Data();
    c.pair_addr = "127.0.0.1:0";
    c.api_addr = "127.0.0.1:0";
    c.rtc.listen = ":0";
    c.clock = &clock_;
    c.new_mihome = [this](const MiHomeDeps&) {
      auto p = std::make_unique<testkit::FakeProvider>();
      mihome_ = p.get();
      return p;
    };
    if (configure) configure(c);
    worker_ = Worker::New(c);
    worker_->shares().SetSharedViewers(viewers_);
    run_ = std::async(std::launch::async, [w = worker_.get(), token = stop_.get_token()] { return w->Run(token); });
    EXPECT_TRUE(platform::AdminRunning(Data()) || [&] {
      for (int i = 0; i < 200 && !platform::AdminRunning(Data()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return platform::AdminRunning(Data());
    }());
    return *worker_;
  }

  json::Json Do(std::string_view method, std::string_view path, const json::Json& body = nullptr) {
    return AdminDo(Data(), method, path, body);
  }
  // The worker's error reply as status and code.
  std::pair<int, std::string> Refused(std::string_view method, std::string_view path,
                                      const json::Json& body = nullptr) {
    try {
      Do(method, path, body);
    } catch (const AdminError& e) {
      return {e.status(), e.code() + ": " + e.message()};
    }
    return {200, ""};
  }

  // GET over the socket with curl: status and body, for replies that are
  // not JSON.
  std::pair<int, std::string> CurlGet(const std::string& path, int max_seconds = 10) {
    auto r = testkit::Run({"curl", "-s", "--max-time", std::to_string(max_seconds), "--unix-socket",
                           platform::AdminAddress(Data()).string(), "-w", "\n%{http_code} %{content_type}",
                           "http://tavrel" + path});
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {0, r.out};
    return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl) + "\n" + r.out.substr(r.out.find(' ', nl) + 1)};
  }

  testkit::TempDir dir_;
  base::FakeClock clock_;
  testkit::FakeProvider* mihome_ = nullptr;
  std::shared_ptr<RecordingViewers> viewers_ = std::make_shared<RecordingViewers>();
  std::stop_source stop_;
  std::unique_ptr<Worker> worker_;
  std::future<RunEnd> run_;
};

TEST_F(AdminTest, NoWorkerIsToldApartWithoutSendingAnything) {
  try {
    Do("GET", "/admin/v1/status");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrNoWorker)) << e.what();
  }
  EXPECT_FALSE(platform::AdminRunning(Data()));
}

TEST_F(AdminTest, EventsPageNewestFirst) {
  Worker& w = StartWorker();
  for (auto [kind, at] : std::vector<std::pair<const char*, int64_t>>{{"a", 5}, {"b", 5}, {"c", 7}}) {
    store::AddSystemEvent(w.store(), {0, kind, "", at, ""});
  }
  auto page = Do("GET", "/admin/v1/events?limit=2");
  ASSERT_EQ(page.at("items").size(), 2u);
  EXPECT_EQ(page["items"][0].at("kind"), "c");
  EXPECT_EQ(page["items"][1].at("kind"), "b");
  ASSERT_TRUE(page.at("next").is_string());
  auto rest = Do("GET", "/admin/v1/events?limit=2&cursor=" + page["next"].get<std::string>());
  ASSERT_EQ(rest.at("items").size(), 1u);
  EXPECT_EQ(rest["items"][0].at("kind"), "a");
  EXPECT_TRUE(rest.at("next").is_null());
  EXPECT_EQ(Do("GET", "/admin/v1/events?cursor=").at("items").size(), 3u);

  const std::pair<const char*, const char*> refused[] = {
      {"limit=0", "limit is 1 to 200"},        {"limit=201", "limit is 1 to 200"},
      {"limit=x", "limit is 1 to 200"},        {"limit=5&limit=6", "limit and cursor only"},
      {"foo=1", "limit and cursor only"},      {"limit=%zz", "limit and cursor only"},
      {"cursor=abc", "cursor is not valid"},   {"cursor=12", "cursor is not valid"},
      {"cursor=0.5", "cursor is not valid"},   {"cursor=5.-1", "cursor is not valid"},
  };
  for (auto [query, message] : refused) {
    auto [status, text] = Refused("GET", std::string("/admin/v1/events?") + query);
    EXPECT_EQ(status, 422) << query;
    EXPECT_EQ(text, std::string("invalid_request: ") + message) << query;
  }
}

TEST_F(AdminTest, PauseAndResumeRecordOnlyChanges) {
  Worker& w = StartWorker();
  EXPECT_EQ(Do("POST", "/admin/v1/recording/pause").at("paused"), true);
  EXPECT_EQ(Do("POST", "/admin/v1/recording/pause", json::Json::object()).at("paused"), true);
  EXPECT_EQ(Refused("POST", "/admin/v1/recording/pause", {{"x", 1}}).first, 422);
  EXPECT_EQ(Do("POST", "/admin/v1/recording/resume").at("paused"), false);
  EXPECT_EQ(Do("POST", "/admin/v1/recording/resume").at("paused"), false);
  EXPECT_EQ(w.store().Meta("recording_paused"), "false");

  auto events = store::SystemEvents(w.store(), 10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "recording.resumed");
  EXPECT_EQ(events[1].kind, "recording.paused");
  auto journal = ReadJournal(Data());
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_NE(journal[0].find("\"action\":\"recording.pause\""), std::string::npos);
  EXPECT_NE(journal[1].find("\"action\":\"recording.resume\""), std::string::npos);
}

TEST_F(AdminTest, PairGivesACodeUntilPaired) {
  Worker& w = StartWorker();
  auto first = Do("POST", "/admin/v1/pair");
  const std::string code = first.at("code");
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(first.at("worker_id"), w.WorkerId());
  EXPECT_TRUE(first.at("host_port").is_string());
  EXPECT_NE(Do("POST", "/admin/v1/pair", json::Json::object()).at("code"), "") << "an empty object is no body";
  EXPECT_EQ(Refused("POST", "/admin/v1/pair", {{"code", "1"}}).first, 422);

  store::UpdatePairing(w.store(), [](store::Pairing& p) {
    p.paired = true;
    p.owner_name = "Ana's phone";
    p.owner_public_key = base::Bytes(65, 4);
  });
  try {
    Do("POST", "/admin/v1/pair");
    FAIL() << "paired hub gave a code";
  } catch (const AdminError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.code(), "already_paired");
    EXPECT_STREQ(e.what(), "this mini PC has an owner; reset --level owner to pair another device (already_paired)");
  }
}

TEST_F(AdminTest, CloudAnnounceSwitchAndResetConfirmation) {
  StartWorker();
  auto cloud = Do("GET", "/admin/v1/cloud");
  EXPECT_EQ(cloud.at("linked"), false);
  EXPECT_EQ(cloud.at("announce"), true);
  EXPECT_FALSE(cloud.contains("url"));
  EXPECT_FALSE(cloud.contains("account_id"));
  EXPECT_EQ(Refused("PUT", "/admin/v1/cloud", json::Json::object()),
            std::make_pair(422, std::string("invalid_request: announce is required")));
  EXPECT_EQ(Refused("PUT", "/admin/v1/cloud", {{"announce", nullptr}}).first, 422);
  EXPECT_EQ(Do("PUT", "/admin/v1/cloud", {{"announce", false}}).at("announce"), false);
  EXPECT_EQ(Do("GET", "/admin/v1/cloud").at("announce"), false);

  auto [status, text] = Refused("POST", "/admin/v1/reset", {{"level", "owner"}, {"confirm", "nope"}});
  EXPECT_EQ(status, 422);
  EXPECT_EQ(text,
            "invalid_request: level is owner, accounts, video, recognition or factory, and confirm is the worker_id");
}

TEST_F(AdminTest, GrantBlockAndUnblockRecordOnlyChanges) {
  Worker& w = StartWorker();
  store::StoredGrant g;
  g.id = "g1";
  g.account_id = "acct-7";
  g.version = 2;
  g.account_key = base::Bytes(65, 4);
  g.state = "active";
  g.issued_ms = 1'000'000;
  g.received_ms = 2'000'000;
  store::PutGrant(w.store(), g);
  store::SeenDevice(w.store(), "g1", "Ana's phone", 5);

  auto list = Do("GET", "/admin/v1/grants");
  ASSERT_EQ(list.at("items").size(), 1u);
  auto item = list["items"][0];
  EXPECT_EQ(item.at("grant_id"), "g1");
  EXPECT_EQ(item.at("received_at"), 2000);
  EXPECT_EQ(item.at("blocked"), false);
  EXPECT_EQ(item.at("role"), "viewer");
  EXPECT_EQ(item.at("devices")[0].at("name"), "Ana's phone");
  EXPECT_TRUE(list.at("next").is_null());

  EXPECT_EQ(Do("POST", "/admin/v1/grants/g1/block").at("blocked"), true);
  EXPECT_EQ(Do("POST", "/admin/v1/grants/g1/block", json::Json::object()).at("blocked"), true);
  // Each block closes the grant's viewers, also when it was blocked.
  EXPECT_EQ(viewers_->TakeClosed(), (std::vector<std::string>{"g1", "g1"}));
  EXPECT_TRUE(store::GrantBlocked(w.store(), "g1"));
  EXPECT_EQ(Do("POST", "/admin/v1/grants/g1/unblock").at("blocked"), false);
  EXPECT_EQ(Do("POST", "/admin/v1/grants/g1/unblock").at("blocked"), false);
  EXPECT_TRUE(viewers_->TakeClosed().empty());

  auto events = store::SystemEvents(w.store(), 10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, "share.blocked");
  EXPECT_EQ(events[1].detail, "acct-7");
  EXPECT_EQ(events[0].kind, "share.unblocked");
  auto journal = ReadJournal(Data());
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_NE(journal[0].find("\"action\":\"grant.block\""), std::string::npos) << journal[0];
  EXPECT_NE(journal[0].find("\"g1\""), std::string::npos) << journal[0];
  EXPECT_NE(journal[1].find("\"action\":\"grant.unblock\""), std::string::npos) << journal[1];

  // A 65-character id names no grant, even a stored one.
  g.id = std::string(65, 'a');
  store::PutGrant(w.store(), g);
  for (const std::string& id : {std::string(65, 'a'), std::string("nosuch")}) {
    EXPECT_EQ(Refused("POST", "/admin/v1/grants/" + id + "/block"),
              std::make_pair(404, std::string("not_found: no such grant")));
  }
  EXPECT_EQ(Refused("POST", "/admin/v1/grants/g1/block", {{"x", 1}}).first, 422);
}

TEST_F(AdminTest, SessionImportReachesTheMiHomeProvider) {
  StartWorker();
  ASSERT_NE(mihome_, nullptr);
  const std::string token(4'096, 't');
  EXPECT_EQ(Do("POST", "/admin/v1/accounts/mihome/session", {{"user_id", "42"}, {"pass_token", token}}).at("user_id"),
            "42");
  EXPECT_EQ(mihome_->CurrentSession().pass_token, token);
  EXPECT_EQ(Do("POST", "/admin/v1/xiaomi/session", {{"user_id", "43"}, {"pass_token", "p"}}).at("user_id"), "43");
  EXPECT_EQ(mihome_->imports(), 2);

  const std::string required = "invalid_request: user_id and pass_token are required";
  EXPECT_EQ(Refused("POST", "/admin/v1/xiaomi/session", {{"user_id", "1"}, {"pass_token", token + "t"}}),
            std::make_pair(422, required));
  EXPECT_EQ(Refused("POST", "/admin/v1/xiaomi/session", {{"user_id", ""}, {"pass_token", "p"}}),
            std::make_pair(422, required));
  EXPECT_NE(Refused("POST", "/admin/v1/xiaomi/session").first, 200) << "no body";
  EXPECT_EQ(Refused("POST", "/admin/v1/accounts/rtsp/session", {{"user_id", "1"}, {"pass_token", "p"}}),
            std::make_pair(404, std::string("not_found: no such provider with a session to import")));
  mihome_->QueueImport(std::make_exception_ptr(Error(provider::kErrAccountOrPassword)));
  EXPECT_EQ(Refused("POST", "/admin/v1/xiaomi/session", {{"user_id", "1"}, {"pass_token", "p"}}),
            std::make_pair(401, std::string("wrong_credentials: Mi Home did not accept the session")));
  EXPECT_EQ(mihome_->imports(), 3) << "refusals before the import never reach the provider";
}

TEST(ProfileSecondsTest, DefaultsAndCaps) {
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 30}, {"", 30}, {"x", 30}, {"0", 30}, {"-3", 30}, {"1", 1}, {"120", 120}, {"500", 120}, {"5s", 30},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(ProfileSeconds(value).count(), want) << value.value_or("(none)");
  }
}

TEST_F(AdminTest, ProfilesOneAtATimeAndLeaveNoFile) {
  StartWorker();
  auto first = std::async(std::launch::async, [&] { return CurlGet("/admin/v1/debug/pprof/profile?seconds=2"); });
  // The second asks while the first runs.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        for (const auto& e : std::filesystem::directory_iterator(Data())) {
          if (e.path().filename().string().rfind("pprof-", 0) == 0) return true;
        }
        return false;
      },
      seconds(5)));
  auto second = CurlGet("/admin/v1/debug/pprof/profile?seconds=1");
  EXPECT_EQ(second.first, 409);
  EXPECT_NE(second.second.find("a CPU profile is already running"), std::string::npos) << second.second;
  auto [status, body] = first.get();
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("application/octet-stream"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(Data())) {
    EXPECT_NE(e.path().filename().string().rfind("pprof-", 0), 0u) << "left behind: " << e.path();
  }

  // A client that goes ends the profile then: the next one may start.
  CurlGet("/admin/v1/debug/pprof/profile?seconds=100", 1);
  EXPECT_TRUE(testkit::WaitUntil([&] { return CurlGet("/admin/v1/debug/pprof/profile?seconds=1").first == 200; },
                                 seconds(5)));
  auto heap = CurlGet("/admin/v1/debug/pprof/heap?debug=1&gc=1");
  EXPECT_NE(heap.second.find("<malloc"), std::string::npos);
  EXPECT_NE(heap.second.find("text/plain; charset=utf-8"), std::string::npos);
  auto none = CurlGet("/admin/v1/debug/pprof/nosuch");
  EXPECT_EQ(none.first, 404);
  EXPECT_NE(none.second.find("no such profile"), std::string::npos);
}

// A canned server on the data directory's socket: answers one request
// with reply and closes.
class CannedServer {
 public:
  CannedServer(const std::filesystem::path& data_dir, std::string reply) : reply_(std::move(reply)) {
    sock_ = platform::ListenAdmin(data_dir, std::nullopt);
    thread_ = std::thread([this] {
      int c = accept(sock_.fd(), nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      [[maybe_unused]] ssize_t n = read(c, buf, sizeof buf);
      for (size_t off = 0; off < reply_.size();) {
        ssize_t w = send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      close(c);
    });
  }
  ~CannedServer() {
    shutdown(sock_.fd(), SHUT_RDWR);
    thread_.join();
  }

 private:
  std::string reply_;
  platform::AdminSocket sock_;
  std::thread thread_;
};

std::string Reply(int status, const std::string& body, size_t declared) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(declared) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(AdminTest, OwnerDevicesListAndRemoval) {
  sharing::testing::TestKey phone, tablet;
  {
    auto s = store::Store::Open(Data());
    store::UpdatePairing(*s, [&](store::Pairing& p) {
      p.paired = true;
      p.owner_public_key = phone.Public();
      p.owner_name = "Phone";
      p.paired_at = 1'700'000'000;
    });
    OwnerDeviceList(*s).Put(tablet.Public(), "Tablet", 1'700'000'000'500);
  }
  StartWorker();
  const std::string id = DeviceId(tablet.Public());
  EXPECT_EQ(Do("GET", "/admin/v1/owner"),
            (json::Json{{"account_id", nullptr},
                        {"account_email", nullptr},
                        {"items",
                         {{{"id", DeviceId(phone.Public())}, {"name", "Phone"}, {"paired", true},
                           {"added_ms", 1'700'000'000'000}},
                          {{"id", id}, {"name", "Tablet"}, {"paired", false}, {"added_ms", 1'700'000'000'500}}}}}));
  Do("DELETE", "/admin/v1/owner/devices/" + id);
  EXPECT_EQ(Do("GET", "/admin/v1/owner")["items"].size(), 1u);
  EXPECT_EQ(Refused("DELETE", "/admin/v1/owner/devices/" + id),
            (std::pair<int, std::string>{404, "not_found: no such device"}));
  const auto journal = ReadJournal(Data());
  ASSERT_FALSE(journal.empty());
  auto last = json::Parse(journal.back());
  EXPECT_EQ(last["action"], "owner.device_removed");
  EXPECT_EQ(last["via"], "admin");
}

TEST_F(AdminTest, ClientRefusesCutAndOversizedReplies) {
  std::filesystem::create_directories(Data());
  struct Case {
    std::string name;
    std::string reply;
    std::string error;  // empty: succeeds
  };
  const std::string big(kAdminReplyLimit + 1, ' ');
  const Case cases[] = {
      {"whole", Reply(200, "{\"a\":1}", 7), ""},
      {"empty", Reply(200, "", 0), ""},
      {"cut short", Reply(200, "{\"a\":1", 20), "admin channel: "},
      {"past 4 MiB", Reply(200, big, big.size()), "admin channel: reply larger than 4 MiB"},
      {"not json", Reply(200, "nope", 4), "admin channel: reply: "},
      {"error object", Reply(409, R"({"error":{"code":"already_paired","message":"x"}})", 49), "x (already_paired)"},
      {"error not json", Reply(500, "<html>", 6), " ()"},
  };
  for (const auto& c : cases) {
    CannedServer server(Data(), c.reply);
    std::string error;
    json::Json got;
    try {
      got = AdminDo(Data(), "GET", "/admin/v1/status");
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    }
    if (c.name == "whole") {
      EXPECT_EQ(got.at("a"), 1);
    }
    if (c.name == "empty") {
      EXPECT_TRUE(got.is_null());
    }
  }
}


// Updates through the admin socket: the status, the check and the apply
// against a release server on loopback (plain http, allowed like an
// insecure cloud), and the confirmation after a start.
class UpdateAdminTest : public AdminTest {
 protected:
  Worker& Start(bool with_url = true) {
    return StartWorker([&](Config& c) {
      if (with_url) c.update_url = server_.Url("/manifest");
      c.allow_insecure_cloud = true;
      c.release_key = key_.PublicText();
      c.executable = exe_;
      c.update_confirm_after = std::chrono::seconds(10);
    });
  }
  void Manifest(const std::string& version) {
    release::Manifest m;
    m.version = version;
    m.artifacts["linux/amd64"] = key_.ArtifactFor("new program", server_.Url("/tavrel"));
    server_.Set("/manifest", {200, key_.Envelope(m.ToJson()), ""});
    server_.Set("/tavrel", {200, "new program", ""});
  }
  std::filesystem::path Exe() const { return exe_; }

  release::testing::HttpServer server_;
  release::testing::ReleaseKey key_;
  std::filesystem::path exe_ = dir_ / "bin" / "tavrel";
};

TEST_F(UpdateAdminTest, WithoutAnAddressNothingIsCheckedOrApplied) {
  Start(false);
  const json::Json empty = json::Parse(R"({"current":"0.3.2","latest":null,"available":false,"url":null,
      "notes":null,"checked_at_ms":null,"error":null,"verified":false,"applicable":false})");
  EXPECT_EQ(Do("GET", "/admin/v1/update"), empty);
  EXPECT_EQ(Do("POST", "/admin/v1/update/check"), empty);
  EXPECT_EQ(Do("GET", "/admin/v1/status")["update"], json::Parse(R"({"latest":null,"available":false})"));
  EXPECT_EQ(Refused("POST", "/admin/v1/update/apply"),
            std::make_pair(409, std::string("no_update_url: no update URL is configured (serve -update-url)")));
}

TEST_F(UpdateAdminTest, ABuildWithoutAReleaseKeyRefusesToApply) {
  Manifest("0.4.0");
  StartWorker([&](Config& c) {
    c.update_url = server_.Url("/manifest");
    c.allow_insecure_cloud = true;
    c.release_key = "";
  });
  std::ofstream(Data() / "service.json") << "{}";
  EXPECT_EQ(Refused("POST", "/admin/v1/update/apply"),
            std::make_pair(409, std::string("no_release_key: this build has no release key: it cannot verify updates")));
  const json::Json status = Do("POST", "/admin/v1/update/check");
  EXPECT_EQ(status["latest"], "0.4.0");  // read, unverified
  EXPECT_EQ(status["verified"], false);
  EXPECT_EQ(status["applicable"], false);
}

TEST_F(UpdateAdminTest, ApplyRefusalsInOrder) {
  Manifest("0.3.2");
  Start();
  EXPECT_EQ(Refused("POST", "/admin/v1/update/apply").second.rfind("not_a_service: ", 0), 0u);
  std::ofstream(Data() / "service.json") << "{}";
  EXPECT_EQ(Refused("POST", "/admin/v1/update/apply"), std::make_pair(409, std::string("update_refused: not_newer")));
  EXPECT_EQ(Refused("POST", "/admin/v1/update/apply", json::Parse(R"({"x":1})")).first, 422);
  EXPECT_FALSE(release::ReadMarker(Data()));
}

TEST_F(UpdateAdminTest, ApplyInstallsJournalsAndRestarts) {
  std::filesystem::create_directories(Exe().parent_path());
  std::ofstream(Exe()) << "old program";
  Manifest("0.4.0");
  Start();
  std::ofstream(Data() / "service.json") << "{}";
  const json::Json checked = Do("POST", "/admin/v1/update/check");
  EXPECT_EQ(checked["latest"], "0.4.0");
  EXPECT_EQ(checked["verified"], true);
  EXPECT_EQ(checked["applicable"], true);
  // The hub's status offers what the check found.
  EXPECT_EQ(Do("GET", "/admin/v1/status")["update"], json::Parse(R"({"latest":"0.4.0","available":true})"));

  EXPECT_EQ(Do("POST", "/admin/v1/update/apply"),
            json::Parse(R"({"from":"0.3.2","to":"0.4.0","restarting":true})"));
  std::ifstream in(Exe());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new program");
  const auto marker = release::ReadMarker(Data());
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->to, "0.4.0");
  const auto journal = ReadJournal(Data());
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(json::Parse(journal.back())["action"], "update.apply");
  // Half a second after the reply the run ends for the restart (the clock
  // moves on until it does: the restart task may start sleeping late).
  EXPECT_NE(run_.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
  for (int i = 0; i < 100 && run_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
    clock_.Advance(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(run_.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(run_.get(), RunEnd::kRestart);
}

TEST_F(UpdateAdminTest, ARunningNewVersionConfirmsItselfOnce) {
  base::MakeOwnerOnlyDir(Data());
  release::WriteMarker(Data(), {"0.3.1", "0.3.2", Exe().string(), Exe().string() + ".previous", 1, 1, 1});
  Start(false);
  clock_.Advance(std::chrono::seconds(9));
  Do("GET", "/admin/v1/status");
  EXPECT_TRUE(release::ReadMarker(Data()));  // the confirm delay counts from the start
  bool removed = false;
  for (int i = 0; i < 30 && !removed; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    removed = testkit::WaitUntil([&] { return !release::ReadMarker(Data()); }, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(removed);
  // The journal line follows the marker's removal.
  auto done = [&] {
    const auto journal = ReadJournal(Data());
    return std::count_if(journal.begin(), journal.end(),
                         [](const std::string& l) { return json::Parse(l)["action"] == "update.done"; });
  };
  ASSERT_TRUE(testkit::WaitUntil([&] { return done() > 0; }));
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(done(), 1);
}

TEST_F(UpdateAdminTest, AMarkerOfAnotherVersionIsLeftAlone) {
  base::MakeOwnerOnlyDir(Data());
  release::WriteMarker(Data(), {"0.3.2", "0.4.0", Exe().string(), Exe().string() + ".previous", 1, 1, 1});
  Start(false);
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(testkit::WaitUntil([&] { return !release::ReadMarker(Data()); }, std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace tavrel::worker
