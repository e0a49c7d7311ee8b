// The face routes through the worker's own route table, with the gallery
// recognition opens and a scripted extractor in place of the face models.
#include "worker/events/face_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "store/review.h"
#include "vision/gallery/extractor_testing.h"
#include "vision/gallery/store.h"
#include "worker/events/event_faces_testing.h"
#include "worker/hub/api_testing.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker {
namespace {

using namespace worker::testing;  // the event rows and crops
using Strings = std::vector<std::string>;

class FaceRoutesTest : public CameraApiTest {
 protected:
  void Configure(Config& c) override { c.gallery_extractor = extractor(); }
  virtual gallery::Extractor* extractor() { return &extractor_; }
  void TearDown() override { worker_.reset(); }  // its gallery's jobs use the extractor

  gallery::Store& G() { return *worker_->recognition().Gallery(); }
  std::string Person(const std::string& name) { return G().CreatePerson(name, true).id; }
  size_t SampleCount(const std::string& person) { return G().ListSamples(person).size(); }
  // The displayed event 1 with `faces` tracks (itself and merged ones),
  // each with a sharp crop of its own.
  void EventWithFaces(int faces) {
    for (int i = 0; i < faces; ++i) {
      PutTrack(
          Store(), config_.data_dir,
          {.n = uint64_t(1 + i), .start_ms = 1'700'000'000'000 + i, .crop = SharpCrop(i), .merged_into = i ? 1u : 0u});
    }
  }
  ApiReply Feedback(const json::Json& body, uint64_t event = 1) {
    return Call("POST", "/v1/events/" + EventID(event) + "/feedback", json::Dump(body));
  }
  json::Json Stored(uint64_t event = 1) { return json::Parse(store::ReviewOf(Store(), EventID(event)).feedback); }
  static Strings Ids(const json::Json& samples) {
    Strings out;
    for (const auto& s : samples) out.push_back(s.at("id"));
    return out;
  }

