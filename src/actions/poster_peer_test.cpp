// The poster against real servers: python3's http.server at 10.99.0.2 in a
// network namespace of its own (so the real address policy applies) and
// openssl s_server with certificates of a test authority.
#include "actions/poster.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "base/json.h"
#include "testkit/netns.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"
#include "testkit/test_ca.h"

namespace tavrel::actions {
namespace {

using namespace std::chrono_literals;

constexpr char kTarget[] = "10.99.0.2";

rules::Action PostTo(std::string url) {
  rules::Action a;
  a.kind = "http_post";
  a.url = std::move(url);
  return a;
}

// A hub namespace and a target namespace joined by a veth pair, with the
// scripted python server listening in the target at 10.99.0.2:8080.
class PosterPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    hub_.emplace(testkit::UniqueName("ph"));
    target_.emplace(testkit::UniqueName("pt"));
    testkit::Link(*hub_, testkit::UniqueName("vh"), "10.99.0.1/24", *target_, testkit::UniqueName("vt"),
                  "10.99.0.2/24");
    server_.emplace(*target_,
                    std::vector<std::string>{"/usr/bin/python3", TAVREL_TESTDATA "/post_target.py", kTarget, "8080",
                                             (dir_ / "requests.jsonl").string()},
                    (dir_ / "server.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] { return server_->Log().find("ready") != std::string::npos; }, 20s))
        << server_->Log();
  }

  // Post from inside the hub's namespace.
  rules::Result Post(const rules::Action& a, const Poster& p = {}, const rules::Vars& vars = {}) {
    rules::Result r;
    hub_->Call([&] { r = p.Post(base::Deadline(), vars, a); });
    return r;
  }

  // The requests the target saw, in order.
  std::vector<json::Json> Seen() {
    std::vector<json::Json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::Parse(line));
    return out;
  }

  std::string Url(std::string_view path) { return std::string("http://") + kTarget + ":8080" + std::string(path); }

