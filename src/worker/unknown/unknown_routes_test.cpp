// The unknown clusters API over the hub's gallery and store, with the
// comment-segment FaceEmbed hook, clusters placed by real passes.
#include "worker/unknown/unknown_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/unknown_faces.h"
#include "testkit/log_capture.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_state.h"
#include "worker/events/enrol_after_tags.h"
#include "worker/hub/api_testing.h"
#include "worker/recognition/recognition.h"
#include "worker/unknown/unknown_clusters.h"
#include "worker/unknown/unknown_testing.h"
#include "worker/unknown/unknown_vec.h"

namespace tavrel::worker {
namespace {

using testing::EventID;
using testing::FaceID;
using testing::VecCrop;
using Strings = std::vector<std::string>;

std::vector<float> Axis(size_t i) {
  std::vector<float> v(10, 0.0f);
  v[i] = 1;
  return v;
}

class UnknownRoutesTest : public CameraApiTest {
 protected:
  void Configure(Config& c) override { c.face_embed = embed_.Hook(); }
  void SetUp() override {
    CameraApiTest::SetUp();
    checkin_ = std::make_unique<CheckinState>(Store());
    clusters_ = std::make_unique<UnknownClusters>(
        UnknownClustersOptions{.store = &Store(),
                               .clock = &clock_,
                               .data_dir = config_.data_dir,
                               .checkin = checkin_.get(),
                               .embed = [this] { return FaceEmbedder(embed_.Hook(), nullptr); },
                               .join = {},
                               .before_place = {},
                               .before_store = {}});
    routes_ = std::make_unique<UnknownRoutes>(
        UnknownRoutesOptions{.store = &Store(),
                             .data_dir = config_.data_dir,
                             .clusters = clusters_.get(),
                             .gallery = [this] { return worker_->recognition().Gallery(); },
                             .vision_why = [] { return std::string("models_missing"); },
                             .available = [] { return true; },
                             .camera_name = [](const std::string& did) { return "Cam " + did; },
                             .enrolment = &worker_->enrolment(),
                             .checkin = checkin_.get(),
                             .forgotten = {},
                             .before_rows =
                                 [this] {
                                   if (between_) between_();
                                 }});
    RouteBindings b;
    routes_->BindRoutes(b);
    unknown_mux_ = GatedMux(b);
  }
  gallery::Store& G() { return *worker_->recognition().Gallery(); }
  ApiReply U(const std::string& method, const std::string& target, const std::string& body = "") {
    return ServeOn(*unknown_mux_, method, target, body);
  }
  ApiReply U(const std::string& method, const std::string& target, const json::Json& body) {
    return U(method, target, json::Dump(body));
  }
  ApiReply U(const std::string& method, const std::string& target, const char* body) {
    return U(method, target, std::string(body));
  }
  // Faces first..last of one stranger, face n ending n seconds after the first.
  store::Event Face(uint64_t n, const std::vector<float>& vec, const std::string& did = "cam1") {
    const int64_t end = clock_.NowMs() - 3'600'000 + int64_t(n) * 1000;
    return testing::PutTrack(Store(), config_.data_dir,
                             {.n = n, .did = did, .start_ms = end - 500, .end_ms = end, .crop = VecCrop(vec, int(n))});
  }
  std::string Cluster(uint64_t first, uint64_t last, const std::vector<float>& vec = Axis(0)) {
    for (uint64_t n = first; n <= last; ++n) Face(n, vec);
    clusters_->Tick();
    return ClusterOf(first);
  }
  std::string ClusterOf(uint64_t n) {
    for (const auto& row : store::UnknownFaces(Store())) {
      if (row.event_id == EventID(n)) return row.cluster_id;
    }
    return "none";
  }
  void RemoveCrop(uint64_t n) {
    std::filesystem::remove(config_.data_dir / analysis::FacePathOf(store::GetEvent(Store(), EventID(n)).snapshot));
  }
  std::string Base(const std::string& cid) { return "/v1/people/unknown/" + cid; }