  gallery::ScriptedExtractor extractor_;
};

TEST_F(FaceRoutesTest, RefusesBadRequestsWithTheirTexts) {
  EventWithFaces(2);
  const std::string p = Person("Ann");
  PutTrack(Store(), config_.data_dir, {.n = 9, .crop = SharpCrop()});  // a face of another event
  const std::string faces = "/v1/events/" + EventID(1) + "/faces";
  const json::Json many = Strings(21, FaceID(1));
  const struct {
    std::string method, target, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"GET", faces + "?x=1", "", 422, "invalid_request", "no parameters"},
      {"GET", faces + "/" + FaceID(1) + "/thumb?w=3", "", 422, "invalid_request", "no parameters"},
      {"GET", "/v1/events/" + EventID(0xff) + "/faces", "", 404, "not_found", "no such event"},
      {"GET", "/v1/events/EVT_0000000000000001/faces", "", 404, "not_found", "no such event"},
      {"GET", faces + "/fac_XYZ/thumb", "", 404, "not_found", "no such face"},
      {"GET", faces + "/" + FaceID(9) + "/thumb", "", 404, "not_found", "no such face"},
      {"POST", faces.substr(0, faces.size() - 5) + "feedback", "{}", 422, "invalid_request", "verdict or person_id"},
  };
  for (const auto& c : cases) {
    const ApiReply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.target;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.target;
  }
  const struct {
    json::Json body;
    int status;
    std::string message;
  } bodies[] = {
      {{{"verdict", "wrong"}, {"person_id", p}}, 422, "verdict or person_id"},
      {{{"verdict", "right"}}, 422, "verdict is wrong"},
      {{{"person_id", "per_ABC"}}, 422, "person_id is malformed"},
      {{{"person_id", "grp_0000000000000001"}}, 422, "person_id is malformed"},
      {{{"verdict", "wrong"}, {"face_ids", {FaceID(1)}}}, 422, "face_ids go with person_id"},
      {{{"person_id", p}, {"face_ids", json::Json::array()}}, 422, "face_ids takes 1 to 20 faces"},
      {{{"person_id", p}, {"face_ids", many}}, 422, "face_ids takes 1 to 20 faces"},
      {{{"person_id", p}, {"face_ids", {FaceID(1), FaceID(1)}}}, 422, "face_ids must be distinct face ids"},
      {{{"person_id", p}, {"face_ids", {"fac_1"}}}, 422, "face_ids must be distinct face ids"},
      {{{"person_id", p}, {"face", 1}}, 422, "unknown field or wrong type in the request"},
      {{{"person_id", p}, {"face_ids", {1}}}, 422, "unknown field or wrong type in the request"},
      {{{"person_id", "per_0000000000000000"}}, 404, "no such person"},
      {{{"person_id", p}, {"face_ids", {FaceID(1), FaceID(9)}}}, 404, "no such face"},
  };
  for (const auto& c : bodies) {
    const ApiReply r = Feedback(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.text;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.body.dump();
  }
  EXPECT_EQ(Feedback({{"verdict", "wrong"}}, 0xff).status, 404);
  EXPECT_EQ(Call("POST", "/v1/events/" + EventID(1) + "/feedback", "not json").status, 400);
  const std::string huge = R"({"verdict":"wrong","x":")" + std::string(2 << 20, 'a') + R"("})";
  EXPECT_EQ(Call("POST", "/v1/events/" + EventID(1) + "/feedback", huge).status, 413);
  // Nothing refused changed the gallery or the row.
  EXPECT_EQ(SampleCount(p), 0u);
  EXPECT_EQ(store::ReviewOf(Store(), EventID(1)).feedback, "");
}

TEST_F(FaceRoutesTest, ListsTheFacesAndServesEachCropAsStored) {
  EventWithFaces(2);
  const ApiReply list = Call("GET", "/v1/events/" + EventID(1) + "/faces");
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_TRUE(list.body["next"].is_null());
  ASSERT_EQ(list.body["items"].size(), 2u);
  const json::Json& first = list.body["items"][0];
  EXPECT_EQ(first["face_id"], FaceID(1));
  EXPECT_EQ(first["event_id"], EventID(1));
  EXPECT_EQ(first["track_id"], EventID(1));
  EXPECT_EQ(first["did"], "cam1");
  EXPECT_TRUE(first["reason"].is_null());
  EXPECT_EQ(first["suggested"], true);
  EXPECT_EQ(list.body["items"][1]["track_id"], EventID(2));

  const auto thumb = Record(*mux_, "GET", first["thumb_url"]);
  EXPECT_EQ(thumb.status(), 200);
  EXPECT_EQ(thumb.headers().Get("Content-Type"), "image/jpeg");
  const base::Bytes crop = SharpCrop(0);
  EXPECT_EQ(thumb.body(), std::string(crop.begin(), crop.end()));

  // An event without crops lists none, as an empty array.
  PutTrack(Store(), config_.data_dir, {.n = 7});
  EXPECT_EQ(Call("GET", "/v1/events/" + EventID(7) + "/faces").body["items"], json::Json::array());
}

TEST_F(FaceRoutesTest, ViewersNeedPeoplePlaybackAndTheCamera) {
  EventWithFaces(1);
  role_ = Role::kViewer;
  const std::string faces = "/v1/events/" + EventID(1) + "/faces";
  const struct {
    Strings perms, cameras;
    int status;
    std::string message;
  } cases[] = {
      {{"playback"}, {"cam1"}, 403, ""},
      {{"people"}, {"cam1"}, 403, "this share does not include playback"},
      {{"people", "playback"}, {"cam2"}, 404, "no such camera"},
      {{"people", "playback"}, {"cam1"}, 200, ""},
  };
  for (const auto& c : cases) {
    viewer_perms_ = c.perms;
    viewer_cameras_ = c.cameras;
    const ApiReply r = Call("GET", faces);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["error"]["message"], c.message);
    }
  }
}

TEST_F(FaceRoutesTest, PersonFeedbackAddsTheFirstThreeFacesOnceAndStartsOneJob) {
  EventWithFaces(5);
  const std::string ann = Person("Ann");
  const ApiReply first = Feedback({{"person_id", ann}});
  ASSERT_EQ(first.status, 200) << first.text;
  const Strings made = Ids(first.body["samples"]);
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(first.body["feedback"], Stored());
  EXPECT_EQ(Stored(),
            json::Json({{"person_id", ann}, {"sample_ids", made}, {"face_ids", {FaceID(1), FaceID(2), FaceID(3)}}}));
  ASSERT_TRUE(first.body["job"].is_object());
  EXPECT_EQ(first.body["job"]["person_id"], ann);
  // Each sample holds the crop of the face beside it in the lists.
  for (size_t i = 0; i < 3; ++i) {
    const base::Bytes crop = SharpCrop(int(i));
    EXPECT_EQ(G().Original(made[i]), crop);
  }

  // The same request again answers the same samples and adds nothing.
  const ApiReply again = Feedback({{"person_id", ann}});
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(Ids(again.body["samples"]), made);
  EXPECT_TRUE(again.body["job"].is_null());
  EXPECT_EQ(SampleCount(ann), 3u);
  // Named faces reuse the samples made from them and add the others.
  const ApiReply named = Feedback({{"person_id", ann}, {"face_ids", {FaceID(2), FaceID(5)}}});
  ASSERT_EQ(named.status, 200) << named.text;
  EXPECT_EQ(SampleCount(ann), 4u);
  EXPECT_EQ(Ids(named.body["samples"])[0], made[1]);
  EXPECT_EQ(Stored()["face_ids"], json::Json({FaceID(1), FaceID(2), FaceID(3), FaceID(5)}));
}

