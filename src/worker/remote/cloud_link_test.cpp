#include <gtest/gtest.h>

#include <future>

#include "cloud/cloud_link.h"
#include "cloud/identity.h"
#include "cloud/remote_sessions.h"
#include "live/wake.h"
#include "sharing/viewer.h"
#include "store/sharing.h"
#include "testkit/fake_cloud.h"
#include "testkit/log_capture.h"
#include "testkit/netns.h"
#include "worker/owner/owner_api_testing.h"
#include "worker/remote/announcer.h"
#include "worker/remote/remote.h"
#include "worker/owner/owner.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // hang guard only

class CloudLinkTest : public PairedApiTest {
 public:
  void Configure(Config& c) override {
    c.allow_insecure_cloud = allow_http_;
    c.cloud_url = default_cloud_;
    // The cloud checks the time its requests were signed at.
    clock_.Set(base::SystemClock().NowMs());
  }
  ApiReply Link(const std::string& token, const std::string& url) {
    json::Json body = {{"link_token", token}};
    if (!url.empty()) body["cloud_url"] = url;
    return Call("POST", "/v1/cloud/link", json::Dump(body));
  }
  bool LinkFile() { return std::filesystem::exists(dir_ / "data" / "cloud.json"); }
  // A viewer's offer message of rtsp:porch as the cloud forwards it, signed
  // with key.
  std::string RemoteOffer(const std::string& session, const sharing::testing::TestKey& key,
                          const std::string& account) {
    const std::string sdp = Offer(1);
    const int64_t t = clock_.NowMs() / 1000;
    std::string sig = "v1." + std::to_string(t) + "." +
                      base::Base64UrlEncode(
                          key.SignRaw(base::AsBytes(sharing::OfferMessage(session, worker_->WorkerId(), t, sdp))));
    return json::Dump(json::Json{{"type", "offer"},
                                 {"session", session},
                                 {"sdp", sdp},
                                 {"viewer_sig", sig},
                                 {"viewer", {{"device_id", "dev1"}, {"name", "Phone"}, {"account_id", account}}},
                                 {"tracks", {{{"mid", "0"}, {"did", "rtsp:porch"}, {"quality", "sd"}}}}});
  }

  testkit::FakeCloud cloud_{nullptr};
  bool allow_http_ = true;
  std::string default_cloud_;
};

TEST_F(CloudLinkTest, LinkBodiesAreCheckedBeforeTheCloudIsAsked) {
  struct Case {
    const char* what;
    std::string token, url;
    const char* message;
  };
  const Case cases[] = {
      {"no token", "", cloud_.BaseUrl(), "link_token is required"},
      {"513-byte token", std::string(513, 't'), cloud_.BaseUrl(), "link_token is required"},
      {"no address, none configured", "tok", "", "cloud_url is required: this worker has no default cloud"},
      {"user info", "tok", "https://user:pw@cloud.example", "cloud_url must be an https URL"},
      {"no host", "tok", "https:///v1", "cloud_url must be an https URL"},
      {"another scheme", "tok", "ftp://cloud.example", "cloud_url must be an https URL"},
      {"not a URL", "tok", "cloud example", "cloud_url must be an https URL"},
  };
  for (const Case& c : cases) {
    ApiReply r = Link(c.token, c.url);
    EXPECT_EQ(r.status, 422) << c.what;
    EXPECT_EQ(r.body["error"]["code"], "invalid_request") << c.what;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.what;
  }
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_FALSE(LinkFile());
  EXPECT_EQ(Call("POST", "/v1/cloud/link", "").status, 415) << "an empty body is refused";
}

class StrictCloudLinkTest : public CloudLinkTest {
 public:
  StrictCloudLinkTest() {
    allow_http_ = false;
    default_cloud_ = cloud_.BaseUrl();
  }
};

TEST_F(StrictCloudLinkTest, PlainHttpIsForDevelopmentOnly) {
  // The configured address is plain http, and so is the one given.
  for (const std::string& url : {std::string(), cloud_.BaseUrl()}) {
    ApiReply r = Link("tok", url);
    EXPECT_EQ(r.status, 422) << url;
    EXPECT_EQ(r.body["error"]["message"], "cloud_url must be an https URL") << url;
  }
}

