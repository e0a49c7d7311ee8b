// Notifications end to end: phones played by python-cryptography register
// their notify keys, a notify rule's push reaches the fake cloud with a
// sealed entry per phone, and the phones' relayed actions come back through
// the fake cloud's relay link.
#include <gtest/gtest.h>

#include <thread>

#include "actions/cloud_notifier.h"
#include "actions/pictures.h"
#include "base/log.h"
#include "cloud/identity.h"
#include "cloud/relay_host.h"
#include "store/events.h"
#include "store/notifications.h"
#include "testkit/fake_cloud.h"
#include "testkit/process.h"
#include "testkit/test_ca.h"
#include "worker/ruleset/notify_testing.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;

json::Json Phone(const json::Json& request) {
  const auto out = testkit::Run({"/usr/bin/python3", TAVREL_TESTDATA "/notify_phone.py"}, json::Dump(request));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return json::Parse(out.out);
}

class NotifyPeerTest : public testing::NotifyFixture, public ::testing::Test {
 protected:
  NotifyPeerTest() {
    fake_.SetWorkerKey(identity_->PublicKey());
    const std::string ca = testkit::WritePem(dir.path(), "ca.pem", ca_.CertPem()).string();
    cloud_ = std::make_shared<const cloud::Cloud>(fake_.BaseUrl(), identity_, cloud::CloudOptions{false, ca});
    hooks.notifier = [this] { return std::make_shared<const actions::CloudNotifier>(cloud_); };
    hooks.upload = [this](const base::Deadline&, const std::string& id, const base::Bytes& sealed) {
      actions::UploadPicture(*cloud_, id, sealed);
    };
    hooks.notify_backoff = std::vector<std::chrono::milliseconds>{20ms};
    hooks.pic_wait = 1ms;
    // The executor waits for pictures in real time.
    hooks.clock = &base::SystemClock();
    hooks.record = [this](const actions::Run&, const rules::Action&, const rules::Result& r) {
      std::lock_guard lock(mu_);
      results_.push_back(r);
    };
    jpeg_ = actions::EncodeJpeg(actions::Image{64, 48, base::Bytes(64u * 48 * 3, 90)}, 90);
    store::PutEvent(*store, store::Event{.id = kEvent, .kind = "person", .did = "cam1", .start_ms = clock.NowMs()});
  }

  actions::Run RuleRun(const std::string& did) {
    actions::Run run;
    run.source = "rule";
    run.rule_id = "rule_0123456789abcdef";
    run.run_id = kEvent;
    run.occ.event_id = kEvent;
    run.occ.did = did;
    run.picture = [this](const base::Deadline&) { return jpeg_; };
    return run;
  }
  static constexpr const char* kEvent = "evt_00000000000000aa";
  testkit::TestCa ca_;
  testkit::FakeCloud fake_{&ca_};
  std::shared_ptr<const cloud::Identity> identity_ = cloud::Identity::FromSeed(base::Bytes(32, 9));
  std::shared_ptr<const cloud::Cloud> cloud_;
  base::Bytes jpeg_;
  std::mutex mu_;
  std::vector<rules::Result> results_;  // guarded by mu_
};