  testing::ComEmbed embed_;
  std::unique_ptr<CheckinState> checkin_;
  std::unique_ptr<UnknownClusters> clusters_;
  std::unique_ptr<UnknownRoutes> routes_;
  std::unique_ptr<httpserver::Mux> unknown_mux_;
  std::function<void()> between_;
};

TEST_F(UnknownRoutesTest, AssignChecksInItsOrder) {
  const std::string cid = Cluster(1, 2);
  Cluster(5, 6, Axis(5));
  Strings many;
  for (uint64_t n = 100; n < 121; ++n) many.push_back(FaceID(n));
  Strings excludes;
  for (uint64_t n = 1000; n < 1501; ++n) excludes.push_back(FaceID(n));
  const json::Json named = {{"name", "Anna"}, {"consent", true}};
  const struct {
    std::string cid;
    json::Json body;
    int status;
    std::string message;
  } cases[] = {
      {cid, {{"faces", {FaceID(1)}}, {"exclude", json::Json::array()}}, 422, "faces or exclude"},
      {cid, {{"faces", json::Json::array()}}, 422, "faces takes 1 to 20 faces"},
      {cid, {{"faces", many}}, 422, "faces takes 1 to 20 faces"},
      {cid, {{"exclude", excludes}}, 422, "exclude takes at most 500 faces"},
      {cid, {{"faces", {FaceID(1), FaceID(1)}}}, 422, "faces and exclude must be distinct face ids"},
      {cid, {{"exclude", {"evt_0000000000000001"}}}, 422, "faces and exclude must be distinct face ids"},
      {cid, json::Json::object(), 422, "person_id or name"},
      {cid, {{"name", "Anna"}, {"person_id", "per_0000000000000001"}}, 422, "person_id or name"},
      {cid, {{"person_id", "per_1"}}, 422, "person_id is malformed"},
      {cid, {{"name", " Anna"}, {"consent", true}}, 422, "name must be 1 to 64 characters"},
      {cid, {{"name", "Anna"}}, 422, "the person's consent is required"},
      {cid, {{"name", "Anna"}, {"consent", false}}, 422, "the person's consent is required"},
      {"unk_0000000000000000", named, 404, "no such cluster"},
      {"unk_ZZ", named, 404, "no such cluster"},
      {cid, {{"name", "Anna"}, {"consent", true}, {"faces", {FaceID(5)}}}, 404, "no such face"},
      {cid, {{"name", "Anna"}, {"consent", true}, {"exclude", {FaceID(9)}}}, 404, "no such face"},
  };
  for (const auto& c : cases) {
    const ApiReply r = U("POST", Base(c.cid) + "/assign", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body["error"].value("message", ""), c.message) << c.body;
  }
  EXPECT_TRUE(G().ListPeople().empty());
  EXPECT_EQ(clusters_->Members(cid).size(), 2u);
}

TEST_F(UnknownRoutesTest, AssignToANewPersonTakesTenReadableFacesAndUndoRestoresTheCluster) {
  testkit::LogCapture logs;
  const std::string cid = Cluster(1, 12);
  RemoveCrop(3);
  const ApiReply r = U("POST", Base(cid) + "/assign", {{"name", "Anna"}, {"consent", true}, {"exclude", {FaceID(12)}}});
  ASSERT_EQ(r.status, 201) << r.text;
  EXPECT_EQ(r.body["person"]["name"], "Anna");
  EXPECT_EQ(r.body["samples"].size(), 10u);
  EXPECT_EQ(r.body["sample_ids"].size(), 10u);
  EXPECT_EQ(r.body["samples"][0]["source"], "event");
  EXPECT_TRUE(r.body["job"].is_null());  // no models: the samples wait
  EXPECT_EQ(r.body["undo_until_ms"], clock_.NowMs() + 600'000);
  const std::string person = r.body["person"]["id"];
  EXPECT_EQ(G().ListSamples(person).size(), 10u);
  for (uint64_t n = 1; n <= 12; ++n) EXPECT_EQ(ClusterOf(n), "") << n;
  EXPECT_EQ(U("GET", Base(cid) + "/thumb").status, 404);

  const ApiReply undo = U("POST", Base(cid) + "/unassign");
  ASSERT_EQ(undo.status, 200) << undo.text;
  EXPECT_EQ(undo.body["cluster_id"], cid);
  EXPECT_EQ(undo.body["count"], 12);
  EXPECT_EQ(undo.body["samples_deleted"], r.body["sample_ids"]);
  EXPECT_EQ(undo.body["person_deleted"], true);
  for (uint64_t n = 1; n <= 12; ++n) EXPECT_EQ(ClusterOf(n), cid) << n;
  EXPECT_EQ(clusters_->Members(cid).size(), 12u);
  EXPECT_THROW(G().GetPerson(person), std::exception);
  EXPECT_EQ(U("POST", Base(cid) + "/unassign", "{}").status, 404);  // twice
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find("Anna"), std::string::npos) << line;
    EXPECT_EQ(line.find(EncodeVec(Axis(0))), std::string::npos) << line;
    EXPECT_EQ(line.find("JFIF"), std::string::npos) << line;
  }
  EXPECT_EQ(logs.With({"person created", person}).size(), 1u);
  EXPECT_EQ(logs.With({"person deleted", person}).size(), 1u);
}

TEST_F(UnknownRoutesTest, AssignToAPersonTakesTheNamedFacesAndUndoKeepsThePerson) {
  const std::string cid = Cluster(1, 3);
  const std::string person = G().CreatePerson("Bo", true).id;
  RemoveCrop(1);
  ApiReply r = U("POST", Base(cid) + "/assign", {{"person_id", person}, {"faces", {FaceID(2), FaceID(1)}}});
  EXPECT_EQ(r.status, 404);  // face 1 has no crop: nothing changed
  EXPECT_EQ(r.body["error"]["message"], "no such face");
  EXPECT_TRUE(G().ListSamples(person).empty());
  EXPECT_EQ(ClusterOf(2), cid);
  EXPECT_EQ(U("POST", Base(cid) + "/assign", {{"person_id", "per_0000000000000009"}}).status, 404);

  r = U("POST", Base(cid) + "/assign", {{"person_id", person}, {"faces", {FaceID(3), FaceID(2)}}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["sample_ids"].size(), 2u);
  const ApiReply undo = U("POST", Base(cid) + "/unassign");
  ASSERT_EQ(undo.status, 200) << undo.text;
  EXPECT_EQ(undo.body["person_deleted"], false);
  EXPECT_NO_THROW(G().GetPerson(person));
  EXPECT_TRUE(G().ListSamples(person).empty());
}

TEST_F(UnknownRoutesTest, UndoIsGoneAfterTenMinutesAndForAClusterNeverAssigned) {
  const std::string cid = Cluster(1, 2);
  const std::string other = Cluster(5, 6, Axis(5));
  ASSERT_EQ(U("POST", Base(cid) + "/assign", {{"name", "Cy"}, {"consent", true}}).status, 201);
  EXPECT_EQ(U("POST", Base(other) + "/unassign").status, 404);
  EXPECT_EQ(U("POST", Base("unk_x") + "/unassign").status, 404);
  EXPECT_EQ(U("POST", Base(cid) + "/unassign", R"({"x":1})").status, 422);
  clock_.Advance(UnknownClusters::kUndoFor);
  const ApiReply r = U("POST", Base(cid) + "/unassign");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"]["message"], "no such assignment");
}

TEST_F(UnknownRoutesTest, APassBetweenTheStepsOfAssignAndUndoLosesAndDoublesNoFace) {
  const std::string cid = Cluster(1, 3);
  // During the assignment's gallery work a pass places face 20 into the
  // cluster: it is cleared and recorded with the others.
  between_ = [this] {
    Face(20, Axis(0));
    clusters_->Tick();
  };
  ApiReply r = U("POST", Base(cid) + "/assign", {{"name", "Di"}, {"consent", true}});
  ASSERT_EQ(r.status, 201) << r.text;
  EXPECT_EQ(ClusterOf(20), "");
  // During the undo a pass sees the cleared rows as seen and places only
  // the new face 21, in a cluster of its own.
  between_ = [this] {
    Face(21, Axis(0));
    clusters_->Tick();
  };
  r = U("POST", Base(cid) + "/unassign");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["count"], 4);
  EXPECT_EQ(clusters_->Members(cid), (Strings{EventID(20), EventID(3), EventID(2), EventID(1)}));
  EXPECT_NE(ClusterOf(21), cid);
  EXPECT_EQ(store::UnknownFaces(Store()).size(), 5u);
}

TEST_F(UnknownRoutesTest, TheListShowsClustersOfTwoOrMoreFaces) {
  const std::string two = Cluster(1, 2);
  Face(3, Axis(0), "cam2");
  clusters_->Tick();
  const std::string one = Cluster(5, 5, Axis(5));
  RemoveCrop(2);
  const ApiReply r = U("GET", "/v1/people/unknown");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["enabled"], true);
  EXPECT_EQ(r.body["available"], true);
  EXPECT_TRUE(r.body["reason"].is_null());
  EXPECT_TRUE(r.body["next"].is_null());
  ASSERT_EQ(r.body["items"].size(), 1u);
  const json::Json& item = r.body["items"][0];
  const int64_t last = store::GetEvent(Store(), EventID(3)).end_ms;
  EXPECT_EQ(item["cluster_id"], two);
  EXPECT_EQ(item["count"], 3);
  EXPECT_EQ(item["first_seen"], store::GetEvent(Store(), EventID(1)).end_ms / 1000);
  EXPECT_EQ(item["last_seen"], last / 1000);
  EXPECT_EQ(item["last_seen_ms"], last);
  EXPECT_EQ(item["last_event_id"], EventID(3));
  EXPECT_EQ(item["thumb_url"], "/v1/people/unknown/" + two + "/thumb");
  EXPECT_EQ(item["cameras"],
            json::Json::parse(R"([{"did":"cam2","name":"Cam cam2"},{"did":"cam1","name":"Cam cam1"}])"));
  EXPECT_EQ(item["thumbs"],
            (Strings{Base(two) + "/faces/" + FaceID(3) + "/thumb", Base(two) + "/faces/" + FaceID(1) + "/thumb"}));

