// Face suggestions and samples from event faces through the worker's own
// route table, with the extractor and the embedder both reading their
// vector from each crop's JPEG comment, so every similarity is chosen.
#include "worker/people/suggestions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "analysis/pictures.h"
#include "base/json.h"
#include "store/events.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "vision/gallery/extractor_testing.h"
#include "worker/events/event_faces.h"
#include "worker/people/sample_api_testing.h"

namespace tavrel::worker {
namespace {

using namespace worker::testing;
using Strings = std::vector<std::string>;

constexpr char kPorch[] = "rtsp:porch";

class SuggestionsTest : public SampleApiTest {
 protected:
  void Configure(Config& c) override {
    SampleApiTest::Configure(c);
    c.face_embed = [calls = embeds_](const std::vector<uint8_t>& crop) {
      ++*calls;
      const std::string comment = CommentExtractor::CommentOf(crop);
      const size_t at = comment.find("vec=");
      if (at == std::string::npos) throw std::runtime_error("no vector");
      const size_t end = comment.find(';', at);
      return gallery::VectorOf(comment.substr(at + 4, end == std::string::npos ? end : end - at - 4));
    };
  }

  // A person whose three face samples are accepted, each like the others.
  std::string Enrolled(const std::string& name, int axis) {
    const std::string pid = Person(name);
    for (int i = 0; i < 3; ++i) UploadedId(pid, "vec=p" + std::to_string(axis) + "-" + std::to_string(i));
    const std::string job = Call("POST", "/v1/people/" + pid + "/enrollments").body.value("id", "");
    EXPECT_EQ(WaitJob(job).accepted, 3);
    return pid;
  }
  // A closed person event ending age_ms ago whose face crop carries comment.
  std::string PutFace(int n, const std::string& comment, int64_t age_ms, const std::string& person = "",
                      const std::string& did = kPorch, const std::string& kind = "person", bool open = false) {
    char id[32];
    std::snprintf(id, sizeof id, "evt_%016x", n);
    store::Event e{.id = id,
                   .kind = kind,
                   .did = did,
                   .start_ms = clock_.NowMs() - age_ms - 5'000,
                   .end_ms = clock_.NowMs() - age_ms,
                   .open = open};
    e.person_id = person;
    e.snapshot = "events/2023/11/14/" + e.id + ".jpg";
    store::PutEvent(worker_->store(), e);
    analysis::WritePrivate(config_.data_dir, analysis::FacePathOf(e.snapshot), ScriptedJpeg(comment));
    return e.id;
  }
  ApiReply Suggest(const std::string& pid, const std::string& query = "") {
    return Call("GET", "/v1/people/" + pid + "/suggestions" + (query.empty() ? "" : "?" + query));
  }
  ApiReply FromFaces(const std::string& pid, const std::vector<json::Json>& faces, bool trust = false) {
    json::Json body = json::Json::object();
    body["faces"] = faces;
    if (trust) body["trust"] = true;
    return Call("POST", Samples(pid) + "/from-faces", json::Dump(body));
  }
  static json::Json Face(const std::string& event_id) {
    return {{"event_id", event_id}, {"face_id", FaceIDOf(event_id)}};
  }
  static Strings EventIds(const ApiReply& r) {
    Strings ids;
    for (const auto& item : r.body["items"]) ids.push_back(item.value("event_id", ""));
    return ids;
  }