TEST_F(NotifyPeerTest, OwnerAndViewerPhonesEachOpenOnlyTheirOwnSealedPush) {
  std::string logs;
  std::mutex log_mu;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    logs.append(line).append("\n");
  });
  const json::Json owner_phone = Phone({{"op", "keys"}}), viewer_phone = Phone({{"op", "keys"}});
  const auto grant = Viewer("acct_v", {"cam1"}, {"live", "notify"}, "g1",
                            *base::HexDecode(std::string(viewer_phone["public"])));
  ASSERT_EQ(PutKey(OwnerCaller(), "dev_owner", *base::Base64UrlDecode(std::string(owner_phone["notify_key"]))).status,
            200);
  ASSERT_EQ(
      PutKey(ViewerCaller(grant), "dev_viewer", *base::Base64UrlDecode(std::string(viewer_phone["notify_key"]))).status,
      200);

  rules::Action notify;
  notify.kind = "notify";
  notify.snapshot = true;
  const auto results = X().RunAll(base::Deadline(), RuleRun("cam1"), {notify});
  ASSERT_TRUE(results.at(0).ok) << results[0].error;
  X().WaitUploads();
  const auto pushes = fake_.Requests("POST", "/notify");
  const auto puts = fake_.Requests("PUT", "/snapshots/");
  ASSERT_EQ(pushes.size(), 1u);
  ASSERT_EQ(puts.size(), 1u);
  const json::Json per_device = json::Parse(pushes[0].body)["per_device"];
  ASSERT_EQ(per_device.size(), 2u);
  for (const std::string device : {"dev_owner", "dev_viewer"}) {
    EXPECT_EQ(per_device[device]["badge"], 1) << device;
    EXPECT_EQ(store::GetNotifyDevice(*store, device).unseen, 1) << device;
  }

  const std::string thumb = base::HexEncode(actions::MakeThumb(jpeg_)), picture = base::HexEncode(jpeg_);
  struct Case {
    const json::Json* phone;
    std::string device;
    bool opens;
  };
  const Case cases[] = {{&owner_phone, "dev_owner", true},
                        {&viewer_phone, "dev_viewer", true},
                        {&owner_phone, "dev_viewer", false},
                        {&viewer_phone, "dev_owner", false}};
  for (const auto& c : cases) {
    const json::Json opened = Phone({{"op", "open"},
                                     {"notify_key", (*c.phone)["notify_key"]},
                                     {"event_id", kEvent},
                                     {"device_id", c.device},
                                     {"thumb", per_device[c.device]["thumb"]},
                                     {"pic", per_device[c.device]["pic"]},
                                     {"picture", base::HexEncode(base::AsBytes(puts[0].body))}});
    EXPECT_EQ(opened["thumb"], c.opens ? json::Json(thumb) : json::Json()) << c.device;
    EXPECT_EQ(opened["picture"], c.opens ? json::Json(picture) : json::Json()) << c.device;
  }

  // A camera outside the viewer's share reaches the owner's phone alone.
  const auto second = X().RunAll(base::Deadline(), RuleRun("cam2"), {notify});
  ASSERT_TRUE(second.at(0).ok) << second[0].error;
  X().WaitUploads();
  const auto all = fake_.Requests("POST", "/notify");
  ASSERT_EQ(all.size(), 2u);
  const json::Json only_owner = json::Parse(all[1].body)["per_device"];
  EXPECT_EQ(only_owner.size(), 1u);
  EXPECT_TRUE(only_owner.contains("dev_owner"));

  log::SetSink({});
  std::lock_guard lock(mu_);
  for (const json::Json* phone : {&owner_phone, &viewer_phone}) {
    const std::string key = (*phone)["notify_key"];
    EXPECT_EQ(logs.find(key), std::string::npos);
    for (const auto& r : results_) EXPECT_EQ(r.error.find(key), std::string::npos);
  }
}

class RelayPeerTest : public NotifyPeerTest {
 protected:
  RelayPeerTest() {
    owner_phone_ = Phone({{"op", "keys"}});
    viewer_phone_ = Phone({{"op", "keys"}});
    owner.PublishAccount(std::make_shared<const OwnerAccount>(
        OwnerAccount{*base::HexDecode(std::string(owner_phone_["public"])), "acct_owner"}));
    Viewer("acct_v", {"cam1"}, {"live", "notify"}, "g1", *base::HexDecode(std::string(viewer_phone_["public"])));
    cloud::RelayHooks relay_hooks;
    relay_hooks.relay = [this](const cloud::RelayMessage& m) { N().Relay(m); };
    relay_hooks.local = [] { return std::vector<cloud::Endpoint>{}; };
    host_ = std::make_unique<cloud::RelayHost>(cloud_, "acct_owner", relay_hooks);
    runner_ = std::jthread([this](std::stop_token st) { host_->Run(st); });
    EXPECT_TRUE(fake_.WaitForHandshakes(1, 10s));
  }
  ~RelayPeerTest() override {
    runner_.request_stop();
    runner_.join();
  }

