#include <gtest/gtest.h>

#include "cloud/remote_sessions.h"
#include "live/rtc_engine.h"
#include "live/rtc_errors.h"
#include "live/rtc_testing.h"
#include "sharing/viewer.h"
#include "store/sharing.h"
#include "testkit/fake_cloud.h"
#include "worker/owner/owner_api_testing.h"
#include "worker/owner/owner_devices.h"
#include "worker/remote/api_channel_testing.h"
#include "worker/shares/seen_offers.h"
#include "worker/remote/remote.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;

// A hub paired with owner_, linked to a fake cloud whose account is
// "acct_owner", sharing rtsp:porch with viewer_ ("viewer-1").
class RemoteViewersTest : public PairedApiTest {
 public:
  void Configure(Config& c) override {
    c.allow_insecure_cloud = true;
    c.time_zone = "UTC";
  }
  void SetUp() override {
    PairedApiTest::SetUp();
    PutCamera("rtsp:porch");
    PutCamera("rtsp:garden");
    ApiReply r = Call("POST", "/v1/cloud/link", json::Dump(json::Json{{"link_token", "tok"}, {"cloud_url", cloud_.BaseUrl()}}));
    ASSERT_EQ(r.status, 200) << r.text;
  }
  void TearDown() override {
    for (auto& s : opened_) s->CloseFor("shutdown");
    engine_.Close();
  }

  std::string Sig(const sharing::testing::TestKey& key, const std::string& session, const std::string& sdp,
                  int64_t age_s = 0) {
    const int64_t t = clock_.NowMs() / 1000 - age_s;
    return "v1." + std::to_string(t) + "." +
           base::Base64UrlEncode(key.SignRaw(base::AsBytes(sharing::OfferMessage(session, worker_->WorkerId(), t, sdp))));
  }
  cloud::ViewerOffer RemoteOffer(const std::string& account, const std::string& session, const std::string& sig) {
    return cloud::ViewerOffer{session, kSdp, account, sig, "dev1", "  Anna's tablet "};
  }
  // The refusal's code, "" when admitted.
  std::string Admit(const cloud::ViewerOffer& offer, cloud::Access* access = nullptr) {
    try {
      cloud::Access a = worker_->remote().Authorize(offer);
      if (access != nullptr) *access = std::move(a);
      return "";
    } catch (const cloud::AccessError& e) {
      return e.code();
    }
  }
  // A real session, registered as the access's opened hook would.
  std::shared_ptr<live::RtcSession> Open(const cloud::Access& access) {
    live::SessionOptions o;
    o.source = access.source;
    o.tag = access.tag;
    auto s = engine_.OpenSession(Offer(1), std::move(o));
    access.opened(s);
    opened_.push_back(s);
    return s;
  }

  const std::string kSdp = Offer(1);
  testkit::FakeCloud cloud_{nullptr};
  live::testing::StepClock engine_clock_;
  live::RtcEngine engine_{live::testing::LoopbackRtcOptions(engine_clock_)};
  std::vector<std::shared_ptr<live::RtcSession>> opened_;
  sharing::testing::TestKey stranger_;
};