  // The one-face cluster is not listed but answers by its id.
  httpserver::ResponseRecorder thumb = Record(*unknown_mux_, "GET", Base(one) + "/thumb");
  EXPECT_EQ(thumb.status(), 200);
  EXPECT_EQ(thumb.Header().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(U("GET", Base(one) + "/faces").body["items"].size(), 1u);
  EXPECT_EQ(U("DELETE", Base(one)).status, 204);
  EXPECT_EQ(U("GET", Base(one) + "/thumb").status, 404);
  EXPECT_EQ(ClusterOf(5), "");  // the row stays, without cluster
}

TEST_F(UnknownRoutesTest, FacesComePageByPage) {
  const std::string cid = Cluster(1, 3);
  const std::string other = Cluster(5, 5, Axis(5));
  RemoveCrop(2);  // passed over, not counted
  ApiReply r = U("GET", Base(cid) + "/faces?limit=1");
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body["items"].size(), 1u);
  EXPECT_EQ(r.body["items"][0]["face_id"], FaceID(3));
  EXPECT_EQ(r.body["items"][0]["track_id"], EventID(3));
  EXPECT_EQ(r.body["items"][0]["thumb_url"], Base(cid) + "/faces/" + FaceID(3) + "/thumb");
  EXPECT_EQ(r.body["next"], FaceID(3));
  r = U("GET", Base(cid) + "/faces?limit=1&before=" + FaceID(3));
  ASSERT_EQ(r.body["items"].size(), 1u);
  EXPECT_EQ(r.body["items"][0]["face_id"], FaceID(1));
  EXPECT_TRUE(r.body["next"].is_null());