  // The message as the phone writes it, with the fields given.
  json::Json Msg(const std::string& op, json::Json extra = json::Json::object()) {
    json::Json m = {{"v", 1}, {"op", op}, {"worker_id", std::string(testing::kWorkerId)},
                    {"ts", clock.NowMs() / 1000}, {"nonce", "n" + std::to_string(++nonce_) + "_abcdefghijklmno"}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  }
  // Sends the text signed by the phone at sig_ts and answers relay_result.
  json::Json Send(const json::Json& phone, const std::string& account, const std::string& text,
                  std::optional<int64_t> sig_ts = std::nullopt) {
    const json::Json sig = Phone({{"op", "sign"},
                                  {"private", phone["private"]},
                                  {"worker_id", std::string(testing::kWorkerId)},
                                  {"account_id", account},
                                  {"msg", text},
                                  {"ts", sig_ts.value_or(clock.NowMs() / 1000)}});
    const std::string id = "r" + std::to_string(++nonce_);
    fake_.SendToHost(json::Dump(json::Json{{"type", "relay"},
                                           {"id", id},
                                           {"account_id", account},
                                           {"device_id", "dev_phone"},
                                           {"msg", text},
                                           {"sig", sig["sig"]}}));
    for (int i = 0; i < 20; ++i) {
      auto reply = fake_.NextFromHost(10s);
      if (!reply) break;
      const json::Json j = json::Parse(*reply);
      if (j.value("type", "") == "relay_result" && j.value("id", "") == id) return j;
    }
    ADD_FAILURE() << "no relay_result";
    return {};
  }
  static std::string Code(const json::Json& result) {
    return result.contains("error") ? result["error"].value("code", "") : "ok";
  }

  json::Json owner_phone_, viewer_phone_;
  int nonce_ = 0;
  std::unique_ptr<cloud::RelayHost> host_;
  std::jthread runner_;
};

TEST_F(RelayPeerTest, AckMuteAndUnmuteFromTheNotification) {
  const int64_t now = clock.NowMs();
  EXPECT_EQ(Code(Send(owner_phone_, "acct_owner", json::Dump(Msg("mute", {{"did", "cam1"}, {"minutes", 0}})))), "ok");
  EXPECT_TRUE(N().MutedFor("", "cam1"));
  EXPECT_EQ(store::Mutes(*store, now).at(0).until_ms, now + 3'600'000);
  EXPECT_EQ(Code(Send(viewer_phone_, "acct_v", json::Dump(Msg("mute", {{"did", "cam1"}, {"minutes", 30}})))), "ok");
  EXPECT_TRUE(N().MutedFor("acct_v", "cam1"));
  EXPECT_EQ(Code(Send(viewer_phone_, "acct_v", json::Dump(Msg("mute", {{"did", "cam2"}})))), "not_found");
  EXPECT_EQ(Code(Send(owner_phone_, "acct_owner", json::Dump(Msg("unmute", {{"did", "cam1"}})))), "ok");
  EXPECT_FALSE(N().MutedFor("", "cam1"));

  rules::Action until_ack;
  until_ack.kind = "notify";
  until_ack.until_ack = true;
  X().RunAll(base::Deadline(), RuleRun("cam1"), {until_ack});
  ASSERT_TRUE(X().Alerted(kEvent));
  EXPECT_EQ(Code(Send(viewer_phone_, "acct_v", json::Dump(Msg("ack", {{"id", kEvent}})))), "ok");
  const auto alerts = X().Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(json::Parse(alerts[0].ack_by),
            (json::Json{{"role", "shared"}, {"account_id", "acct_v"}, {"via", "notification"}, {"device_id", "dev_phone"}}));
  EXPECT_EQ(Code(Send(owner_phone_, "acct_owner", json::Dump(Msg("ack", {{"id", "evt_00000000000000ff"}})))),
            "not_found");
}

TEST_F(RelayPeerTest, EveryRefusalChangesNothing) {
  const std::string replayed = json::Dump(Msg("mute", {{"did", "cam2"}}));
  ASSERT_EQ(Code(Send(owner_phone_, "acct_owner", replayed)), "ok");
  const auto mutes = store::Mutes(*store, clock.NowMs());
  ASSERT_EQ(mutes.size(), 1u);

  json::Json other_hub = Msg("mute", {{"did", "cam1"}});
  other_hub["worker_id"] = "fedcba9876543210fedcba9876543210";
  json::Json v2 = Msg("mute", {{"did", "cam1"}});
  v2["v"] = 2;
  // A message that would pass but for being one byte over the limit.
  std::string big = json::Dump(Msg("mute", {{"did", "cam1"}}));
  big.resize(2049, ' ');
  ASSERT_EQ(big.size(), 2049u);
  struct Case {
    std::string name;
    const json::Json* phone;
    std::string account;
    std::string text;
    std::optional<int64_t> sig_ts;
    std::string code;
  };
  const Case cases[] = {
      {"replay", &owner_phone_, "acct_owner", replayed, std::nullopt, "forbidden"},
      {"extra key", &owner_phone_, "acct_owner", json::Dump(Msg("mute", {{"did", "cam1"}, {"x", 1}})), std::nullopt,
       "invalid_request"},
      {"trailing text", &owner_phone_, "acct_owner", json::Dump(Msg("mute", {{"did", "cam1"}})) + "x", std::nullopt,
       "invalid_request"},
      {"v 2", &owner_phone_, "acct_owner", json::Dump(v2), std::nullopt, "invalid_request"},
      {"other hub", &owner_phone_, "acct_owner", json::Dump(other_hub), std::nullopt, "invalid_request"},
      {"ts off", &owner_phone_, "acct_owner", json::Dump(Msg("mute", {{"did", "cam1"}})), clock.NowMs() / 1000 - 1,
       "forbidden"},
      {"old", &owner_phone_, "acct_owner", json::Dump(Msg("mute", {{"did", "cam1"}, {"ts", clock.NowMs() / 1000 - 121}})),
       clock.NowMs() / 1000 - 121, "forbidden"},
      {"wrong key", &viewer_phone_, "acct_owner", json::Dump(Msg("mute", {{"did", "cam1"}})), std::nullopt, "forbidden"},
      {"no key", &viewer_phone_, "acct_nobody", json::Dump(Msg("mute", {{"did", "cam1"}})), std::nullopt, "forbidden"},
      {"unmute minutes", &owner_phone_, "acct_owner", json::Dump(Msg("unmute", {{"did", "cam2"}, {"minutes", 10}})),
       std::nullopt, "invalid_request"},
      {"ack did", &owner_phone_, "acct_owner", json::Dump(Msg("ack", {{"id", kEvent}, {"did", "cam1"}})), std::nullopt,
       "invalid_request"},
      {"mute 4", &owner_phone_, "acct_owner", json::Dump(Msg("mute", {{"did", "cam1"}, {"minutes", 4}})), std::nullopt,
       "invalid_request"},
      {"2049 bytes", &owner_phone_, "acct_owner", big, std::nullopt, "invalid_request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Code(Send(*c.phone, c.account, c.text, c.sig_ts)), c.code) << c.name;
  }
  const auto after = store::Mutes(*store, clock.NowMs());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].did, "cam2");
  EXPECT_EQ(after[0].until_ms, mutes[0].until_ms);
}

}  // namespace
}  // namespace tavrel::worker