TEST_F(CloudLinkTest, TheCloudsRefusalsAnswerTheirOwnCodesAndTheTokenIsNeverLogged) {
  const std::string token = "secret-link-token-7f3a";
  struct Case {
    const char* what;
    int cloud_status;
    std::string cloud_body;
    int status;
    const char* code;
    const char* cloud_code;  // the extra member, "" when absent
  };
  const Case cases[] = {
      {"account full", 409, R"({"error":{"code":"worker_limit","message":"one hub"}})", 403, "worker_limit", ""},
      {"token refused", 400, R"({"error":{"code":"token_expired","message":"old"}})", 403, "link_rejected",
       "token_expired"},
      {"cloud down", 503, R"({"error":{"code":"maintenance"}})", 502, "cloud_unreachable", ""},
      {"a stranger's worker id", 200, R"({"worker_id":"ffff","account_id":"a"})", 502, "cloud_unreachable", ""},
  };
  testkit::LogCapture log;
  for (const Case& c : cases) {
    cloud_.RespondOnce("POST /v1/workers/link", c.cloud_status, c.cloud_body);
    ApiReply r = Link(token, cloud_.BaseUrl());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.what;
    if (*c.cloud_code != '\0') {
      EXPECT_EQ(r.body["error"]["cloud_code"], c.cloud_code) << c.what;
    } else {
      EXPECT_FALSE(r.body["error"].contains("cloud_code")) << c.what;
    }
    EXPECT_EQ(r.text.find(token), std::string::npos) << c.what;
    EXPECT_FALSE(LinkFile()) << c.what;
  }
  EXPECT_EQ(log.With({"worker_limit"}).size(), 0u) << "the account limit is no warning";
  EXPECT_EQ(log.With({"cloud refused the link token", "token_expired"}).size(), 1u);
  ASSERT_EQ(Link(token, cloud_.BaseUrl()).status, 200);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(CloudLinkTest, LinkStartsOneRelayHostAndUnlinkStopsIt) {
  ApiReply r = Link("tok", cloud_.BaseUrl());
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["worker_id"], worker_->WorkerId());
  EXPECT_EQ(r.body["account_id"], "acct_owner");
  ASSERT_TRUE(LinkFile());
  ASSERT_TRUE(cloud_.WaitForHandshakes(1, kWait));
  EXPECT_NE(worker_->remote().RemoteSessions(), nullptr);

  // A second link is refused without asking the cloud.
  const size_t asked = cloud_.Requests("POST", "/workers/link").size();
  r = Link("tok", cloud_.BaseUrl());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "already_linked");
  EXPECT_EQ(cloud_.Requests("POST", "/workers/link").size(), asked);

  // Restarting the host closes the old link before the new one opens.
  worker_->remote().RestartHost();
  ASSERT_TRUE(cloud_.WaitForHandshakes(2, kWait));

  // The cloud cannot be told: only force=true unlinks.
  cloud_.RespondOnce("POST /v1/workers/unlink", 503, "{}");
  r = Call("DELETE", "/v1/cloud/link");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"]["message"], "could not tell the cloud; retry, or pass force=true");
  EXPECT_TRUE(LinkFile());
  cloud_.RespondOnce("POST /v1/workers/unlink", 503, "{}");
  r = Call("DELETE", "/v1/cloud/link?force=true");
  EXPECT_EQ(r.status, 204) << r.text;
  EXPECT_FALSE(LinkFile());
  EXPECT_EQ(worker_->remote().RemoteSessions(), nullptr);
  // Not linked: nothing to do.
  const size_t unlinks = cloud_.Requests("POST", "/workers/unlink").size();
  EXPECT_EQ(Call("DELETE", "/v1/cloud/link").status, 204);
  EXPECT_EQ(cloud_.Requests("POST", "/workers/unlink").size(), unlinks);
}

TEST_F(CloudLinkTest, ALinkFileOfAnotherIdentityStartsNoHost) {
  cloud::SaveCloudLink(dir_ / "data" / "cloud.json", {cloud_.BaseUrl(), std::string(32, 'f'), "acct"});
  worker_->remote().StartHost();
  EXPECT_EQ(worker_->remote().RemoteSessions(), nullptr);
  EXPECT_TRUE(LinkFile()) << "left in place";
}