  const struct {
    std::string query;
    std::string message;
  } bad[] = {
      {"limit=0", "limit must be 1 to 200"},
      {"limit=201", "limit must be 1 to 200"},
      {"limit=x", "limit must be 1 to 200"},
      {"limit=1&limit=2", "only limit and before"},
      {"cursor=1", "only limit and before"},
      {"before=evt_0000000000000001", "before is a face id"},
      {"before=" + FaceID(5), "before is not a face of this cluster"},
  };
  for (const auto& b : bad) {
    r = U("GET", Base(cid) + "/faces?" + b.query);
    EXPECT_EQ(r.status, 422) << b.query;
    EXPECT_EQ(r.body["error"]["message"], b.message) << b.query;
  }
  EXPECT_EQ(U("GET", Base("unk_0000000000000000") + "/faces").status, 404);
  (void)other;
}

TEST_F(UnknownRoutesTest, AFacePictureNeedsAMemberWithACrop) {
  const std::string cid = Cluster(1, 2);
  Cluster(5, 5, Axis(5));
  httpserver::ResponseRecorder ok = Record(*unknown_mux_, "GET", Base(cid) + "/faces/" + FaceID(2) + "/thumb");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.Header().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(ok.Header().Get("Content-Length"), std::to_string(VecCrop(Axis(0), 2).size()));
  RemoveCrop(1);
  for (const std::string& fid : {FaceID(1), FaceID(5), std::string("fac_x")}) {
    const ApiReply r = U("GET", Base(cid) + "/faces/" + fid + "/thumb");
    EXPECT_EQ(r.status, 404) << fid;
    EXPECT_EQ(r.body["error"]["message"], "no such face") << fid;
  }
  EXPECT_EQ(U("GET", Base(cid) + "/faces/" + FaceID(2) + "/thumb?x=1").status, 422);
  EXPECT_EQ(U("GET", Base("unk_0000000000000000") + "/faces/" + FaceID(2) + "/thumb").body["error"]["message"],
            "no such cluster");
}

TEST_F(UnknownRoutesTest, TheHubServesTheListAndItsRecognitionResetForgetsEveryFace) {
  store::PutUnknownFace(Store(), {.event_id = "evt_0000000000000001", .cluster_id = "", .embedding = "", .at_ms = 1});
  const ApiReply r = Call("GET", "/v1/people/unknown");
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["available"], true);
  worker_->Reset({.level = "recognition", .confirm = worker_->WorkerId()}, "test");
  EXPECT_TRUE(store::UnknownFaces(Store()).empty());
}

}  // namespace
}  // namespace tavrel::worker
