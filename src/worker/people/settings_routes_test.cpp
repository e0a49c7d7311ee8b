#include "worker/people/settings_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/events.h"
#include "store/unknown_faces.h"
#include "worker/events/event_faces_testing.h"
#include "worker/hub/routes.h"
#include "worker/hub/service_testing.h"
#include "worker/people/people_settings.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kDay = 86'400'000;

class SettingsRoutesTest : public ServiceKit {
 protected:
  void SetUp() override {
    routes_ = std::make_unique<SettingsRoutes>(SettingsRoutesOptions{.store = &Store(),
                                                                     .clock = &clock_,
                                                                     .drop_unknown = [this] { ++drops_; },
                                                                     .set_learn_look =
                                                                         [this](bool on) {
                                                                           if (look_fails_)
                                                                             throw Error("look: erase failed");
                                                                           looks_.push_back(on);
                                                                         }});
    RouteBindings b;
    routes_->BindRoutes(b);
    mux_ = GatedMux(b);
  }
  // An unknown face of an event that ended days before now.
  void Face(uint64_t n, int64_t days_ago) {
    store::Event e;
    e.id = testing::EventID(n);
    e.kind = "person_unknown";
    e.did = "cam1";
    e.start_ms = e.end_ms = clock_.NowMs() - days_ago * kDay;
    store::PutEvent(Store(), e);
    store::PutUnknownFace(Store(), {e.id, "unk_0000000000000001", "sealed", e.end_ms});
  }
  size_t Faces() { return store::UnknownFaces(Store()).size(); }
  ApiReply Put(const std::string& body) { return Call("PUT", "/v1/people/settings", body); }

  std::unique_ptr<SettingsRoutes> routes_;
  int drops_ = 0;
  std::vector<bool> looks_;
  bool look_fails_ = false;
};

TEST_F(SettingsRoutesTest, ReadsTheStoredSettingsOrTheDefaults) {
  const std::string defaults =
      R"({"auto_learn":true,"cluster_unknown":true,"unknown_retention_days":14,"learn_look":true})";
  EXPECT_EQ(Call("GET", "/v1/people/settings").text, defaults + "\n");
  for (const char* stored : {R"({"unknown_retention_days":0,"learn_look":false})",
                             R"({"unknown_retention_days":91,"cluster_unknown":false})"}) {
    Store().SetMeta(kPeopleSettingsKey, stored);
    EXPECT_EQ(Call("GET", "/v1/people/settings").text, defaults + "\n") << stored;
  }
}

TEST_F(SettingsRoutesTest, AChangeStoresInKeyOrderPrunesAndDropsTheClusters) {
  Face(1, 20);
  Face(2, 10);
  Face(3, 2);
  // Only auto_learn: the current retention (14 days) still prunes.
  ApiReply r = Put(R"({"auto_learn":false})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.text, R"({"auto_learn":false,"cluster_unknown":true,"unknown_retention_days":14,"learn_look":true})"
                    "\n");
  EXPECT_EQ(Store().Meta(kPeopleSettingsKey),
            R"({"auto_learn":false,"cluster_unknown":true,"unknown_retention_days":14,"learn_look":true})");
  EXPECT_EQ(Faces(), 2u);
  EXPECT_EQ(drops_, 1);
  EXPECT_TRUE(looks_.empty()) << "a change without learn_look leaves the learning alone";
  // A shorter retention prunes at once; null counts as absent.
  r = Put(R"({"unknown_retention_days":5,"learn_look":null})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["unknown_retention_days"], 5);
  EXPECT_EQ(r.body["auto_learn"], false);
  EXPECT_EQ(Faces(), 1u);
  // Clustering off deletes every face, whatever its age.
  r = Put(R"({"cluster_unknown":false})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(Faces(), 0u);
  EXPECT_EQ(drops_, 3);
  EXPECT_EQ(PeopleSettings(Store()), (PeopleSettingValues{false, false, 5, true}));
}

TEST_F(SettingsRoutesTest, LearnLookSwitchesTheLookLearning) {
  ASSERT_EQ(Put(R"({"learn_look":false})").status, 200);
  ASSERT_EQ(Put(R"({"learn_look":true,"auto_learn":true})").status, 200);
  EXPECT_EQ(looks_, (std::vector<bool>{false, true}));
  look_fails_ = true;
  const ApiReply r = Put(R"({"learn_look":false})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"]["code"], "internal");
  EXPECT_FALSE(PeopleSettings(Store()).learn_look) << "stored before the switch";
}

TEST_F(SettingsRoutesTest, RefusesBadChangesAndKeepsTheStoredOnes) {
  Face(1, 20);
  const struct {
    std::string body;
    int status;
    std::string code, message;
  } cases[] = {
      {"{}", 422, "invalid_request", "nothing to change"},
      {R"({"auto_learn":null})", 422, "invalid_request", "nothing to change"},
      {R"({"unknown_retention_days":0})", 422, "invalid_request", "unknown_retention_days must be 1 to 90"},
      {R"({"unknown_retention_days":91,"auto_learn":false})", 422, "invalid_request",
       "unknown_retention_days must be 1 to 90"},
      {R"({"unknown_retention_days":14.5})", 422, "invalid_request", "unknown field or wrong type in the request"},
      {R"({"learn_look":"no"})", 422, "invalid_request", "unknown field or wrong type in the request"},
      {R"({"retention":3})", 422, "invalid_request", "unknown field or wrong type in the request"},
      {R"([true])", 422, "invalid_request", "unknown field or wrong type in the request"},
      {R"({"auto_learn":false} {})", 400, "bad_json", "request body is not valid JSON"},
      {"", 415, "unsupported_media_type", "Content-Type must be application/json"},  // no body, no type
  };
  for (const auto& c : cases) {
    const ApiReply r = Put(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.body;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.body;
  }
  EXPECT_EQ(Store().Meta(kPeopleSettingsKey), "");
  EXPECT_EQ(Faces(), 1u);
  EXPECT_EQ(drops_, 0);
}

TEST_F(SettingsRoutesTest, AFailingStoreAnswersInternal) {
  Store().Close();
  const ApiReply r = Put(R"({"auto_learn":false})");
  EXPECT_EQ(r.status, 500) << r.text;
  EXPECT_EQ(r.body["error"]["message"], "internal error");
  EXPECT_EQ(drops_, 0);
}

TEST_F(SettingsRoutesTest, TheOwnersAlone) {
  viewer_perms_ = {"live", "people", "settings", "alerts", "rules", "notify", "playback", "names"};
  viewer_account_ = "acc_viewer";
  for (Role role : {Role::kViewer, Role::kGuest}) {
    role_ = role;
    EXPECT_EQ(Call("GET", "/v1/people/settings").status, 403);
    EXPECT_EQ(Put(R"({"auto_learn":false})").status, 403);
  }
  EXPECT_EQ(Store().Meta(kPeopleSettingsKey), "");
}

}  // namespace
}  // namespace tavrel::worker