TEST_F(RemoteViewersTest, AdmissionTable) {
  ASSERT_EQ(PostGrant(Grant("g1", 1)).status, 201);
  enum class Signer { kNone, kOwner, kViewer, kStranger, kGarbled };
  struct Case {
    const char* what;
    std::string account, session;
    Signer signer;
    int64_t age_s;
    const char* code;
  };
  const Case cases[] = {
      {"owner unsigned", "acct_owner", "o1", Signer::kNone, 0, "account_key_required"},
      {"owner by the device key", "acct_owner", "o2", Signer::kOwner, 0, ""},
      {"owner's id again", "acct_owner", "o2", Signer::kOwner, 0, "forbidden"},
      {"owner by a stranger", "acct_owner", "o3", Signer::kStranger, 0, "account_key_required"},
      {"owner's signature 121 s old", "acct_owner", "o4", Signer::kOwner, 121, "forbidden"},
      {"owner's signature 120 s old", "acct_owner", "o5", Signer::kOwner, 120, ""},
      {"owner's signature garbled", "acct_owner", "o6", Signer::kGarbled, 0, "forbidden"},
      {"viewer unsigned", "viewer-1", "v1", Signer::kNone, 0, "forbidden"},
      {"viewer by a stranger", "viewer-1", "v2", Signer::kStranger, 0, "forbidden"},
      {"viewer by the grant's key", "viewer-1", "v2", Signer::kViewer, 0, ""},  // the forgery burnt no id
      {"viewer's id again", "viewer-1", "v2", Signer::kViewer, 0, "forbidden"},
      {"viewer's signature 121 s old", "viewer-1", "v3", Signer::kViewer, 121, "forbidden"},
      {"another account with that key", "viewer-2", "v4", Signer::kViewer, 0, "forbidden"},
      {"no account", "", "v5", Signer::kViewer, 0, "forbidden"},
  };
  for (const Case& c : cases) {
    std::string sig;
    switch (c.signer) {
      case Signer::kNone: break;
      case Signer::kOwner: sig = Sig(owner_, c.session, kSdp, c.age_s); break;
      case Signer::kViewer: sig = Sig(viewer_, c.session, kSdp, c.age_s); break;
      case Signer::kStranger: sig = Sig(stranger_, c.session, kSdp, c.age_s); break;
      case Signer::kGarbled: sig = "v1.abc.%%"; break;
    }
    EXPECT_EQ(Admit(RemoteOffer(c.account, c.session, sig)), c.code) << c.what;
  }
}

TEST_F(RemoteViewersTest, AdmittedOffersCarryTheirTagsAndRegisterTheirViewers) {
  ASSERT_EQ(PostGrant(Grant("g1", 1)).status, 201);
  cloud::Access owner;
  ASSERT_EQ(Admit(RemoteOffer("acct_owner", "o1", Sig(owner_, "o1", kSdp)), &owner), "");
  EXPECT_TRUE(owner.owner);
  EXPECT_FALSE(owner.source) << "the owner sees every camera";
  ASSERT_TRUE(owner.tag);
  EXPECT_EQ(static_cast<OwnerSession*>(owner.tag.get())->key, owner_.Public());

  cloud::Access shared;
  ASSERT_EQ(Admit(RemoteOffer("viewer-1", "v1", Sig(viewer_, "v1", kSdp)), &shared), "");
  EXPECT_FALSE(shared.owner);
  ASSERT_TRUE(shared.source && shared.filter && shared.watch && shared.tag);
  auto* view = static_cast<GrantView*>(shared.tag.get());
  EXPECT_EQ(view->Current().id, "g1");
  EXPECT_EQ(view->Session(), "v1");
  EXPECT_TRUE(shared.filter->Camera("rtsp:porch"));
  EXPECT_FALSE(shared.filter->Camera("rtsp:garden"));
  // The trimmed device name is kept for the owner's list.
  auto devices = store::GrantDevices(worker_->store(), "g1");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Anna's tablet");

  Open(owner);
  Open(shared);
  EXPECT_EQ(worker_->shares().Registry().Size(), 2u);
  EXPECT_EQ(worker_->shares().Registry().ViewersOnline("g1"), 1);
}

// An "api" channel of a remote session as the worker builds it, over a
// link that records what it sends.
struct RemoteChannel {
  std::shared_ptr<ApiChannel> channel;
  testing::FakeLink* link;
};

