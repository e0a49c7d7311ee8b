// The sample check, the self-test and the batch delete through the worker's
// own route table, with the extractor that reads its script from each
// picture's JPEG comment, a finder answering chosen faces, and a real face
// analyser (a fake detector, the test embedder on the ONNX Runtime) for the
// one decoding an upload gets.
#include "worker/people/sample_check.h"
#include "worker/people/sample_check_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/pictures.h"
#include "base/json.h"
#include "store/events.h"
#include "testkit/log_capture.h"
#include "vision/face/analyzer.h"
#include "vision/face/embedder.h"
#include "vision/face/scrfd.h"
#include "vision/guided/faces_testing.h"
#include "vision/img/jpeg_encode.h"
#include "vision/runtime/runtime.h"
#include "vision/runtime/runtime_testing.h"
#include "worker/people/event_face_crop.h"
#include "worker/people/sample_api_testing.h"
#include "worker/people/sample_routes.h"
#include "worker/people/selftest.h"

namespace tavrel::worker {
namespace {

using namespace worker::testing;
using Strings = std::vector<std::string>;

constexpr char kPorch[] = "rtsp:porch";

std::string Face(std::string_view comment) { return Text(ScriptedJpeg(comment)); }

class SampleCheckTest : public SampleApiTest {
 protected:
  std::string Check(const std::string& pid) { return Samples(pid) + "/check"; }
  ApiReply CheckUpload(const std::string& pid, const std::string& picture) {
    return Reply(Post(Check(pid), Form({{"file", picture, "a.jpg"}})));
  }
  ApiReply CheckJson(const std::string& pid, const std::string& event_id, const std::string& face_id) {
    return Reply(
        Post(Check(pid), json::Dump(json::Json{{"event_id", event_id}, {"face_id", face_id}}), "application/json"));
  }
  // A person whose three face samples are accepted, each like the others.
  std::string Enrolled(const std::string& name, int axis) {
    const std::string pid = Person(name);
    for (int i = 0; i < 3; ++i) UploadedId(pid, "vec=p" + std::to_string(axis) + "-" + std::to_string(i));
    const std::string job = Call("POST", "/v1/people/" + pid + "/enrollments").body.value("id", "");
    EXPECT_EQ(WaitJob(job).accepted, 3);
    return pid;
  }
  // A person event of kPorch whose face crop, beside its picture, is crop.
  store::Event PutFaceEvent(const std::string& id, const base::Bytes& crop, const std::string& did = kPorch) {
    store::Event e{
        .id = id, .kind = "person", .did = did, .start_ms = clock_.NowMs() - 60'000, .end_ms = clock_.NowMs() - 50'000};
    e.snapshot = "events/2023/11/14/" + id + ".jpg";
    store::PutEvent(worker_->store(), e);
    analysis::WritePrivate(config_.data_dir, analysis::FacePathOf(e.snapshot), crop);
    return e;
  }
};

TEST_F(SampleCheckTest, VerdictsFollowTheExtractionAndTheGallery) {
  // Bob's prototypes are his samples: the best of them is 0.81 like p2-5.
  const std::string ann = Enrolled("Ann", 1), bob = Enrolled("Bob Bobbington", 2), cid = Person("Cid");
  const struct {
    std::string what, pid, comment, verdict;
    json::Json quality, bucket, similarity;
    bool other;
  } cases[] = {
      {"like herself", ann, "vec=p1-5", "good", 0.8, "face_front", 0.87, false},
      {"turned left", ann, "vec=p1-6;pose=left", "good", 0.8, "face_left", 0.87, false},
      {"a pose without a bucket", ann, "vec=p1-6;pose=sideways", "good", 0.8, nullptr, 0.87, false},
      {"like Bob more than herself", ann, "vec=p2-5", "matches_other_person", 0.8, "face_front", 0.0, true},
      {"like Bob, too few of her own", cid, "vec=p2-5", "matches_other_person", 0.8, "face_front", nullptr, true},
      {"like nobody", ann, "vec=p5-5", "unlike_person", 0.8, "face_front", 0.0, false},
      {"too few and like nobody", cid, "vec=p5-5", "good", 0.8, "face_front", nullptr, false},
      {"no face", ann, "reason=no_face", "no_face", 0, nullptr, nullptr, false},
      {"no person", ann, "reason=no_person", "no_face", 0, nullptr, nullptr, false},
      {"two people", ann, "reason=multiple_people", "multiple_faces", 0, nullptr, nullptr, false},
      {"too small", ann, "reason=too_small", "too_small", 0.8, nullptr, nullptr, false},
      {"extreme pose", ann, "reason=extreme_pose", "extreme_pose", 0.8, nullptr, nullptr, false},
      {"too dark", ann, "reason=too_dark", "too_dark", 0.8, nullptr, nullptr, false},
      {"overexposed", ann, "reason=overexposed", "overexposed", 0.8, nullptr, nullptr, false},
      {"too blurry", ann, "reason=too_blurry", "too_blurry", 0.8, nullptr, nullptr, false},
  };
  const size_t samples = G().ListSamples(ann).size();
  for (const auto& c : cases) {
    const ApiReply r = CheckUpload(c.pid, Face(c.comment));
    ASSERT_EQ(r.status, 200) << c.what << " " << r.text;
    EXPECT_EQ(r.body["verdict"], c.verdict) << c.what;
    EXPECT_EQ(r.body["quality"], c.quality) << c.what;
    EXPECT_EQ(r.body["bucket"], c.bucket) << c.what;
    EXPECT_EQ(r.body["similarity"], c.similarity) << c.what;
    // No face analyser is loaded: no geometry, but every key is there.
    EXPECT_TRUE(r.body["eye_px"].is_null() && r.body["face_box"].is_null()) << c.what;
    ASSERT_EQ(r.body.size(), 7u) << c.what;
    if (c.other) {
      EXPECT_EQ(r.body["other"], json::Json({{"person_id", bob}, {"name", "Bob Bobbington"}, {"similarity", 0.81}}))
          << c.what;
    } else {
      EXPECT_TRUE(r.body["other"].is_null()) << c.what;
    }
  }
  // The check stores nothing.
  EXPECT_EQ(G().ListSamples(ann).size(), samples);
  EXPECT_TRUE(G().ListSamples(cid).empty());
}

TEST_F(SampleCheckTest, UploadsAnswerTheFormsErrors) {
  const std::string pid = Person();
  const std::string jpeg = Face("vec=p1-1");
  const auto file = [](const std::string& bytes) { return Part{"file", bytes, "a.jpg"}; };
  const struct {
    std::string what, body, type;
    int status;
    std::string code, message;
  } cases[] = {
      {"another field", Form({{"picture", jpeg, "a.jpg"}}), kFormType, 422, "invalid_request",
       "one part, file, is expected"},
      {"two files", Form({file(jpeg), file(jpeg)}), kFormType, 422, "invalid_request", "one part, file, is expected"},
      {"a file and a type", Form({file(jpeg), {"type", "face"}}), kFormType, 422, "invalid_request",
       "one part, file, is expected"},
      {"no boundary", Form({file(jpeg)}), "multipart/form-data", 422, "invalid_request", "malformed multipart body"},
      {"over the route's limit", Form({file(std::string(10'551'296, 'x'))}), kFormType, 422, "invalid_request",
       "malformed multipart body"},
      {"one byte over 10 MiB", Form({file(std::string(kMaxUploadBytes + 1, 'x'))}), kFormType, 413, "too_large",
       "sample larger than 10 MB"},
      {"no part", Form({}), kFormType, 415, "unsupported_media_type", "send a JPEG or PNG picture"},
      {"an empty file", Form({file("")}), kFormType, 415, "unsupported_media_type", "send a JPEG or PNG picture"},
      {"a GIF", Form({file("GIF89a\x01\x00\x01\x00")}), kFormType, 415, "unsupported_media_type",
       "send a JPEG or PNG picture"},
      {"HEIC",
       Form({file(std::string("\0\0\0\x18"
                              "ftypheic\0\0\0\0",
                              16))}),
       kFormType, 415, "unsupported_media_type", "HEIC is not supported yet; send JPEG or PNG"},
      {"12001 by 1", Form({file(Text(PngHeaderOf(12001, 1)))}), kFormType, 422, "image_too_large",
       "the image has too many pixels"},
      {"8000 by 7000", Form({file(Text(PngHeaderOf(8000, 7000)))}), kFormType, 422, "image_too_large",
       "the image has too many pixels"},
      {"0 by 5", Form({file(Text(PngHeaderOf(0, 5)))}), kFormType, 422, "invalid_request", "the image cannot be read"},
      {"a header alone", Form({file(jpeg.substr(0, 40))}), kFormType, 422, "invalid_request",
       "the image cannot be read"},
      {"JSON of another type", "{}", "text/plain", 415, "unsupported_media_type",
       "Content-Type must be application/json"},
      {"an unknown field", R"({"event_id":"evt_0000000000000001","x":1})", "application/json", 422, "invalid_request",
       "unknown field or wrong type in the request"},
  };
  for (const auto& c : cases) ExpectError(Reply(Post(Check(pid), c.body, c.type)), c.status, c.code, c.message, c.what);
  ExpectError(CheckUpload("per_00000000000000ff", jpeg), 404, "not_found", "no such person", "unknown person");
  ExpectError(CheckUpload("per_X", jpeg), 404, "not_found", "no such person", "malformed person");
  // The picture is read before the person is looked up.
  ExpectError(CheckUpload("per_00000000000000ff", "GIF89a"), 415, "unsupported_media_type",
              "send a JPEG or PNG picture", "unknown person, bad picture");
}

TEST_F(SampleCheckTest, EventFacesAreCheckedByTheirIds) {
  const std::string pid = Enrolled("Ann", 1);
  const store::Event e = PutFaceEvent("evt_00000000000000a1", ScriptedJpeg("vec=p1-7"));
  store::Event bare{.id = "evt_00000000000000a2", .kind = "person", .did = kPorch, .start_ms = 1, .end_ms = 2};
  store::PutEvent(worker_->store(), bare);
  const ApiReply r = CheckJson(pid, e.id, "fac_00000000000000a1");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["verdict"], "good");
  EXPECT_EQ(r.body["similarity"], 0.87);
  EXPECT_TRUE(r.body["eye_px"].is_null() && r.body["face_box"].is_null());