// Through the fake cloud: a shared viewer's offer is admitted and answered
// with the hub's signature; revoking the grant ends the session and the hub
// says "bye".
TEST_F(CloudLinkTest, ASharedViewersOfferThroughTheCloud) {
  PutCamera("rtsp:porch");
  ASSERT_EQ(PostGrant(Grant("g1", 1)).status, 201);
  ASSERT_EQ(Link("tok", cloud_.BaseUrl()).status, 200);
  ASSERT_TRUE(cloud_.WaitForHandshakes(1, kWait));

  auto offer_for = [&](const std::string& session, const sharing::testing::TestKey& key) {
    return RemoteOffer(session, key, "viewer-1");
  };
  sharing::testing::TestKey stranger;
  auto refused = cloud_.ForwardOffer(offer_for("s0", stranger), kWait);
  ASSERT_TRUE(refused);
  auto err = json::Parse(*refused);
  EXPECT_EQ(err["type"], "error");
  EXPECT_EQ(err["code"], "forbidden");
  EXPECT_EQ(err["message"], "this account may not view this mini PC");

  auto reply = cloud_.ForwardOffer(offer_for("s1", viewer_), kWait);
  ASSERT_TRUE(reply);
  auto answer = json::Parse(*reply);
  ASSERT_EQ(answer["type"], "answer") << *reply;
  EXPECT_TRUE(cloud_.AnswerSigned("s1", answer["sdp"], answer["sig"]));
  EXPECT_FALSE(cloud_.AnswerSigned("s1", answer["sdp"].get<std::string>() + " ", answer["sig"]));
  EXPECT_EQ(worker_->shares().Registry().ViewersOnline("g1"), 1);

  // The same signed offer again opens nothing.
  auto replay = cloud_.ForwardOffer(offer_for("s1", viewer_), kWait);
  ASSERT_TRUE(replay);
  EXPECT_EQ(json::Parse(*replay)["code"], "busy");

  // The recording stand-in of the sharing fixture gives way to the registry.
  worker_->shares().SetSharedViewers(std::shared_ptr<SharedViewers>(&worker_->shares().Registry(), [](SharedViewers*) {}));
  ASSERT_EQ(PostRevocation(Revocation("g1", 1)).status, 204);
  auto bye = cloud_.WaitFromHost("bye", "s1", kWait);
  EXPECT_TRUE(bye);
}

// A remote owner's ICE restart goes through the live route to the relay
// link's session while it is open.
TEST_F(CloudLinkTest, ARemoteViewersIceRestartReachesTheRelaySession) {
  PutCamera("rtsp:porch");
  ASSERT_EQ(Link("tok", cloud_.BaseUrl()).status, 200);
  ASSERT_TRUE(cloud_.WaitForHandshakes(1, kWait));
  auto reply = cloud_.ForwardOffer(RemoteOffer("o1", owner_, "acct_owner"), kWait);
  ASSERT_TRUE(reply);
  ASSERT_EQ(json::Parse(*reply)["type"], "answer") << *reply;

  const std::string path = "/v1/live/sessions/o1/restart";
  const std::string restart = json::Json({{"sdp", Offer(1, "efgh")}}).dump();
  auto ok = Call("POST", path, restart);
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.body["id"], "o1");
  EXPECT_TRUE(ok.body["sdp"].get<std::string>().starts_with("v=0")) << ok.text;
  // Only the restart reaches relay sessions.
  EXPECT_EQ(Call("GET", "/v1/live/sessions/o1").status, 404);

  auto open = worker_->remote().RemoteSessions()->Session("o1");
  ASSERT_TRUE(open && open->rtc);
  open->rtc->CloseFor("closed");
  EXPECT_EQ(Call("POST", path, json::Json({{"sdp", Offer(1, "mnop")}}).dump()).status, 404);
}

// The status reads the relay link; after the machine slept the link
// reconnects at once instead of waiting out its back-off.
TEST_F(CloudLinkTest, StatusShowsTheRelayLinkAndAWakeReconnectsIt) {
  EXPECT_EQ(Call("GET", "/v1/status").body["cloud"]["online"], false);
  ASSERT_EQ(Link("tok", cloud_.BaseUrl()).status, 200);
  ASSERT_TRUE(cloud_.WaitForHandshakes(1, kWait));
  json::Json status;
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        status = Call("GET", "/v1/status").body;
        return status["cloud"]["online"] == true;
      },
      kWait))
      << status.dump();
  EXPECT_EQ(status["cloud"]["account_id"], "acct_owner");
  EXPECT_EQ(status["owner"]["account_key"], false);

  // The link's back-off runs on the test's clock, which does not move.
  live::NotifyWake();
  EXPECT_TRUE(cloud_.WaitForHandshakes(2, kWait));

  sharing::testing::TestKey account;
  OwnerAccount acct{account.Public(), "acct_owner"};
  worker_->store().SetMetas(OwnerAccountMeta(&acct));
  Restart();
  EXPECT_EQ(Call("GET", "/v1/status").body["owner"]["account_key"], true);
}

// The accounts level tells the cloud before it forgets the link.
TEST_F(CloudLinkTest, TheAccountsLevelUnlinksThroughTheCloud) {
  ASSERT_EQ(Link("tok", cloud_.BaseUrl()).status, 200);
  ASSERT_TRUE(cloud_.WaitForHandshakes(1, kWait));
  auto r = worker_->Reset({.level = "accounts", .confirm = worker_->WorkerId(), .xiaomi = false}, "cli");
  EXPECT_EQ(r.erased, std::vector<std::string>{"cloud"});
  EXPECT_EQ(cloud_.Requests("POST", "/workers/unlink").size(), 1u);
  EXPECT_FALSE(LinkFile());
  EXPECT_EQ(worker_->remote().RemoteSessions(), nullptr);
}