TEST_F(RemoteViewersTest, OnlySessionsAdmittedThroughTheCloudGetAnApiPrincipal) {
  ASSERT_EQ(PostGrant(Grant("g1", 1)).status, 201);
  cloud::Access owner, shared;
  ASSERT_EQ(Admit(RemoteOffer("acct_owner", "o1", Sig(owner_, "o1", kSdp)), &owner), "");
  ASSERT_EQ(Admit(RemoteOffer("viewer-1", "v1", Sig(viewer_, "v1", kSdp)), &shared), "");

  auto p = worker_->remote().ApiPrincipalOf(Open(owner));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->owner) << "a remote owner starts as a viewer";
  EXPECT_EQ(p->view, nullptr);
  EXPECT_EQ(p->offer_key, owner_.Public());

  p = worker_->remote().ApiPrincipalOf(Open(shared));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->owner);
  ASSERT_NE(p->view, nullptr);
  EXPECT_EQ(p->view->Current().id, "g1");
  EXPECT_TRUE(p->offer_key.empty());

  // Opened by nobody the worker knows, or registered by another opener
  // (as playback sessions are): no API.
  live::SessionOptions o;
  o.owner = true;
  auto stray = engine_.OpenSession(Offer(1), std::move(o));
  opened_.push_back(stray);
  EXPECT_FALSE(worker_->remote().ApiPrincipalOf(stray));
  ViewerEntry local;
  local.kind = local.name = "owner";
  worker_->shares().Registry().Track(stray, local);
  EXPECT_FALSE(worker_->remote().ApiPrincipalOf(stray));
}