  testkit::TempDir dir_;
  std::optional<testkit::Netns> hub_, target_;
  std::optional<testkit::Process> server_;
};

TEST_F(PosterPeerTest, OutcomesOfOneAttempt) {
  struct Case {
    std::string path;
    bool ok;
    std::string error;
    int64_t status;
    size_t attempts;
  };
  const Case cases[] = {
      {"/", true, "", 200, 1},
      {"/size/65536", true, "", 200, 1},
      {"/size/65537", false, "response_too_large", 200, 1},
      {"/status/404", false, "http_status", 404, 1},
      {"/redirect", false, "redirect", 302, 1},
      {"/status/500", false, "http_status", 500, 3},
      {"/status/429?retry_after=abc", false, "http_status", 429, 3},
      {"/status/408?retry_after=0", false, "http_status", 408, 3},
      {"/slow", true, "", 200, 1},
      {"/endless", false, "response_too_large", 200, 1},
      {"/bighead", false, "connect", 0, 3},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const rules::Result r = Post(PostTo(Url(c.path)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.ok, c.ok) << c.path;
    EXPECT_EQ(r.error, c.error) << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
    const size_t seen = Seen().size();
    EXPECT_EQ(seen - before, c.attempts) << c.path;
    before = seen;
    EXPECT_LT(took, 4s) << c.path;  // a hang guard: the slow body is cut after 1 s
  }
  // The redirect's Location was not followed.
  for (const auto& req : Seen()) EXPECT_NE(req["path"], "/size/1");
}

TEST_F(PosterPeerTest, RetriesKeepTheDeliveryIdAndNumberTheAttempts) {
  const rules::Result r = Post(PostTo(Url("/flaky/a/2/503")));
  EXPECT_TRUE(r.ok) << r.error;
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  const std::string id = seen[0]["headers"]["X-Tavrelon-Delivery"];
  EXPECT_EQ(id.size(), 24u);
  EXPECT_FALSE(seen[0]["headers"].contains("X-Tavrelon-Attempt"));
  EXPECT_EQ(seen[1]["headers"]["X-Tavrelon-Attempt"], "2");
  EXPECT_EQ(seen[2]["headers"]["X-Tavrelon-Attempt"], "3");
  for (const auto& s : seen) {
    EXPECT_EQ(s["headers"]["X-Tavrelon-Delivery"], id);
    EXPECT_EQ(s["headers"]["User-Agent"], "Tavrelon-worker");
  }
}

TEST_F(PosterPeerTest, RetryAfterOfThreeSecondsLeavesNoRoomForTheThirdAttempt) {
  const rules::Result r = Post(PostTo(Url("/status/503?retry_after=3")));
  EXPECT_EQ(r.error, "http_status");
  EXPECT_EQ(r.status, 503);
  EXPECT_GE(r.duration_ms, 3000);
  EXPECT_LT(r.duration_ms, 5000);
  EXPECT_EQ(Seen().size(), 2u);
}

TEST_F(PosterPeerTest, BodiesAreEscapedForTheirType) {
  const rules::Vars vars{{"person", "A&B \"<x>\""}, {"event", "person_known"}, {"event_id", "evt_1"},
                         {"camera_id", "cam1"}, {"time", "t"}, {"kind", ""}, {"method", "door"}};
  struct Case {
    std::string type;  // empty: no Content-Type header of the action
    std::string body;
    std::string want_type;
    std::string want_body;
  };
  const Case cases[] = {
      {"", "{\"p\":\"{{person}}\"}", "application/json", "{\"p\":\"A\\u0026B \\\"\\u003cx\\u003e\\\"\"}"},
      {"text/plain", "p={{person}}", "text/plain", "p=A&B \"<x>\""},
      {"application/vnd.x+json", "{{person}}", "application/vnd.x+json", "A\\u0026B \\\"\\u003cx\\u003e\\\""},
      {"application/x-www-form-urlencoded", "p={{person}}", "application/x-www-form-urlencoded",
       "p=A%26B+%22%3Cx%3E%22"},
      {"application/xml", "<p>{{person}}</p>", "application/xml", "<p>A&amp;B &#34;&lt;x&gt;&#34;</p>"},
  };
  for (const auto& c : cases) {
    rules::Action a = PostTo(Url("/"));
    if (!c.type.empty()) a.headers["content-type"] = c.type;
    a.body = c.body;
    ASSERT_TRUE(Post(a, {}, vars).ok) << c.type;
    const auto seen = Seen().back();
    EXPECT_EQ(seen["headers"]["Content-Type"], c.want_type);
    EXPECT_EQ(seen["body"], c.want_body) << c.type;
  }
  // The chime body of a sound action handed over as http_post.
  rules::Action chime = PostTo(Url("/"));
  chime.sound = 3;
  ASSERT_TRUE(Post(chime, {}, vars).ok);
  EXPECT_EQ(Seen().back()["body"],
            "{\"sound\":3,\"event\":\"person_known\",\"event_id\":\"evt_1\",\"camera_id\":\"cam1\",\"method\":\"door\","
            "\"time\":\"t\"}");
  EXPECT_EQ(Seen().back()["headers"]["Content-Type"], "application/json");
}

TEST_F(PosterPeerTest, ResolvedAddressesAreCheckedBeforeAnyConnection) {
  rules::Action a = PostTo("http://target.test:8080/");
  Poster mixed;
  mixed.resolve = [](const base::Deadline&, const std::string&) {
    return std::vector<base::IpAddress>{*base::ParseIp(kTarget), *base::ParseIp("8.8.8.8")};
  };
  EXPECT_EQ(Post(a, mixed).error, "blocked_address");
  EXPECT_TRUE(Seen().empty());

  Poster home;
  home.resolve = [](const base::Deadline&, const std::string&) {
    return std::vector<base::IpAddress>{*base::ParseIp(std::string("::ffff:") + kTarget)};
  };
  EXPECT_TRUE(Post(a, home).ok);
  EXPECT_EQ(Seen().size(), 1u);

  Poster failing;
  failing.resolve = [](const base::Deadline&, const std::string&) -> std::vector<base::IpAddress> {
    throw Error("no such host");
  };
  EXPECT_EQ(Post(a, failing).error, "dns");
}

TEST_F(PosterPeerTest, TheEnvironmentsProxyIsNotUsed) {
  // A proxy would dial another address than the one checked.
  testkit::ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.Set(name, "http://10.99.0.1:9");
  const rules::Result r = Post(PostTo(Url("/")));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(PosterPeerTest, RefusedConnectionsAreRetriedWithinTheTimeOut) {
  const rules::Result r = Post(PostTo(std::string("http://") + kTarget + ":8081/"));
  EXPECT_EQ(r.error, "connect");
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(r.duration_ms, 500);  // two pauses of about 250 and 500 ms
}

// TLS through openssl s_server on loopback (the poster allows loopback).
class PosterTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_.emplace(testkit::UniqueName("pl"));
    const auto right = ca_.Issue("127.0.0.1", {"localhost"}, {"127.0.0.1"});
    const auto wrong = ca_.Issue("elsewhere", {"elsewhere.test"}, {"10.1.1.1"});
    testkit::WritePem(dir_.path(), "ca.pem", ca_.CertPem());
    testkit::WritePem(dir_.path(), "right.pem", right.cert_pem);
    testkit::WritePem(dir_.path(), "right.key", right.key_pem);
    testkit::WritePem(dir_.path(), "wrong.pem", wrong.cert_pem);
    testkit::WritePem(dir_.path(), "wrong.key", wrong.key_pem);
    poster_.allow_loopback = true;
    poster_.ca_file = (dir_ / "ca.pem").string();
  }

  // The python target speaking TLS with the named certificate.
  void ServeHttps(const std::string& name) {
    server_.emplace(*ns_,
                    std::vector<std::string>{"/usr/bin/python3", TAVREL_TESTDATA "/post_target.py", "127.0.0.1", "8443",
                                             (dir_ / "requests.jsonl").string(), (dir_ / (name + ".pem")).string(),
                                             (dir_ / (name + ".key")).string()},
                    (dir_ / "server.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] { return server_->Log().find("ready") != std::string::npos; }, 20s));
  }

  void Serve(const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:8443", "-www", "-quiet",
                                  "-cert", (dir_ / (name + ".pem")).string(), "-key", (dir_ / (name + ".key")).string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_.emplace(*ns_, argv, (dir_ / "s_server.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] {
      return ns_->Exec("ss -ltn 2>/dev/null | grep -c 127.0.0.1:8443 || true").find('1') != std::string::npos;
    }, 20s));
  }

  rules::Result Post(const std::string& url) {
    rules::Result r;
    ns_->Call([&] { r = poster_.Post(base::Deadline(), {}, PostTo(url)); });
    return r;
  }

  testkit::TestCa ca_;
  testkit::TempDir dir_;
  std::optional<testkit::Netns> ns_;
  std::optional<testkit::Process> server_;
  Poster poster_;
};

TEST_F(PosterTlsTest, AMatchingCertificateIsPosted) {
  ServeHttps("right");
  const rules::Result r = Post("https://127.0.0.1:8443/");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
}

TEST_F(PosterTlsTest, AWrongNameFailsAfterOneAttempt) {
  Serve("wrong", {});
  const rules::Result r = Post("https://127.0.0.1:8443/");
  EXPECT_EQ(r.error, "connect");
  EXPECT_LT(r.duration_ms, 200);  // no retry pauses
}

TEST_F(PosterTlsTest, TlsOlderThanOnePointTwoIsRefused) {
  Serve("right", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  const rules::Result r = Post("https://127.0.0.1:8443/");
  EXPECT_EQ(r.error, "connect");
  EXPECT_FALSE(r.ok);
}

TEST_F(PosterTlsTest, PlainTcpOnHttpsFailsAfterOneAttempt) {
  server_.emplace(*ns_,
                  std::vector<std::string>{"/usr/bin/python3", TAVREL_TESTDATA "/post_target.py", "127.0.0.1", "8443",
                                           (dir_ / "requests.jsonl").string()},
                  (dir_ / "server.log").string());
  ASSERT_TRUE(testkit::WaitUntil([&] { return server_->Log().find("ready") != std::string::npos; }, 20s));
  const rules::Result r = Post("https://127.0.0.1:8443/");
  EXPECT_EQ(r.error, "connect");
  EXPECT_LT(r.duration_ms, 200);
}

TEST_F(PosterTlsTest, LoopbackNeedsTheSetting) {
  ServeHttps("right");
  // A name through the system resolver, dialled at its checked address
  // with the name kept for the certificate check.
  EXPECT_TRUE(Post("https://localhost:8443/").ok);
  poster_.allow_loopback = false;
  EXPECT_EQ(Post("https://127.0.0.1:8443/").error, "blocked_address");
  EXPECT_EQ(Post("https://localhost:8443/").error, "blocked_address");
}

}  // namespace
}  // namespace tavrel::actions