TEST_F(FaceRoutesTest, FeedbackForAnotherPersonReplacesTheFirst) {
  EventWithFaces(2);
  const std::string ann = Person("Ann"), bob = Person("Bob");
  const Strings of_ann = Ids(Feedback({{"person_id", ann}}).body["samples"]);
  const ApiReply b = Feedback({{"person_id", bob}});
  ASSERT_EQ(b.status, 200) << b.text;
  const Strings of_bob = Ids(b.body["samples"]);
  ASSERT_EQ(of_bob.size(), 2u);
  EXPECT_NE(of_bob, of_ann);
  EXPECT_EQ(SampleCount(bob), 2u);
  EXPECT_EQ(Stored(), json::Json({{"person_id", bob}, {"sample_ids", of_bob}, {"face_ids", {FaceID(1), FaceID(2)}}}));
}

TEST_F(FaceRoutesTest, VerdictAndFaceLessEventsStoreTheirForms) {
  PutTrack(Store(), config_.data_dir, {.n = 1});
  const std::string ann = Person("Ann");
  const ApiReply none = Feedback({{"person_id", ann}});
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(none.body,
            json::Json({{"feedback",
                         {{"person_id", ann}, {"sample_ids", json::Json::array()}, {"face_ids", json::Json::array()}}},
                        {"samples", json::Json::array()},
                        {"job", nullptr}}));
  const ApiReply wrong = Feedback({{"verdict", "wrong"}});
  ASSERT_EQ(wrong.status, 200) << wrong.text;
  EXPECT_EQ(Stored(), json::Json({{"verdict", "wrong"}}));
  EXPECT_EQ(wrong.body["samples"], json::Json::array());
}

TEST_F(FaceRoutesTest, AFailedSampleKeepsTheFeedbackOfThoseMadeBefore) {
  PutTrack(Store(), config_.data_dir, {.n = 1, .crop = SharpCrop(0)});
  // An empty crop: the gallery refuses it as a sample.
  PutTrack(Store(), config_.data_dir, {.n = 2, .start_ms = 1'700'000'000'001, .crop = base::Bytes{}, .merged_into = 1});
  const std::string ann = Person("Ann");
  const ApiReply failed = Feedback({{"person_id", ann}, {"face_ids", {FaceID(1), FaceID(2)}}});
  EXPECT_EQ(failed.status, 422) << failed.text;
  EXPECT_EQ(failed.body["error"]["message"], "invalid person");
  ASSERT_EQ(SampleCount(ann), 1u);
  const std::string made = G().ListSamples(ann)[0].id;
  EXPECT_EQ(Stored(), json::Json({{"person_id", ann}, {"sample_ids", {made}}, {"face_ids", {FaceID(1)}}}));
  // A retry reuses the sample instead of adding the crop again.
  const ApiReply retry = Feedback({{"person_id", ann}, {"face_ids", {FaceID(1)}}});
  ASSERT_EQ(retry.status, 200) << retry.text;
  EXPECT_EQ(Ids(retry.body["samples"]), Strings{made});
  EXPECT_EQ(SampleCount(ann), 1u);
}

class FaceRoutesWithoutModelsTest : public FaceRoutesTest {
 protected:
  gallery::Extractor* extractor() override { return nullptr; }
};

TEST_F(FaceRoutesWithoutModelsTest, SamplesAreAddedAndTheJobIsNull) {
  ASSERT_EQ(worker_->recognition().vision(), nullptr) << "this test needs a hub without face models";
  EventWithFaces(2);
  const std::string ann = Person("Ann");
  const ApiReply r = Feedback({{"person_id", ann}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_TRUE(r.body["job"].is_null());
  EXPECT_EQ(SampleCount(ann), 2u);
  EXPECT_EQ(Stored()["sample_ids"], json::Json(Ids(r.body["samples"])));
}

}  // namespace
}  // namespace tavrel::worker