TEST_F(RemoteViewersTest, RemoteSessionsApiChannelsReachWhatTheirAdmissionGives) {
  ASSERT_EQ(PostGrant(Grant("g1", 1)).status, 201);
  sharing::testing::TestKey account, replacement;
  // Admits and opens a session through the worker's admission and gives
  // its "api" channel, past the challenge.
  const auto channel = [&](const std::string& account_id, const std::string& session,
                           const sharing::testing::TestKey& key) {
    cloud::Access access;
    EXPECT_EQ(Admit(RemoteOffer(account_id, session, Sig(key, session, kSdp)), &access), "") << session;
    auto s = Open(access);
    auto link = std::make_unique<testing::FakeLink>();
    RemoteChannel c{nullptr, link.get()};
    c.channel = worker_->remote().NewApiChannel(std::move(link), s, worker_->remote().ApiPrincipalOf(s).value());
    c.channel->OnOpen();
    EXPECT_EQ(c.link->WaitFor(1).size(), 1u);
    return c;
  };
  int ids = 0;
  // The reply to one request (signed by the viewer when asked), read until
  // its last message.
  const auto send = [&](const RemoteChannel& c, json::Json m) {
    const std::string id = m["id"];
    c.link->Take();
    c.channel->OnMessage(base::AsBytes(json::Dump(m)), false);
    for (size_t n = 1;; ++n) {
      auto sent = c.link->WaitFor(n);
      auto reply = testing::ReplyOf(sent, id);
      if (reply.last || sent.size() < n) return reply;
    }
  };
  const auto ask = [&](const RemoteChannel& c, const std::string& path, bool sign) {
    const std::string id = "r" + std::to_string(++ids);
    json::Json m = {{"id", id}, {"method", "GET"}, {"path", path}};
    if (sign) {
      m["viewer_sig"] = testing::ViewerSig(viewer_, "v1", worker_->WorkerId(), clock_.NowMs() / 1000, id, "GET", path);
    }
    return send(c, std::move(m));
  };
  const auto auth = [&](const RemoteChannel& c, const sharing::testing::TestKey& key) {
    c.link->Take();
    const json::Json m = {{"type", "auth"},
                          {"id", "a"},
                          {"signature", testing::AuthSignature(key, worker_->WorkerId(), c.channel->nonce())}};
    c.channel->OnMessage(base::AsBytes(json::Dump(m)), false);
    auto sent = c.link->WaitFor(1);
    return sent.empty() ? json::Json() : json::Parse(sent[0].data);
  };
  // The owner's phone through the cloud, proving its device key, sets the
  // account key.
  RemoteChannel keys = channel("acct_owner", "o0", owner_);
  ASSERT_EQ(auth(keys, owner_)["role"], "owner");
  const auto set_account = [&](const sharing::testing::TestKey& key) {
    return send(keys, {{"id", "k" + std::to_string(++ids)},
                       {"method", "PUT"},
                       {"path", "/v1/owner/account-key"},
                       {"headers", {{"Content-Type", "application/json"}}},
                       {"body", {{"account_key", base::Base64Encode(key.Public())}, {"account_id", "acct_owner"}}}})
        .status;
  };
  ASSERT_EQ(set_account(account), 200);
  RemoteChannel by_device = channel("acct_owner", "o1", owner_);
  RemoteChannel by_account = channel("acct_owner", "o2", account);
  RemoteChannel viewer = channel("viewer-1", "v1", viewer_);

  struct Case {
    const char* what;
    const RemoteChannel& c;
    std::string path;
    bool sign;
    int status;
    std::string code;  // the refusal's
  };
  const auto check = [&](std::string_view phase, const std::vector<Case>& cases) {
    for (const auto& k : cases) {
      auto r = ask(k.c, k.path, k.sign);
      EXPECT_EQ(r.status, k.status) << phase << ": " << k.what << " " << k.path;
      if (!k.code.empty()) {
        EXPECT_EQ(r.json["error"]["code"], k.code) << phase << ": " << k.what << " " << k.path;
      }
    }
  };

  EXPECT_EQ(by_device.channel->Role(), "viewer");
  EXPECT_EQ(viewer.channel->Role(), "shared");
  check("before auth", {
                           {"owner", by_device, "/v1/cameras", false, 200, ""},
                           // A check-in read is open to the device key before auth.
                           {"owner", by_device, "/v1/checkins/status", false, 200, ""},
                           {"owner", by_device, "/v1/metrics", false, 403, ""},
                           {"owner", by_device, "/v1/grants", false, 403, ""},
                           {"shared", viewer, "/v1/cameras", true, 200, ""},
                           {"shared", viewer, "/v1/cameras", false, 403, "forbidden"},
                           {"shared", viewer, "/v1/metrics", true, 403, ""},
                           {"shared", viewer, "/v1/grants", true, 403, ""},
                       });
  EXPECT_EQ(ask(viewer, "/v1/cameras", true).json["items"].size(), 1u) << "only the shared camera";

  json::Json a = auth(viewer, owner_);
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["role"], "shared");
  a = auth(by_device, account);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["role"], "owner");
  check("after auth", {
                          {"owner", by_device, "/v1/metrics", false, 200, ""},
                          {"owner", by_device, "/v1/grants", false, 200, ""},
                          {"shared", viewer, "/v1/metrics", true, 403, ""},
                      });

  // A new account key: the channel that proved the old one is a viewer
  // again, its session (admitted by the device key) stands; the session the
  // old key admitted closes, and its channel serves nothing.
  ASSERT_EQ(set_account(replacement), 200);
  EXPECT_EQ(by_device.channel->Role(), "viewer");
  check("after the key's replacement", {
                                           {"owner", by_device, "/v1/metrics", false, 403, ""},
                                           {"owner", by_device, "/v1/cameras", false, 200, ""},
                                           {"old key's", by_account, "/v1/cameras", false, 403, "account_key_required"},
                                           {"shared", viewer, "/v1/cameras", true, 200, ""},
                                       });
  EXPECT_EQ(opened_[2]->CloseReason(), "closed");
  EXPECT_TRUE(opened_[1]->CloseReason().empty());
}

TEST_F(RemoteViewersTest, TheSharedSourceServesOnlyTheSharesCameras) {
  ASSERT_EQ(PostGrant(Grant("g1", 1)).status, 201);
  cloud::Access shared;
  ASSERT_EQ(Admit(RemoteOffer("viewer-1", "v1", Sig(viewer_, "v1", kSdp)), &shared), "");
  for (const char* did : {"rtsp:garden", "rtsp:nowhere"}) {
    try {
      shared.source(did, "hd");
      ADD_FAILURE() << did << " was served";
    } catch (const live::StreamError& e) {
      EXPECT_EQ(e.code(), "camera_not_found") << did;
      EXPECT_EQ(e.cause(), "not shared with this viewer") << did;
    }
  }
  // The shared camera reaches the worker's own lookup.
  try {
    shared.source("rtsp:porch", "hd");
  } catch (const live::StreamError& e) {
    EXPECT_NE(e.cause(), "not shared with this viewer");
  }
  // A revocation takes effect at the very next camera.
  ASSERT_EQ(PostRevocation(Revocation("g1", 1)).status, 204);
  try {
    shared.source("rtsp:porch", "hd");
    ADD_FAILURE() << "served after the revocation";
  } catch (const live::StreamError& e) {
    EXPECT_EQ(e.cause(), "not shared with this viewer");
  }
}

