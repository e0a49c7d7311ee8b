// Check-in points, settings and member information on the built tavrel
// under `tavrel serve`, tried with curl as a new owner would, with a shared
// viewer's grant key beside it; sqlite3 and python3-cryptography read what
// was stored.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/process.h"
#include "checkin/labels.h"
#include "checkin/sealer_testing.h"
#include "store/checkins.h"
#include "store/locks.h"
#include "testkit/process.h"
#include "vision/gallery/store.h"
#include "worker/hub/curl_hub_testing.h"

namespace tavrel::worker {
namespace {

class CheckinPeerTest : public CurlHubTest {
 protected:
  void SetUp() override {
    Serve(
        {.ns_prefix = "ck", .cameras = {"rtsp:porch", "rtsp:yard"}, .perms = {"live", "names", "people", "settings"}});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
    {
      auto s = store::Store::Open(DataDir());
      store::SetTracking(*s, "rtsp:porch",
                         R"({"zones":[{"id":"door_out","polygon":[[0.1,0.1],[0.4,0.1],[0.1,0.4]]},)"
                         R"({"id":"door_in","polygon":[[0.6,0.6],[0.9,0.6],[0.6,0.9]]}]})");
      auto g = gallery::Store::Open(DataDir() / "gallery", s->GalleryKey());
      family_ = g->EnsureFamily("Family").id;
      person_ = g->CreatePerson("Ana", true).id;
      g->AddToGroup(family_, person_);
      g->Close();
    }
    Start();
  }
  std::string family_, person_;
};

TEST_F(CheckinPeerTest, ANewOwnerSetsUpPointsSettingsAndMembers) {
  // A door of two zones on the porch camera.
  auto made = Curl(account_, "POST", "/v1/checkin/points",
                   R"({"name":"Porch door","did":"rtsp:porch","zone_outside_id":"door_out","zone_inside_id":"door_in",)"
                   R"("direction":"in","groups":["grp_family"],"greet":{"enabled":true,"lang":"vi"}})");
  ASSERT_EQ(made.status, 201) << hub_->Log();
  EXPECT_EQ(made.body["method"], "door");
  EXPECT_EQ(made.body["greet"]["cooldown_minutes"], 10);
  const std::string id = made.body["id"];
  auto bad = Curl(account_, "POST", "/v1/checkin/points",
                  R"({"name":"Gate","did":"rtsp:yard","zone_outside_id":"door_out","zone_inside_id":"door_in",)"
                  R"("groups":["grp_family"]})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body["error"]["message"], "zone_outside_id is not a zone of the camera's tracking settings");
  auto list = Curl(account_, "GET", "/v1/checkin/points");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["id"], id);

  auto settings = Curl(account_, "PUT", "/v1/checkin/settings", R"({"absent_minutes":45})");
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.body["threshold"], 0.75);

  // The shared viewer, even with the settings and people words, changes nothing here.
  EXPECT_EQ(Curl(viewer_, "GET", "/v1/checkin/points").status, 403);
  EXPECT_EQ(Curl(viewer_, "DELETE", "/v1/checkin/points/" + id).status, 403);
  EXPECT_EQ(Curl(viewer_, "PUT", "/v1/groups/" + family_ + "/members/" + person_, R"({"role":"x"})").status, 403);

  auto member = Curl(account_, "PUT", "/v1/groups/" + family_ + "/members/" + person_,
                     R"({"external_id":"EMP-0042","role":"parent","consent":{"confirmed_by":"Ana","purpose":"rota"}})");
  ASSERT_EQ(member.status, 200) << hub_->Log();
  EXPECT_EQ(member.body["external_id"], "EMP-0042");
  auto group = Curl(account_, "GET", "/v1/groups/" + family_);
  EXPECT_EQ(group.body["member_info"][0]["external_id"], "EMP-0042");
  EXPECT_EQ(Curl(account_, "DELETE", "/v1/groups/" + family_ + "/members/" + person_).status, 409);

  // A restart keeps all of it.
  ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
  Start();
  EXPECT_EQ(Curl(account_, "GET", "/v1/checkin/points/" + id).body["name"], "Porch door");
  EXPECT_EQ(Curl(account_, "GET", "/v1/checkin/settings").body["absent_minutes"], 45);
  ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
  const std::string log = hub_->Log();
  hub_.reset();

  // Member fields are stored only as sealed text.
  const std::string where = " FROM group_member_info WHERE person_id = '" + person_ + "'";
  for (const char* column : {"external_id", "consent_by", "consent_purpose"}) {
    EXPECT_TRUE(Sql(std::string("SELECT ") + column + where).starts_with("v1.")) << column;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM group_member_info WHERE external_id LIKE '%EMP%' OR consent_by = 'Ana'"), "0");
  EXPECT_EQ(Sql("SELECT role" + where), "parent");
  // An independent reader opens the external id from the key and the layout.
  auto s = store::Store::Open(DataDir());
  const base::Bytes key = s->GalleryKey();
  const std::string sealed = Sql("SELECT external_id" + where);
  const auto open =
      base::RunProcess({"/usr/bin/python3", "-c", checkin::testing::kPythonOpen, base::HexEncode(key),
                        checkin::kLabelMemberExternalID, checkin::MemberRecordID(family_, person_), sealed},
                       {});
  ASSERT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(base::AsText(open.out), "EMP-0042");
  for (const char* secret : {"EMP-0042", "rota"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace tavrel::worker