// An owner of another account takes the hub off the old account's cloud;
// one of the linked account gets a fresh relay link.
TEST_F(CloudLinkTest, AnOwnerChangeFollowsTheNewAccount) {
  ASSERT_EQ(Link("tok", cloud_.BaseUrl()).status, 200);
  ASSERT_TRUE(cloud_.WaitForHandshakes(1, kWait));
  Owner& host = worker_->owner();
  const base::Bytes device = owner_.Public();

  EXPECT_FALSE(host.AdoptOwner({device, {}, "acct_owner", "Phone", false}, ""));
  EXPECT_TRUE(cloud_.WaitForHandshakes(2, kWait));
  EXPECT_TRUE(LinkFile());
  EXPECT_TRUE(cloud_.Requests("POST", "/workers/unlink").empty());

  EXPECT_FALSE(host.AdoptOwner({device, {}, "acct_other", "Phone", false}, "acct_owner"));
  EXPECT_EQ(cloud_.Requests("POST", "/workers/unlink").size(), 1u);
  EXPECT_FALSE(LinkFile());
  EXPECT_EQ(worker_->remote().RemoteSessions(), nullptr);
}

// The announce loop on an injected clock against the fake cloud.
class AnnouncerTest : public ::testing::Test {
 protected:
  AnnouncerTest() {
    cloud::CloudOptions o;
    o.allow_http = true;
    client_ = std::make_shared<cloud::Cloud>(cloud_.BaseUrl(), identity_, o);
    cloud_.SetWorkerKey(identity_->PublicKey());
  }
  ~AnnouncerTest() override {
    stop_.request_stop();
    if (run_.valid()) run_.get();
  }
  void Start() {
    run_ = std::async(std::launch::async, [this] {
      announcer_.Run(stop_.get_token(), [this](bool pairing) {
        cloud::Announcement a;
        a.pairing = pairing;
        client_->Announce(a);
      });
    });
  }
  // The pairing flags announced so far.
  std::vector<bool> Sent() {
    std::vector<bool> out;
    for (const auto& r : cloud_.Requests("POST", "/workers/announce")) out.push_back(json::Parse(r.body)["pairing"]);
    return out;
  }

  base::FakeClock clock_;
  std::shared_ptr<const cloud::Identity> identity_ = cloud::Identity::FromSeed(std::vector<uint8_t>(32, 3));
  testkit::FakeCloud cloud_{nullptr};
  std::shared_ptr<cloud::Cloud> client_;
  std::atomic<bool> waiting_{true};
  Announcer announcer_{{.clock = &clock_, .waiting = [this] { return waiting_.load(); }}};
  std::stop_source stop_;
  std::future<void> run_;
};

TEST_F(AnnouncerTest, AnnouncesWhileWaitingThenOnceMoreWithPairingFalse) {
  Start();
  EXPECT_EQ(clock_.WaitForSleepCall(1), 0ms);
  EXPECT_EQ(clock_.WaitForSleepCall(2), std::chrono::milliseconds(kAnnouncePeriod));
  EXPECT_EQ(Sent(), std::vector<bool>{true});
  clock_.Advance(kAnnouncePeriod);
  clock_.WaitForSleepCall(3);
  EXPECT_EQ(Sent(), (std::vector<bool>{true, true}));
  waiting_ = false;  // paired
  clock_.Advance(kAnnouncePeriod);
  clock_.WaitForSleepCall(4);
  clock_.Advance(kAnnouncePeriod);
  clock_.WaitForSleepCall(5);
  EXPECT_EQ(Sent(), (std::vector<bool>{true, true, false})) << "one last announcement, then none";
}

TEST_F(AnnouncerTest, RateLimitedRetriesAfter65SecondsAndAlreadyLinkedRestsUntilAnUnlink) {
  cloud_.RespondOnce("POST /v1/workers/announce", 429, R"({"error":{"code":"rate_limited"}})");
  Start();
  EXPECT_EQ(clock_.WaitForSleepCall(2), std::chrono::milliseconds(kAnnounceRateLimited));
  cloud_.RespondOnce("POST /v1/workers/announce", 409, R"({"error":{"code":"already_linked"}})");
  clock_.Advance(kAnnounceRateLimited);
  const auto rest = clock_.WaitForSleepCall(3);
  EXPECT_GT(rest, std::chrono::milliseconds(std::chrono::hours(24)));
  EXPECT_EQ(Sent().size(), 2u);
  announcer_.Now();  // an unlink
  clock_.WaitForSleepCall(4);
  EXPECT_EQ(Sent(), (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace tavrel::worker