  const std::string bad = "event_id and face_id are required and well formed";
  const struct {
    std::string what, event_id, face_id;
    int status;
    std::string code, message;
  } cases[] = {
      {"face id too short", e.id, "fac_ab", 422, "invalid_request", bad},
      {"event id in capitals", "evt_00000000000000A1", "fac_00000000000000a1", 422, "invalid_request", bad},
      {"an event id for the face", e.id, e.id, 422, "invalid_request", bad},
      {"nothing", "", "", 422, "invalid_request", bad},
      {"no such event", "evt_00000000000000ff", "fac_00000000000000ff", 404, "not_found", "no such face"},
      {"no crop", bare.id, "fac_00000000000000a2", 404, "not_found", "no such face"},
      {"another event's face", e.id, "fac_00000000000000a2", 404, "not_found", "no such face"},
  };
  for (const auto& c : cases) ExpectError(CheckJson(pid, c.event_id, c.face_id), c.status, c.code, c.message, c.what);
}

TEST_F(SampleCheckTest, AViewerReachesOnlyFacesOfItsShare) {
  const store::Event e = PutFaceEvent("evt_00000000000000b1", ScriptedJpeg("vec=p1-7"));
  httpserver::Request r;
  const auto crop = [&](const std::vector<std::string>& cameras) {
    StampCaller(r, Role::kViewer, cameras, "acc_viewer", {"live", "people"}, Store(), clock_);
    return EventFaceCrop(r, Store(), config_.data_dir, e.id, "fac_00000000000000b1");
  };
  EXPECT_EQ(crop({kPorch}).status, 0);
  EXPECT_EQ(crop({kPorch}).crop, ScriptedJpeg("vec=p1-7"));
  EXPECT_EQ(crop({"rtsp:garage"}).status, 404);
  r.SetValue(Caller{Role::kOwner});
  EXPECT_EQ(EventFaceCrop(r, Store(), config_.data_dir, e.id, "fac_00000000000000b1").status, 0);
}

// An upload's geometry from the finder: the face with the widest eyes, its
// box clipped to the picture; event crops get none.
TEST_F(SampleCheckTest, TheGeometryDescribesTheWidestEyes) {
  const std::string pid = Person();
  guided::testing::FakeFinder finder;
  finder.faces = [](const img::RGB&) {
    std::vector<guided::Face> faces(3);
    faces[0].box = {10, 10, 30, 30};
    faces[0].quality.eye_distance = 20;
    faces[1].box = {-8, 12, 80, 40};  // beyond the 64 x 48 picture on two sides
    faces[1].quality.eye_distance = 31.256f;
    faces[2].box = {1, 1, 2, 2};  // as wide: the first stays
    faces[2].quality.eye_distance = 31.256f;
    return faces;
  };
  const CheckModels models{.extractor = &extractor_, .analyzer = nullptr, .finder = &finder};
  CheckResult r = CheckSample({}, G(), models, pid, kCheckUpload, ScriptedJpeg("reason=multiple_people"));
  EXPECT_EQ(r.verdict, "multiple_faces");
  EXPECT_FALSE(r.bucket || r.similarity || r.other);
  ASSERT_TRUE(r.eye_px && r.face_box);
  EXPECT_FLOAT_EQ(*r.eye_px, 31.26f);
  EXPECT_EQ(*r.face_box, (img::Rect{0, 12.f / 48, 1, 40.f / 48}));
  ASSERT_EQ(finder.searched.size(), 1u);
  EXPECT_EQ(finder.searched[0], std::make_pair(int64_t(64), int64_t(48)));

  r = CheckSample({}, G(), models, pid, kCheckEventFace, ScriptedJpeg("vec=p1-1"));
  EXPECT_FALSE(r.eye_px || r.face_box);
  EXPECT_EQ(finder.searched.size(), 1u) << "an event crop is not searched";
  finder.faces = [](const img::RGB&) -> std::vector<guided::Face> { throw Error("runtime: model run failed"); };
  r = CheckSample({}, G(), models, pid, kCheckUpload, ScriptedJpeg("vec=p1-1"));
  EXPECT_EQ(r.verdict, "good") << "a finder failure leaves the geometry out";
  EXPECT_FALSE(r.eye_px || r.face_box);
}

TEST_F(SampleCheckTest, WithoutAnExtractorTheReasonPassesUnchanged) {
  const std::string pid = Person();
  for (const std::string why : {"", "models_missing: no file"}) {
    SampleRoutes routes(SampleRoutesOptions{.clock = &clock_,
                                            .gallery = [this] { return worker_->recognition().Gallery(); },
                                            .vision_why = [why] { return why; },
                                            .store = &Store(),
                                            .data_dir = config_.data_dir});
    httpserver::Request r;
    r.method = "POST";
    r.SetPathValue("pid", pid);
    r.headers.Set("Content-Type", kFormType);
    r.SetBody(Form({{"file", Face("vec=p1-1"), "a.jpg"}}), false);
    httpserver::ResponseRecorder w;
    routes.HandleSampleCheck(w, r);
    const ApiReply a = Reply(w);
    ExpectError(a, 503, "analysis_unavailable", "the recognition models are not loaded on this mini PC", why);
    ASSERT_TRUE(a.body["error"].contains("reason"));
    EXPECT_EQ(a.body["error"]["reason"], why);
  }
}

TEST(SelfTestQueryTest, TakesExactlyDidAndAPositiveSince) {
  const struct {
    std::string query;
    std::optional<std::string> did;
    int64_t since_ms = 0;
  } cases[] = {
      {"did=rtsp:porch&since_ms=5", "rtsp:porch", 5},
      {"since_ms=5&did=mihome:abc123", "abc123", 5},
      {"did=rtsp%3Aporch&since_ms=9223372036854775807", "rtsp:porch", 9223372036854775807},
      {"did=a1&did=b2&since_ms=7&since_ms=x", "a1", 7},
      {"did=a1&since_ms=9223372036854775808", std::nullopt},
      {"did=a1&since_ms=0", std::nullopt},
      {"did=a1&since_ms=-5", std::nullopt},
      {"did=a1&since_ms=+5", std::nullopt},
      {"did=a1&since_ms=5x", std::nullopt},
      {"did=a1&since_ms=", std::nullopt},
      {"did=a1&since_ms=5&limit=1", std::nullopt},
      {"did=&since_ms=5", std::nullopt},
      {"since_ms=5", std::nullopt},
      {"did=Rtsp:porch&since_ms=5", std::nullopt},
      {"did=a%zz&since_ms=5", std::nullopt},
      {"did=a/b&since_ms=5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto q = ParseSelfTestQuery(c.query);
    ASSERT_EQ(q.has_value(), c.did.has_value()) << c.query;
    if (!q) continue;
    EXPECT_EQ(q->did, *c.did) << c.query;
    EXPECT_EQ(q->since_ms, c.since_ms) << c.query;
  }
}

// Events as the store lists them, newest first.
TEST(SelfTestReplyTest, WalksTheEventsNewestFirst) {
  constexpr int64_t kSince = 1'000'000, kNow = 1'100'000;
  const std::string me = "per_00000000000000aa", other = "per_00000000000000bb";
  const auto ev = [](std::string id, std::string kind, int64_t start, int64_t end, bool open, std::string person) {
    store::Event e{.id = std::move(id), .kind = std::move(kind), .start_ms = start, .end_ms = end, .open = open};
    e.person_id = std::move(person);
    e.confidence = 0.876f;
    return e;
  };
  const auto recognised = [&](std::string id, int64_t start, std::string identity) {
    store::Event e = ev(std::move(id), "person", start, start + 10, false, me);
    e.identity = std::move(identity);
    return e;
  };
  const struct {
    std::string what;
    std::vector<store::Event> events;
    json::Json reply;
  } cases[] = {
      {"nothing", {}, {{"state", "waiting"}}},
      {"an open track under 4 s old naming nobody",
       {ev("evt_1", "person", kNow - 3'999, 0, true, "")},
       {{"state", "waiting"}}},
      {"the same track at 4 s",
       {ev("evt_1", "person", kNow - 4'000, 0, true, "")},
       {{"state", "not_recognized"}, {"event_id", "evt_1"}}},
      {"an open track begun before since counts from since",
       {ev("evt_1", "person", kSince - 500'000, 0, true, "")},
       {{"state", "not_recognized"}, {"event_id", "evt_1"}}},
      {"an open track already naming the person",
       {ev("evt_1", "person", kNow - 10, 0, true, me)},
       {{"state", "recognized"}, {"event_id", "evt_1"}, {"confidence", 0.88}}},
      {"the oldest unrecognising event is named",
       {ev("evt_3", "person", kSince + 30, kSince + 40, false, ""),
        ev("evt_2", "person", kSince + 20, kSince + 25, false, other)},
       {{"state", "not_recognized"}, {"event_id", "evt_2"}, {"other_person_id", other}}},
      {"recognised behind newer unrecognising ones",
       {ev("evt_3", "person", kSince + 30, kSince + 40, false, other),
        recognised("evt_2", kSince + 20, R"({"by":"face"})"),
        ev("evt_1", "person", kSince + 10, kSince + 15, false, "")},
       {{"state", "recognized"}, {"event_id", "evt_2"}, {"confidence", 0.88}, {"by", "face"}}},
      {"an identity that does not parse leaves by out",
       {recognised("evt_2", kSince + 20, "{by")},
       {{"state", "recognized"}, {"event_id", "evt_2"}, {"confidence", 0.88}}},
      {"other kinds and events ended before since are passed",
       {ev("evt_3", "vehicle", kSince + 30, kSince + 40, false, ""),
        ev("evt_2", "person", kSince - 900, kSince - 1, false, other),
        ev("evt_1", "person_unknown", kSince, kSince, false, "")},
       {{"state", "not_recognized"}, {"event_id", "evt_1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(SelfTestReply(c.events, me, kSince, kNow), c.reply) << c.what;
}

class SelfTestRouteTest : public SampleCheckTest {
 protected:
  std::string SelfTest(const std::string& pid, const std::string& did, int64_t since) {
    return "/v1/people/" + pid + "/selftest?did=" + did + "&since_ms=" + std::to_string(since);
  }
};

TEST_F(SelfTestRouteTest, WaitsThenReportsTheCamerasEvents) {
  const std::string pid = Person();
  const int64_t since = clock_.NowMs() - 1'000;
  store::Event open{
      .id = "evt_00000000000000c1", .kind = "person", .did = kPorch, .start_ms = since + 500, .end_ms = 0};
  open.open = true;
  store::PutEvent(worker_->store(), open);
  store::Event garage{.id = "evt_00000000000000c2", .kind = "person", .did = "rtsp:garage", .start_ms = since};
  garage.end_ms = since + 10;
  garage.person_id = pid;
  store::PutEvent(worker_->store(), garage);
  // Older than the ten minutes before since: not listed.
  store::Event old{.id = "evt_00000000000000c3", .kind = "person", .did = kPorch, .start_ms = since - 600'001};
  old.open = true;
  old.person_id = pid;
  store::PutEvent(worker_->store(), old);

  ApiReply r = Call("GET", SelfTest(pid, kPorch, since));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body, json::Json({{"state", "waiting"}}));
  clock_.Advance(std::chrono::milliseconds(4'000));
  r = Call("GET", SelfTest(pid, kPorch, since));
  EXPECT_EQ(r.body, json::Json({{"state", "not_recognized"}, {"event_id", open.id}}));
  r = Call("GET", SelfTest(pid, "rtsp:garage", since));
  EXPECT_EQ(r.body["state"], "recognized");

  ExpectError(Call("GET", SelfTest(pid, kPorch, 0)), 422, "invalid_request", "did and since_ms are required", "0");
  ExpectError(Call("GET", SelfTest(pid, kPorch, since) + "&x=1"), 422, "invalid_request",
              "did and since_ms are required", "extra key");
  ExpectError(Call("GET", SelfTest("per_00000000000000ff", kPorch, since)), 404, "not_found", "no such person",
              "unknown person");
}

// Who may call the check, the batch delete and the self-test.
TEST_F(SelfTestRouteTest, OnlyTheOwnerChecksAndDeletesAViewerTestsItsCameras) {
  const std::string pid = Person();
  const std::string sid = UploadedId(pid, "vec=p1-1");
  const int64_t since = clock_.NowMs();
  struct Who {
    std::string what;
    Role role;
    Strings perms;
    int selftest, selftest_elsewhere, check;
  } callers[] = {
      {"owner", Role::kOwner, {}, 200, 200, 200},
      {"viewer with people", Role::kViewer, {"live", "names", "people"}, 200, 404, 403},
      {"viewer without people", Role::kViewer, {"live", "names", "playback", "settings", "alerts"}, 403, 403, 403},
      {"guest", Role::kGuest, {}, 403, 403, 403},
  };
  viewer_account_ = "acc_viewer";
  viewer_cameras_ = {kPorch};
  for (const auto& who : callers) {
    role_ = who.role;
    viewer_perms_ = who.perms;
    ApiReply r = Call("GET", SelfTest(pid, kPorch, since));
    EXPECT_EQ(r.status, who.selftest) << who.what << " " << r.text;
    r = Call("GET", SelfTest(pid, "mihome:garage1", since));
    EXPECT_EQ(r.status, who.selftest_elsewhere) << who.what << " " << r.text;
    if (r.status == 404) {
      EXPECT_EQ(r.body["error"]["message"], "no such camera") << who.what;
    }
    EXPECT_EQ(CheckUpload(pid, Face("vec=p1-1")).status, who.check) << who.what;
    if (who.role != Role::kOwner) {
      EXPECT_EQ(Call("POST", Samples(pid) + "/delete", Ids({sid})).status, 403) << who.what;
    }
  }
  role_ = Role::kOwner;
  EXPECT_EQ(G().ListSamples(pid).size(), 1u);
}

TEST_F(SampleCheckTest, ABatchDeleteLowersTheCountsAndDropsTheCaches) {
  const std::string ann = Person("Ann"), bob = Person("Bob");
  const std::string a1 = UploadedId(ann, "vec=p1-1"), a2 = UploadedId(ann, "vec=p1-2"),
                    b1 = UploadedId(bob, "vec=p2-1");
  const base::Bytes pic = img::testing::MakeJpeg(img::testing::NoiseRgb(640, 480), TJSAMP_420);
  const gallery::Sample body = G().AddSample(ann, "body", pic, "camera", "user");
  ASSERT_EQ(Record(*mux_, "GET", "/v1/samples/" + body.id + "/thumb").status(), 200);
  ASSERT_TRUE(worker_->sample_thumbs().thumbs().Get(body.id));
  EXPECT_EQ(G().GetPerson(ann).counts.pending, 3);

  const ApiReply r = Call("POST", Samples(ann) + "/delete", Ids({body.id, b1, a1, "smp_00000000000000ff"}));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["deleted"], json::Json({body.id, a1}));
  EXPECT_EQ(r.body["missing"], json::Json({b1, "smp_00000000000000ff"}));
  EXPECT_EQ(r.body["person"]["counts"]["pending"], 1) << "the counts show the deletions";
  EXPECT_FALSE(worker_->sample_thumbs().thumbs().Get(body.id));
  EXPECT_EQ(G().ListSamples(bob).size(), 1u) << "another person's sample stays";
  EXPECT_EQ(G().ListSamples(ann).size(), 1u);
  EXPECT_EQ(G().ListSamples(ann)[0].id, a2);

  ExpectError(Call("POST", Samples(ann) + "/delete", Ids({a2, a2})), 422, "invalid_request",
              "sample_ids are malformed or repeated", "repeated");
  EXPECT_EQ(G().ListSamples(ann).size(), 1u) << "a refused delete deletes nothing";
}

TEST_F(SampleCheckTest, LogsCarryNoNamePictureOrEmbedding) {
  testkit::LogCapture logs;
  const std::string ann = Enrolled("Zelda Quux", 1);
  const std::string bob = Enrolled("Bob Bobbington", 2);
  const store::Event e = PutFaceEvent("evt_00000000000000d1", ScriptedJpeg("vec=p2-7;SECRETPIXELS"));
  (void)CheckUpload(ann, Face("vec=p2-5;SECRETPIXELS"));
  (void)CheckUpload(ann, "GIF8SECRETPIXELS");
  (void)CheckJson(ann, e.id, "fac_00000000000000d1");
  (void)CheckUpload("per_00000000000000ff", Face("vec=p2-5;SECRETPIXELS"));
  (void)Call("GET", "/v1/people/" + ann + "/selftest?did=rtsp:porch&since_ms=1");
  const std::string sid = G().ListSamples(ann).at(0).id;
  (void)Call("POST", Samples(ann) + "/delete", Ids({sid}));
  bool deleted = false;
  for (const std::string& line : logs.Lines()) {
    for (std::string_view secret : {"Zelda", "Bobbington", "SECRETPIXELS", "\xff\xd8", "0.43", "0.9,"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
    deleted |= line.find("samples deleted") != std::string::npos && line.find(ann) != std::string::npos;
  }
  EXPECT_TRUE(deleted) << "the batch delete is logged by its ids and counts";
}

TEST_F(SampleCheckTest, OneDecodingForTheAnalyserGivesTheSameAnswer) {
  TAVREL_REQUIRE_ORT(ort);
  vision::runtime::Runtime& rt = vision::runtime::Load(ort);
  auto emb = vision::face::NewEmbedder(rt, vision::runtime::testing::ModelDir(TAVREL_FACE_MODELS).string(), "cpu", "",
                                       false, false, vision::face::SpecByName(""));
  guided::testing::FakeDetector det;
  const auto face = [](float cx, float eye) {
    vision::face::Detection d;
    d.box = {cx - eye, 60, cx + eye, 60 + 2.6f * eye};
    d.score = 0.9f;
    d.points = guided::testing::Frontal(cx, 100, eye);
    d.pose = &vision::face::kScrfdPose;
    return d;
  };
  vision::face::Analyzer analyzer(det, *emb);
  guided::AnalyzerFaces finder(analyzer);
  Forwarding forwarding(analyzer);
  const std::string pid = Person();
  const base::Bytes jpeg = *img::EncodeJpeg(img::testing::NoiseRgb(480, 320, 9), 95);
  const struct {
    std::vector<vision::face::Detection> dets;
    std::string verdict;
    std::optional<float> eye_px;
  } cases[] = {
      {{face(200, 60)}, "good", 60},
      {{face(120, 40), face(330, 56)}, "multiple_faces", 56},  // the wider eyes
      {{}, "no_face", std::nullopt},
  };
  for (const auto& [dets, verdict, eye_px] : cases) {
    det.dets = dets;
    det.calls = 0;
    const CheckResult once = CheckSample({}, G(), {.extractor = &analyzer, .analyzer = &analyzer, .finder = &finder},
                                         pid, kCheckUpload, jpeg);
    const CheckResult twice = CheckSample({}, G(), {.extractor = &forwarding, .analyzer = &analyzer, .finder = &finder},
                                          pid, kCheckUpload, jpeg);
    EXPECT_EQ(CheckResultJson(once), CheckResultJson(twice)) << dets.size() << " faces";
    EXPECT_EQ(det.calls, 4) << "one search each for the extraction and the geometry";
    EXPECT_EQ(once.verdict, verdict);
    EXPECT_EQ(once.eye_px, eye_px) << verdict;
  }
  EXPECT_EQ(CheckSample({}, G(), {.extractor = &analyzer, .analyzer = &analyzer, .finder = &finder}, pid, kCheckUpload,
                        base::Bytes(jpeg.begin(), jpeg.begin() + 40))
                .verdict,
            "no_face");
}

}  // namespace
}  // namespace tavrel::worker