TEST_F(RemoteViewersTest, AnOlderExpiredGrantGivesWayToANewerOne) {
  sharing::Grant old = Grant("g-old", 1);
  old.not_after = clock_.NowMs() / 1000 - 1;
  ASSERT_EQ(PostGrant(old).status, 201);
  ASSERT_EQ(PostGrant(Grant("g-new", 1)).status, 201);
  cloud::Access shared;
  ASSERT_EQ(Admit(RemoteOffer("viewer-1", "v1", Sig(viewer_, "v1", kSdp)), &shared), "");
  EXPECT_EQ(static_cast<GrantView*>(shared.tag.get())->Current().id, "g-new");
}

TEST_F(RemoteViewersTest, TheLinkedAccountOfAnUnpairedHubIsWaitingForANewOwner) {
  Unpair();
  worker_->remote().StartHost();  // the link file stays
  EXPECT_EQ(Admit(RemoteOffer("acct_owner", "o1", Sig(owner_, "o1", kSdp))), "owner_changed");
  EXPECT_EQ(Admit(RemoteOffer("someone", "o2", "")), "forbidden");
}

TEST_F(RemoteViewersTest, ListedDevicesSignWhileNoAccountKeyIsSet) {
  sharing::testing::TestKey listed, account;
  OwnerDeviceList(worker_->store()).Put(listed.Public(), "Tablet", clock_.NowMs());
  Restart();
  worker_->remote().StartHost();
  EXPECT_EQ(Admit(RemoteOffer("acct_owner", "a1", Sig(listed, "a1", kSdp))), "");
  EXPECT_EQ(Admit(RemoteOffer("acct_owner", "a2", Sig(account, "a2", kSdp))), "account_key_required");

  // With an account key: that key or the paired device's, no other.
  OwnerAccount acct{account.Public(), "acct_owner"};
  worker_->store().SetMetas(OwnerAccountMeta(&acct));
  Restart();
  worker_->remote().StartHost();
  EXPECT_EQ(Admit(RemoteOffer("acct_owner", "a3", Sig(account, "a3", kSdp))), "");
  EXPECT_EQ(Admit(RemoteOffer("acct_owner", "a4", Sig(owner_, "a4", kSdp))), "");
  EXPECT_EQ(Admit(RemoteOffer("acct_owner", "a5", Sig(listed, "a5", kSdp))), "account_key_required");
  EXPECT_EQ(Admit(RemoteOffer("acct_owner", "a6", "")), "account_key_required");
}

TEST_F(RemoteViewersTest, TheUpkeepClosesSessionsWhoseScheduleHasEnded) {
  // The clock starts on a Tuesday at 22:13:20 UTC.
  sharing::Grant g = Grant("g1", 1);
  g.schedule = "00:00-22:30/1234567";
  ASSERT_EQ(PostGrant(g).status, 201);
  ASSERT_EQ(PostGrant(Grant("g2", 1)).status, 201);
  cloud::Access scheduled;
  ASSERT_EQ(Admit(RemoteOffer("viewer-1", "v1", Sig(viewer_, "v1", kSdp)), &scheduled), "");
  ASSERT_EQ(static_cast<GrantView*>(scheduled.tag.get())->Current().id, "g1");
  auto s = Open(scheduled);

  EXPECT_EQ(worker_->shares().CloseUnusableShares(), 0u);
  clock_.Advance(16min);  // 22:29:20
  EXPECT_EQ(worker_->shares().CloseUnusableShares(), 0u);
  EXPECT_TRUE(s->CloseReason().empty());
  clock_.Advance(1min);  // 22:30:20: outside the window
  try {
    scheduled.source("rtsp:porch", "hd");
    ADD_FAILURE() << "served outside the schedule";
  } catch (const live::StreamError& e) {
    EXPECT_EQ(e.cause(), "not shared with this viewer");
  }
  EXPECT_EQ(worker_->shares().CloseUnusableShares(), 1u);
  EXPECT_EQ(s->CloseReason(), "closed");
  ASSERT_TRUE(s->Done().Wait({}));
}

