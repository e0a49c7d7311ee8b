// The tag routes of the built tavrel under `tavrel serve`, as a new user
// meets them: curl with the owner's account certificate and with shared
// viewers' certificates, sqlite3 on what the hub stored.
#include <filesystem>

#include "analysis/pictures.h"
#include "store/events.h"
#include "testkit/eventually.h"
#include "worker/hub/curl_hub_testing.h"
#include "worker/people/people_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

class TagsPeerTest : public CurlHubTest {
 protected:
  void SetUp() override {
    // The grant's viewer may see people but not recordings; a second one
    // may see both.
    Serve({.ns_prefix = "tg", .cameras = {"rtsp:porch"}, .perms = {"live", "names", "people"}});
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string worker_id = ListeningWorkerIds(hub_->Log()).at(0);
    ASSERT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
    auto s = store::Store::Open(DataDir());
    PutViewerGrant(*s, worker_id, "g2", "viewer-2", playback_, {"rtsp:porch"}, {"live", "names", "people", "playback"});
    // Two events of one person track each, with its picture and face crop.
    for (uint64_t n : {1, 2}) {
      const store::Event e =
          testing::PutPerson(*s, DataDir(), {.n = n, .did = "rtsp:porch", .picture_w = 640, .picture_h = 480});
      analysis::WritePrivate(DataDir(), analysis::FacePathOf(e.snapshot), testing::SharpCrop(int(n)));
    }
    s.reset();
    Start();
  }
  testkit::Cert playback_ = testkit::MakeCert(dir_.path(), "playback", "ec");
};

TEST_F(TagsPeerTest, ANewPersonFromATagThroughCurl) {
  const std::string ev = testing::EventID(1);
  const std::string tags = "/v1/events/" + ev + "/people/tags";
  // The checks answer over the wire as they do inside.
  auto bad = Curl(account_, "POST", tags, R"({"tags":[]})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body["error"]["message"], "tags takes 1 to 32 tags");
  bad = Curl(account_, "POST", "/v1/events/tags", R"({"event_ids":[")" + ev + R"("]})");
  EXPECT_EQ(bad.body["error"]["message"], "one of person_id, verdict");

  auto r = Curl(account_, "POST", tags,
                R"({"tags":[{"track_id":")" + ev + R"(","new_person":{"name":"  Wanda Walker ","consent":true}}]})");
  ASSERT_EQ(r.status, 200) << r.body << hub_->Log();
  ASSERT_EQ(r.body["created_people"].size(), 1u);
  const std::string pid = r.body["created_people"][0]["id"];
  EXPECT_EQ(r.body["created_people"][0]["name"], "Wanda Walker");
  EXPECT_EQ(r.body["results"][0]["person_id"], pid);
  EXPECT_EQ(Sql("SELECT group_id FROM group_member_info WHERE person_id = '" + pid + "'"), "grp_family");
  EXPECT_EQ(Sql("SELECT verdict || ' ' || person_id || ' ' || by_device FROM track_labels"),
            "person " + pid + " owner:account");
  // Pending or not, the stored samples end up those of the gallery person.
  ASSERT_TRUE(testkit::WaitUntil([&] { return Sql("SELECT samples_pending FROM track_labels") == "0"; }, seconds(30)));
  const json::Json stored = json::Parse(Sql("SELECT sample_ids FROM track_labels"));
  auto samples = Curl(account_, "GET", "/v1/people/" + pid + "/samples");
  ASSERT_EQ(samples.status, 200) << samples.body;
  json::Json ids = json::Json::array();
  for (const auto& s : samples.body["items"]) ids.push_back(s["id"]);
  EXPECT_EQ(ids, stored);
  EXPECT_FALSE(stored.empty());
  if (!r.body["results"][0]["samples_pending"].get<bool>()) {
    json::Json listed = json::Json::array();
    for (const auto& s : r.body["results"][0]["samples"]) listed.push_back(s["id"]);
    EXPECT_EQ(listed, stored);
  }
  auto listed = Curl(account_, "GET", "/v1/events?people=" + pid);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.body["items"].size(), 1u) << listed.body;
  EXPECT_EQ(listed.body["items"][0]["id"], ev);

  // A viewer without playback is refused inside both routes; one with it
  // tags as "shared:" and its account.
  auto refused = Curl(viewer_, "POST", "/v1/events/tags", R"({"event_ids":[")" + ev + R"("],"verdict":"unknown"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["error"]["message"], "this share does not include playback");
  EXPECT_EQ(Curl(viewer_, "POST", tags, R"({"tags":[{"track_id":")" + ev + R"(","verdict":"unknown"}]})").status, 403);
  auto batch = Curl(playback_, "POST", "/v1/events/tags",
                    R"({"event_ids":[")" + testing::EventID(2) + R"(","evt_00000000000000ff"],"verdict":"unknown"})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.body["results"][0]["status"], "tagged");
  EXPECT_EQ(batch.body["results"][1]["reason"], "not_found");
  EXPECT_EQ(Sql("SELECT by_device FROM track_labels WHERE track_id = '" + testing::EventID(2) + "'"),
            "shared:viewer-2");
}

}  // namespace
}  // namespace tavrel::worker