  std::shared_ptr<std::atomic<int>> embeds_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(SuggestionsTest, TheQueryTakesDaysAndLimitOnly) {
  const std::string pid = Person();
  const struct {
    std::string query;
    int status;
  } cases[] = {
      {"", 200},           {"days=1&limit=1", 200}, {"days=30&limit=100", 200}, {"days=0", 422},    {"days=31", 422},
      {"limit=0", 422},    {"limit=101", 422},      {"days=abc", 422},          {"days=7x", 422},   {"days=", 422},
      {"cursor=abc", 422}, {"days=3&days=99", 200}, {"days=-1", 422},           {"limit=%zz", 422},
  };
  for (const auto& c : cases) {
    const ApiReply r = Suggest(pid, c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.text;
    if (c.status == 422) ExpectError(r, 422, "invalid_request", "days 1–30, limit 1–100", c.query);
  }
  ExpectError(Suggest("per_00000000000000ff"), 404, "not_found", "no such person", "unknown person");
  ExpectError(Suggest("bob"), 404, "not_found", "no such person", "malformed person");
}

TEST_F(SuggestionsTest, LikelyFacesComeFirstAndOtherPeoplesFacesAreDropped) {
  const std::string ann = Enrolled("Ann", 1), bob = Enrolled("Bob", 2);
  const std::string hall = AddRtspCamera();
  // Ages in ms: the walk sees the newest first.
  const std::string named = PutFace(1, "vec=p1-5", 50'000, ann, hall);  // names Ann: 2 + similarity
  const std::string similar = PutFace(2, "vec=p1-6", 40'000);           // like Ann only: 1 + similarity
  const std::string stranger = PutFace(3, "vec=p5-5", 10'000);          // newest, like nobody
  const std::string older_stranger = PutFace(4, "vec=p6-5", 30'000);
  PutFace(5, "vec=p2-5", 5'000);                              // Bob's face
  PutFace(6, "vec=p1-7", 6'000, bob);                         // names Bob
  PutFace(7, "vec=p1-8", 7'000, "", kPorch, "person", true);  // still open
  PutFace(8, "vec=p1-9", 8'000, "", kPorch, "vehicle");       // not a person
  PutFace(9, "vec=p1-4", 8 * 24 * 3'600'000LL);               // outside the 7 days

  const ApiReply r = Suggest(ann);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_TRUE(r.body["next"].is_null());
  EXPECT_EQ(EventIds(r), (Strings{named, similar, stranger, older_stranger}));
  const json::Json& first = r.body["items"][0];
  EXPECT_EQ(first.size(), 10u) << first.dump();
  EXPECT_EQ(first["face_id"], FaceIDOf(named));
  EXPECT_EQ(first["did"], hall);
  EXPECT_EQ(first["camera"], "Hall");
  EXPECT_EQ(first["thumb_url"], "/v1/events/" + named + "/faces/" + FaceIDOf(named) + "/thumb");
  EXPECT_EQ(first["ts_ms"], clock_.NowMs() - 50'000);  // the crop's time, within the event
  EXPECT_EQ(first["kind"], "likely");
  EXPECT_EQ(first["similarity"], 0.87);
  EXPECT_TRUE(first["quality"].is_number());
  EXPECT_TRUE(first.contains("reason"));
  EXPECT_EQ(r.body["items"][1]["kind"], "likely");
  EXPECT_EQ(r.body["items"][1]["camera"], "");  // a camera that is not stored
  EXPECT_EQ(r.body["items"][2]["kind"], "unknown");
  EXPECT_EQ(r.body["items"][2]["similarity"], 0.0);

  // A person with too few samples has no similarity: every face unknown.
  const std::string cid = Person("Cid");
  const ApiReply c = Suggest(cid, "limit=2");
  ASSERT_EQ(c.status, 200) << c.text;
  ASSERT_EQ(c.body["items"].size(), 2u);
  EXPECT_EQ(c.body["items"][0]["event_id"], stranger);
  EXPECT_TRUE(c.body["items"][0]["similarity"].is_null());
  EXPECT_EQ(c.body["items"][0]["kind"], "unknown");
}

TEST_F(SuggestionsTest, AtMost200CropsAreEmbeddedAndTheCacheServesTheNextRequest) {
  const std::string pid = Person();
  for (int i = 0; i < 250; ++i) PutFace(100 + i, "vec=p5-" + std::to_string(i), 1'000 + int64_t(i) * 1'000);
  ApiReply r = Suggest(pid, "limit=100");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["items"].size(), 100u);
  EXPECT_EQ(embeds_->load(), 200);
  r = Suggest(Person("Other"), "limit=100&days=30");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(embeds_->load(), 200);  // every crop came from the cache
  // A re-embedding drops what was kept of the old vectors.
  ASSERT_EQ(Call("POST", "/v1/people/reembed").status, 202);
  ASSERT_EQ(Suggest(pid, "limit=100").status, 200);
  EXPECT_EQ(embeds_->load(), 400);
}

TEST(SuggestCacheTest, TheWholeCacheGoesAtItsBoundAndAModelChangeMisses) {
  SuggestCache cache;
  for (size_t i = 0; i < SuggestCache::kMax; ++i) cache.Put("fac_" + std::to_string(i), "m/1", {float(i)});
  EXPECT_EQ(cache.Size(), SuggestCache::kMax);
  EXPECT_EQ(cache.Get("fac_7", "m/1"), std::vector<float>{7});
  EXPECT_FALSE(cache.Get("fac_7", "m/2"));
  cache.Put("fac_new", "m/1", {1});
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_FALSE(cache.Get("fac_7", "m/1"));
  EXPECT_TRUE(cache.Get("fac_new", "m/1"));
}

TEST_F(SuggestionsTest, FromFacesStoresGoodFacesAndRefusesTheRest) {
  const std::string ann = Enrolled("Ann", 1);
  const std::string good = PutFace(1, "vec=p1-5", 10'000), unlike = PutFace(2, "vec=p5-5", 20'000),
                    dark = PutFace(3, "reason=too_dark", 30'000);
  const size_t before = G().ListSamples(ann).size();
  ApiReply r = FromFaces(ann, {Face(good), Face(unlike), Face(dark)});
  ASSERT_EQ(r.status, 201) << r.text;
  ASSERT_EQ(r.body["samples"].size(), 1u);
  EXPECT_EQ(r.body["samples"][0]["source"], "event");
  EXPECT_EQ(r.body["refused"],
            json::Json::parse(R"([{"face_id":")" + FaceIDOf(unlike) + R"(","verdict":"unlike_person"},{"face_id":")" +
                              FaceIDOf(dark) + R"(","verdict":"too_dark"}])"));
  ASSERT_TRUE(r.body["job"].is_object());
  EXPECT_EQ(WaitJob(r.body["job"].value("id", "")).accepted, 1);
  EXPECT_EQ(G().ListSamples(ann).size(), before + 1);

  // Every face refused: nothing stored and no job.
  r = FromFaces(ann, {Face(dark)});
  ASSERT_EQ(r.status, 201) << r.text;
  EXPECT_EQ(r.body["samples"], json::Json::array());
  EXPECT_TRUE(r.body["job"].is_null());
  EXPECT_EQ(r.body["refused"].size(), 1u);
}

TEST_F(SuggestionsTest, ATrustedFaceUnlikeThePersonIsKeptAfterEnrolment) {
  const std::string ann = Enrolled("Ann", 1);
  const std::string unlike = PutFace(2, "vec=p5-5", 20'000);
  const ApiReply r = FromFaces(ann, {Face(unlike)}, true);
  ASSERT_EQ(r.status, 201) << r.text;
  ASSERT_EQ(r.body["samples"].size(), 1u);
  EXPECT_EQ(r.body["refused"], json::Json::array());
  const std::string sid = r.body["samples"][0].value("id", "");
  EXPECT_EQ(WaitJob(r.body["job"].value("id", "")).conflicts, 1);
  EXPECT_TRUE(testkit::Eventually([&] { return G().GetSample(sid).status == "accepted"; }))
      << G().GetSample(sid).status;
}

TEST_F(SuggestionsTest, FromFacesAnswersItsErrorsAndKeepsEarlierSamples) {
  const std::string ann = Enrolled("Ann", 1);
  const std::string a = PutFace(1, "vec=p1-5", 10'000), b = PutFace(2, "vec=p1-6", 20'000);
  const std::vector<json::Json> many(21, Face(a));
  const struct {
    std::string what;
    std::vector<json::Json> faces;
    int status;
    std::string code, message;
  } cases[] = {
      {"no face", {}, 422, "invalid_request", "faces must name 1 to 20 faces"},
      {"21 faces", many, 422, "invalid_request", "faces must name 1 to 20 faces"},
      {"malformed event id",
       {json::Json{{"event_id", "evt_1"}, {"face_id", FaceIDOf(a)}}},
       422,
       "invalid_request",
       "event_id and face_id are required and well formed"},
      {"no face id",
       {json::Json{{"event_id", a}}},
       422,
       "invalid_request",
       "event_id and face_id are required and well formed"},
      {"unknown event", {Face("evt_00000000000000ff")}, 404, "not_found", "no such face"},
      {"another event's face",
       {json::Json{{"event_id", a}, {"face_id", FaceIDOf(b)}}},
       404,
       "not_found",
       "no such face"},
  };
  const size_t before = G().ListSamples(ann).size();
  for (const auto& c : cases) ExpectError(FromFaces(ann, c.faces), c.status, c.code, c.message, c.what);
  EXPECT_EQ(G().ListSamples(ann).size(), before);
  EXPECT_EQ(Call("POST", Samples(ann) + "/from-faces", R"({"faces":[],"extra":1})").status, 422);
  ExpectError(FromFaces("per_00000000000000ff", {Face(a)}), 404, "not_found", "no such person", "unknown person");

  // A repeat is found at its entry: the face before it stays stored, pending.
  ExpectError(FromFaces(ann, {Face(a), Face(b), Face(a)}), 422, "invalid_request", "a face is named twice", "repeat");
  EXPECT_EQ(G().ListSamples(ann, "face", "pending").size(), 2u);
}

// A job of the person held running by its gated sample outlasts the 30 s
// the start waits: the faces stay stored, pending, and the reply says so.
TEST_F(SuggestionsTest, ARunningJobAfterTheWaitLeavesTheSamplesPending) {
  const std::string cid = Person("Cid");
  UploadedId(cid, "gate;vec=p1-1");
  const ApiReply running = Call("POST", "/v1/people/" + cid + "/enrollments");
  ASSERT_EQ(running.status, 202) << running.text;
  const std::string a = PutFace(1, "vec=p1-5", 10'000);
  auto reply = std::async(std::launch::async, [&] { return FromFaces(cid, {Face(a)}); });
  for (int i = 0; i < 600 && reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
    clock_.Advance(base::Millis(1'000));
  }
  const ApiReply r = reply.get();
  ExpectError(r, 409, "job_running",
              "an enrollment job is already queued or running for this person; the samples are stored, pending",
              "running job");
  EXPECT_EQ(r.body["error"]["job_id"], running.body["id"]);
  ASSERT_EQ(r.body["error"]["samples"].size(), 1u);
  EXPECT_EQ(r.body["error"]["samples"][0]["status"], "pending");
  EXPECT_EQ(G().ListSamples(cid, "face", "pending").size(), 2u);
}

TEST_F(SuggestionsTest, OnlyTheOwnerGetsSuggestionsAndStoresFaces) {
  const std::string ann = Person("Ann");
  const std::string a = PutFace(1, "vec=p1-5", 10'000);
  struct Who {
    std::string what;
    Role role;
    Strings perms;
    int status;
  } callers[] = {
      {"viewer with people", Role::kViewer, {"live", "names", "people"}, 403},
      {"viewer without people", Role::kViewer, {"live", "settings"}, 403},
      {"guest", Role::kGuest, {}, 403},
  };
  viewer_account_ = "acc_viewer";
  viewer_cameras_ = {kPorch};
  for (const auto& who : callers) {
    role_ = who.role;
    viewer_perms_ = who.perms;
    EXPECT_EQ(Suggest(ann).status, who.status) << who.what;
    EXPECT_EQ(FromFaces(ann, {Face(a)}).status, who.status) << who.what;
  }
  role_ = Role::kOwner;
  EXPECT_TRUE(G().ListSamples(ann).empty());
  EXPECT_EQ(Suggest(ann).status, 200);
}

TEST_F(SuggestionsTest, NoNameCropOrVectorReachesTheLog) {
  const std::string ann = Enrolled("Annabel Quirinus", 1);
  const std::string a = PutFace(1, "vec=p1-5", 10'000);
  testkit::LogCapture logs;
  ASSERT_EQ(Suggest(ann).status, 200);
  const ApiReply r = FromFaces(ann, {Face(a)}, true);
  ASSERT_EQ(r.status, 201) << r.text;
  WaitJob(r.body["job"].value("id", ""));
  const auto lines = logs.Lines();
  EXPECT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Annabel"), std::string::npos) << line;
    EXPECT_EQ(line.find("vec="), std::string::npos) << line;
    EXPECT_EQ(line.find("\xff\xd8"), std::string::npos) << line;
  }
}

class NoEmbedderTest : public SampleApiTest {};

TEST_F(NoEmbedderTest, SuggestionsWithoutAnEmbedderAnswer503WithTheReason) {
  const std::string pid = Person();
  const ApiReply r = Call("GET", "/v1/people/" + pid + "/suggestions");
  ExpectError(r, 503, "analysis_unavailable", "the recognition models are not loaded on this mini PC", "no embedder");
  const std::string why = worker_->recognition().VisionWhy();
  EXPECT_EQ(r.body["error"]["reason"], why.empty() ? "disabled" : why);
}

}  // namespace
}  // namespace tavrel::worker