TEST_F(RemoteViewersTest, TheViewLogRowEndsOnceAtTheFirstStop) {
  ASSERT_EQ(PostGrant(Grant("g1", 1)).status, 201);
  cloud::Access shared;
  ASSERT_EQ(Admit(RemoteOffer("viewer-1", "v1", Sig(viewer_, "v1", kSdp)), &shared), "");
  auto stop = shared.watch("rtsp:porch");
  auto rows = store::ViewLog(worker_->store(), {.limit = 10});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session, "v1");
  EXPECT_EQ(rows[0].end_ms, 0);
  clock_.Advance(5s);
  stop();
  const int64_t ended = clock_.NowMs();
  clock_.Advance(5s);
  stop();
  rows = store::ViewLog(worker_->store(), {.limit = 10});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].end_ms, ended);
}

TEST_F(RemoteViewersTest, TheCloudRemovesAShareByItsId) {
  const std::string doc = SignedDocument(Grant("g1", 1).Body(), owner_);
  worker_->shares().GrantMessage("grant", "share-1", doc);
  ASSERT_EQ(store::GetGrant(worker_->store(), "g1").state, "active");
  worker_->shares().GrantMessage("revoke", "", "");  // no share id: nothing
  EXPECT_EQ(store::GetGrant(worker_->store(), "g1").state, "active");
  EXPECT_TRUE(viewers_->TakeClosed().empty());
  worker_->shares().GrantMessage("revoke", "share-1", "");
  auto row = store::GetGrant(worker_->store(), "g1");
  EXPECT_EQ(row.state, "revoked");
  EXPECT_EQ(row.version, 1u);
  EXPECT_EQ(viewers_->TakeClosed(), std::vector<std::string>{"g1"});
  // The same document again is stale now.
  worker_->shares().GrantMessage("grant", "share-1", doc);
  EXPECT_EQ(store::GetGrant(worker_->store(), "g1").state, "revoked");
}

TEST_F(RemoteViewersTest, CamerasForAnAccountAreTheOnesItsSharesGive) {
  ASSERT_EQ(PostGrant(Grant("g1", 1)).status, 201);
  EXPECT_FALSE(worker_->remote().CamerasFor("acct_owner")) << "the owner gets the full list";
  auto viewer = worker_->remote().CamerasFor("viewer-1");
  ASSERT_TRUE(viewer);
  ASSERT_EQ(viewer->size(), 1u);
  EXPECT_EQ((*viewer)[0].did, "rtsp:porch");
  auto nobody = worker_->remote().CamerasFor("viewer-9");
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
}

TEST(SeenOffers, RefusesWhenFullOfLiveIdsAndForgetsAfter240Seconds) {
  SeenOffers seen(2);
  const int64_t t = 1'000'000;
  EXPECT_TRUE(seen.Fresh("a", t));
  EXPECT_TRUE(seen.Fresh("b", t + 1));
  EXPECT_FALSE(seen.Fresh("c", t + 2)) << "no live id is forgotten to make room";
  EXPECT_FALSE(seen.Fresh("a", t + 100'000));
  // b expires; a was offered again at +100 s and stays refused.
  EXPECT_TRUE(seen.Fresh("c", t + 241'002));
  EXPECT_FALSE(seen.Fresh("a", t + 241'003));
  EXPECT_TRUE(seen.Fresh("a", t + 241'003 + 240'001));
}

}  // namespace
}  // namespace tavrel::worker
