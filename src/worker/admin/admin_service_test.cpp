// The admin service on its own: the status reply gathered from the hub's
// parts (fakes here), and the owner's factory reset.
#include "worker/admin/admin.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "live/slot_start.h"
#include "testkit/fake_provider.h"
#include "worker/hub/config.h"
#include "worker/hub/service_testing.h"

namespace tavrel::worker {
namespace {

class AdminServiceTest : public ServiceKit {
 protected:
  AdminServiceTest() {
    cfg_.data_dir = dir_ / "data";
    admin_ = std::make_unique<Admin>(
        AdminOptions{.store = &Store(),
                     .clock = &clock_,
                     .config = &cfg_,
                     .worker_id = "w-1",
                     .key_fingerprint = "fp",
                     .pair_port = 8444,
                     .started_ms = clock_.NowMs() - 65'000,
                     .name = [] { return std::string("Hall PC"); },
                     .journal = [this](std::string_view action, std::string_view, std::string_view,
                                       std::vector<std::string>) { journal_.emplace_back(action); },
                     .system_event = [](std::string_view, std::string_view, std::string_view) {},
                     .mihome = [this] { return &mi_; },
                     .online =
                         [this](const std::string& did) {
                           auto it = online_.find(did);
                           return it != online_.end() && it->second;
                         },
                     .refresh_cameras_later = [] {},
                     .sync_analysis = [] {},
                     .streams = [] { return std::vector<std::pair<std::string, std::shared_ptr<live::Stream>>>{}; },
                     .live_sessions = [] { return size_t{3}; },
                     .slot_starts = [] { return std::vector<live::SlotStart>{}; },
                     .relay_online = [] { return true; },
                     .account_key = [] { return true; },
                     .grant_json = [](const store::StoredGrant&) { return json::Json::object(); },
                     .close_shared = [](const std::string&) {},
                     .cpu_percent = [] { return std::optional<double>(12.34); },
                     .update_offer =
                         [] {
                           return json::Json{{"latest", "2.0.0"}, {"available", true}, {"applicable", false}};
                         },
                     .connectivity =
                         [] {
                           return json::OrderedJson{{"upnp", {{"state", "off"}}}};
                         },
                     .reset = [](const ResetRequest&, std::string_view) { return ResetResult{}; },
                     .factory_reset =
                         [this](std::string_view via) {
                           if (reset_fails_) throw Error("disk full");
                           resets_.emplace_back(via);
                         }});
    RouteBindings b;
    admin_->BindRoutes(b);
    mux_ = GatedMux(b);
  }

  Config cfg_;
  testkit::FakeProvider mi_;
  std::map<std::string, bool> online_;
  std::vector<std::string> journal_, resets_;
  bool reset_fails_ = false;
  std::unique_ptr<Admin> admin_;
};

TEST_F(AdminServiceTest, StatusGathersEveryPartOfTheHub) {
  PutMiCamera("101", "10.0.0.1", true);
  PutMiCamera("102", "10.0.0.2", true);
  PutMiCamera("103", "10.0.0.3", false);
  online_ = {{"101", true}, {"102", false}, {"103", true}};  // a disabled camera counts for nothing
  Store().SetMeta("recording_paused", "true");

  const ApiReply r = Call("GET", "/v1/status");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["worker_id"], "w-1");
  EXPECT_EQ(r.body["name"], "Hall PC");
  EXPECT_EQ(r.body["uptime"], 65);
  EXPECT_EQ(r.body["cpu"], 12.3);
  EXPECT_EQ(r.body["cameras"], json::Parse(R"({"enabled":2,"online":1})"));
  EXPECT_EQ(r.body["xiaomi"], json::Parse(R"({"logged_in":false,"user_id":""})"));
  EXPECT_EQ(r.body["cloud"], json::Parse(R"({"linked":false,"online":true})"));
  EXPECT_EQ(r.body["live"], json::Parse(R"({"sessions":3,"starts":[],"warm":[],"hd_warm_hold_s":0})"));
  EXPECT_EQ(r.body["owner"]["account_key"], true);
  EXPECT_EQ(r.body["recording"], json::Parse(R"({"paused":true})"));
  EXPECT_EQ(r.body["update"], json::Parse(R"({"latest":"2.0.0","available":true})"));
  EXPECT_EQ(r.body["connectivity"], json::Parse(R"({"upnp":{"state":"off"}})"));
}

TEST_F(AdminServiceTest, TheOwnersFactoryResetNeedsTheWorkerId) {
  const struct {
    const char* body;
    bool fails;
    int status;
    std::vector<std::string> resets;
  } cases[] = {
      {R"({"confirm":"w-2"})", false, 422, {}},
      {R"({})", false, 422, {}},
      {R"({"confirm":"w-1","level":"owner"})", false, 422, {}},  // no other member
      {R"({"confirm":"w-1"})", true, 500, {}},
      {R"({"confirm":"w-1"})", false, 202, {"api"}},
  };
  for (const auto& c : cases) {
    resets_.clear();
    reset_fails_ = c.fails;
    const ApiReply r = Call("POST", "/v1/reset", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.text;
    EXPECT_EQ(resets_, c.resets) << c.body;
  }
}

}  // namespace
}  // namespace tavrel::worker
