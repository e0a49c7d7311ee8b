// The sample and enrolment routes through the worker's own route table,
// with the gallery recognition opens and an extractor that reads its
// script from each picture's JPEG comment.
#include "worker/people/sample_routes.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "httpserver/recorder.h"
#include "testkit/log_capture.h"
#include "testkit/netns.h"
#include "vision/gallery/store.h"
#include "vision/skeleton/carrier.h"
#include "vision/skeleton/skeleton_testing.h"
#include "worker/hub/api_testing.h"
#include "worker/people/enrol_routes.h"
#include "worker/people/sample_api_testing.h"
#include "worker/people/sample_testing.h"
#include "worker/people/sample_thumbs.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker {
namespace {

using namespace worker::testing;
using Strings = std::vector<std::string>;

using SampleRoutesTest = SampleApiTest;

TEST_F(SampleRoutesTest, UploadMatrixAnswersWithItsTexts) {
  const std::string pid = Person();
  const std::string jpeg = Text(ScriptedJpeg("vec=p1-1"));
  const base::Bytes real = img::testing::MakeJpeg(img::testing::NoiseRgb(64, 48), TJSAMP_420);
  const std::string header_alone = Text(real).substr(0, 40);  // SOI and part of the tables, no frame
  auto face = [](std::string file, std::string filename = "x") {
    return std::vector<Part>{{"type", "face"}, {"source", "library"}, {"file", std::move(file), std::move(filename)}};
  };
  const struct {
    std::string what;
    std::vector<Part> parts;
    int status;
    std::string code, message;
  } cases[] = {
      {"body type",
       {{"type", "body"}, {"source", "phone"}, {"file", jpeg, "a"}},
       422,
       "unsupported_type",
       "only face samples can be enrolled so far"},
      {"no type",
       {{"source", "phone"}, {"file", jpeg, "a"}},
       422,
       "invalid_request",
       "type must be face, body, skeleton or gait"},
      {"bad source",
       {{"type", "face"}, {"source", "camera"}, {"file", jpeg, "a"}},
       422,
       "invalid_request",
       "source must be phone or library"},
      {"no file", {{"type", "face"}, {"source", "phone"}}, 422, "invalid_request", "file is required"},
      {"empty file", face(""), 422, "invalid_request", "file is required"},
      {"two files", {{"file", jpeg, "a"}, {"file", jpeg, "b"}}, 422, "invalid_request", "one file per request"},
      {"unknown field", {{"type", "face"}, {"note", "x"}}, 422, "invalid_request", "unknown form field"},
      {"long type", {{"type", std::string(33, 'f')}}, 422, "invalid_request", "type is malformed"},
      {"long source", {{"source", std::string(33, 'p')}}, 422, "invalid_request", "source is malformed"},
      {"GIF", face("GIF89a\x01\x00\x01\x00"), 415, "unsupported_media_type", "the file is not a JPEG or PNG image"},
      {"HEIC",
       face(std::string("\0\0\0\x18"
                        "ftypheic\0\0\0\0mif1",
                        20)),
       415, "unsupported_media_type", "HEIC is not supported yet; send JPEG or PNG"},
      {"12001 x 1", face(Text(PngHeaderOf(12001, 1))), 422, "image_too_large", "the image has too many pixels"},
      {"8000 x 7000", face(Text(PngHeaderOf(8000, 7000))), 422, "image_too_large", "the image has too many pixels"},
      {"PNG 2^31 x 2^31", face(Text(PngHeaderOf(1ull << 31, 1ull << 31))), 422, "invalid_request",
       "the image cannot be read"},
      {"JPEG 65535 x 65535", face(Text(img::testing::WithJpegSize(real, 65535, 65535))), 422, "invalid_request",
       "the image cannot be read"},
      {"JPEG 0 x 10", face(Text(img::testing::WithJpegSize(real, 0, 10))), 422, "invalid_request",
       "the image cannot be read"},
      {"a header alone", face(header_alone), 422, "invalid_request", "the image cannot be read"},
      {"one byte over 10 MiB", face(Text(PaddedJpeg(ScriptedJpeg("vec=p1-2"), kMaxUploadBytes + 1))), 413, "too_large",
       "sample larger than 10 MB"},
  };
  for (const auto& c : cases) ExpectError(Upload(pid, c.parts), c.status, c.code, c.message, c.what);

  ExpectError(Reply(Post(Samples(pid), Form(face(jpeg)), "application/json")), 415, "unsupported_media_type",
              "Content-Type must be multipart/form-data", "json");
  ExpectError(Reply(Post(Samples(pid), "--x\r\nbroken")), 422, "invalid_request", "malformed multipart body", "broken");
  ExpectError(Reply(Post(Samples(pid), Form(face(jpeg)), "multipart/form-data")), 422, "invalid_request",
              "malformed multipart body", "no boundary");
  ExpectError(Reply(Post(Samples(pid), Form(face(std::string(10'551'296, 'x'))))), 413, "too_large",
              "sample larger than 10 MB", "over the route's limit");
  ExpectError(UploadFace("per_00000000000000ff", ScriptedJpeg("vec=p1-3")), 404, "not_found", "no such person",
              "unknown person");
  ExpectError(UploadFace("per_XYZ", ScriptedJpeg("vec=p1-3")), 404, "not_found", "no such person", "malformed");
  EXPECT_TRUE(G().ListSamples(pid).empty()) << "nothing refused was stored";

  // Exactly 10 MiB passes, as do PNG and a later type replacing an earlier one.
  const base::Bytes exact = PaddedJpeg(ScriptedJpeg("vec=p1-4"), kMaxUploadBytes);
  ASSERT_EQ(exact.size(), kMaxUploadBytes);
  ApiReply ok = UploadFace(pid, exact);
  ASSERT_EQ(ok.status, 201) << ok.text;
  EXPECT_EQ(ok.body["type"], "face");
  EXPECT_EQ(ok.body["source"], "phone");
  EXPECT_EQ(ok.body["origin"], "user");
  EXPECT_EQ(ok.body["status"], "pending");
  EXPECT_EQ(ok.body["size"], int64_t(kMaxUploadBytes));
  img::testing::PngSpec png;
  png.w = png.h = 4;
  png.color_type = PNG_COLOR_TYPE_GRAY;
  png.rows.assign(4, base::Bytes(4, 9));
  ok = Upload(
      pid,
      {{"type", "body"}, {"type", "face"}, {"source", "library"}, {"file", Text(img::testing::MakePng(png)), "p"}});
  ASSERT_EQ(ok.status, 201) << ok.text;
  EXPECT_EQ(ok.body["source"], "library");
  EXPECT_EQ(G().ListSamples(pid).size(), 2u);
}

TEST_F(SampleRoutesTest, The31stUploadWithinTwoSecondsWaits) {
  const std::string pid = Person();
  // Refused uploads spend their token too.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Upload(pid, {{"type", "face"}, {"source", "phone"}}).status, 422) << i;
  }
  const httpserver::ResponseRecorder w = Post(Samples(pid), Form({{"type", "face"}}));
  const ApiReply r = Reply(w);
  ExpectError(r, 429, "rate_limited", "too many uploads", "31st");
  EXPECT_EQ(r.body["error"]["retry_after"], 2);
  EXPECT_EQ(w.headers().Value("Retry-After"), "2");
  clock_.Advance(std::chrono::milliseconds(1'500));
  EXPECT_EQ(Reply(Post(Samples(pid), Form({}))).body["error"]["retry_after"], 1) << "truncated, at least 1";
  clock_.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(UploadFace(pid, ScriptedJpeg("vec=p1-1")).status, 201);
}

TEST_F(SampleRoutesTest, TheListReviewsEverySampleWhateverTheFilter) {
  const std::string pid = Person();
  for (int i = 0; i < 3; ++i) UploadedId(pid, "vec=p1-" + std::to_string(i));
  const std::string job = Reply(Post("/v1/people/" + pid + "/enrollments", "", "")).body.value("id", "");
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(WaitJob(job).state, "completed");
  const std::string pending = UploadedId(pid, "vec=p1-7");
  const auto jpeg = img::testing::MakeJpeg(img::testing::NoiseRgb(64, 96), TJSAMP_420);
  const auto rec = skeleton::Embed(jpeg, skeleton::testing::FullRecord(0));
  G().AddSample(pid, "skeleton", rec, "camera", "user");

  ApiReply all = Call("GET", Samples(pid));
  ASSERT_EQ(all.status, 200) << all.text;
  ASSERT_EQ(all.body["items"].size(), 5u);
  EXPECT_TRUE(all.body["next"].is_null());
  for (const auto& key : {"coverage", "poor", "missing_views"}) EXPECT_TRUE(all.body[key].is_array()) << key;
  EXPECT_EQ(all.body["views"], json::Parse(R"({"level":0,"high":0,"steep":0,"unknown":1})"));
  const json::Json& first = all.body["items"][0];
  EXPECT_EQ(first["status"], "accepted");
  EXPECT_EQ(first["bucket"], "face_front");
  EXPECT_TRUE(first["consistency"].is_number()) << "three accepted face samples have a consistency";
  EXPECT_TRUE(first["flags"].is_array());
  EXPECT_EQ(first["poor"], false);
  EXPECT_FALSE(first.contains("skeleton"));
  EXPECT_EQ(all.body["items"][4]["skeleton"]["view"], "side") << "the overlay of the record";

  ApiReply some = Call("GET", Samples(pid) + "?type=face&status=pending");
  ASSERT_EQ(some.body["items"].size(), 1u);
  EXPECT_EQ(some.body["items"][0]["id"], pending);
  EXPECT_EQ(some.body["coverage"], all.body["coverage"]);
  EXPECT_EQ(some.body["poor"], all.body["poor"]);
  EXPECT_EQ(some.body["views"], all.body["views"]);

  const struct {
    std::string query;
    int status;
    std::string code, message;
  } cases[] = {
      {"?limit=1", 422, "invalid_request", "unknown query parameter"},
      {"?type=hand", 422, "invalid_request", "type or status is unknown"},
      {"?status=done", 422, "invalid_request", "type or status is unknown"},
  };
  for (const auto& c : cases) ExpectError(Call("GET", Samples(pid) + c.query), c.status, c.code, c.message, c.query);
  ExpectError(Call("GET", Samples("per_00000000000000ff")), 404, "not_found", "no such person", "unknown");
}

TEST_F(SampleRoutesTest, PicturesThumbnailsAndSkeletons) {
  const std::string pid = Person();
  const base::Bytes body_pic = img::testing::MakeJpeg(img::testing::NoiseRgb(640, 480), TJSAMP_420);
  const gallery::Sample body = G().AddSample(pid, "body", body_pic, "camera", "user");
  const gallery::Sample face = G().AddSample(pid, "face", ScriptedJpeg("vec=p1-1"), "phone", "user");
  const auto skel = skeleton::Embed(body_pic, skeleton::testing::FullRecord(0));
  const gallery::Sample skeleton = G().AddSample(pid, "skeleton", skel, "camera", "user");

  httpserver::ResponseRecorder w = Record(*mux_, "GET", "/v1/samples/" + body.id + "/thumb");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Value("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.headers().Value("Content-Length"), std::to_string(w.body().size()));
  const auto hd = img::ReadStillHeader(base::Bytes(w.body().begin(), w.body().end()));
  ASSERT_TRUE(hd);
  EXPECT_EQ(hd->w, 320);
  EXPECT_EQ(hd->h, 240);
  ExpectError(Call("GET", "/v1/samples/" + face.id + "/thumb"), 404, "not_found", "no such image", "face thumb");
  w = Record(*mux_, "GET", "/v1/samples/" + face.id + "/original");
  EXPECT_EQ(w.body(), Text(ScriptedJpeg("vec=p1-1")));
  EXPECT_EQ(w.headers().Value("Content-Type"), "image/jpeg");

  ApiReply r = Call("GET", "/v1/samples/" + skeleton.id + "/skeleton");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["format"], "tavrel.skeleton/1");
  EXPECT_EQ(r.body["view"], "side");
  ExpectError(Call("GET", "/v1/samples/" + face.id + "/skeleton"), 404, "not_found", "no such skeleton", "face");
  ExpectError(Call("GET", "/v1/samples/smp_XYZ/thumb"), 404, "not_found", "no such sample", "malformed");
  ExpectError(Call("GET", "/v1/samples/smp_00000000000000ff/original"), 404, "not_found", "no such sample", "gone");

  // A deleted sample's picture is gone at once, from the caches too.
  SampleThumbs& thumbs = worker_->sample_thumbs();
  ASSERT_TRUE(thumbs.thumbs().Get(body.id));
  (void)Call("GET", Samples(pid));
  ASSERT_TRUE(thumbs.records().Get(skeleton.id));
  EXPECT_EQ(Call("DELETE", Samples(pid) + "/" + body.id).status, 204);
  EXPECT_FALSE(thumbs.thumbs().Get(body.id));
  ExpectError(Call("GET", "/v1/samples/" + body.id + "/thumb"), 404, "not_found", "no such sample", "deleted");
  r = Call("POST", Samples(pid) + "/delete", Ids({skeleton.id, "smp_00000000000000ff"}));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["deleted"], json::Json({skeleton.id}));
  EXPECT_EQ(r.body["missing"], json::Json({"smp_00000000000000ff"}));
  EXPECT_EQ(r.body["person"]["id"], pid);
  EXPECT_FALSE(thumbs.records().Get(skeleton.id));
}

TEST_F(SampleRoutesTest, DeletesAndResolvesWithTheirTexts) {
  const std::string ann = Person("Ann"), bob = Person("Bob");
  const std::string a1 = UploadedId(ann, "vec=p1-1"), b1 = UploadedId(bob, "vec=p2-1");
  const std::string del = Samples(ann) + "/delete";
  const struct {
    std::string method, target, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"DELETE", Samples(ann) + "/" + b1, "", 404, "not_found", "no such sample"},  // Bob's
      {"DELETE", Samples(ann) + "/smp_bad", "", 404, "not_found", "no such sample"},
      {"POST", del, R"({"sample_ids":[]})", 422, "invalid_request", "sample_ids must name 1 to 200 samples"},
      {"POST", del, Ids(Strings(201, a1)), 422, "invalid_request", "sample_ids must name 1 to 200 samples"},
      {"POST", del, Ids({a1, a1}), 422, "invalid_request", "sample_ids are malformed or repeated"},
      {"POST", del, R"({"sample_ids":["smp_1"]})", 422, "invalid_request", "sample_ids are malformed or repeated"},
      {"POST", del, R"({"sample_ids":[1]})", 422, "invalid_request", "unknown field or wrong type in the request"},
      {"POST", Samples("per_00000000000000ff") + "/delete", Ids({a1}), 404, "not_found", "no such person"},
      {"POST", Samples(ann) + "/" + a1 + "/resolve", R"({"action":"keep","person_id":")" + bob + "\"}", 422,
       "invalid_request", "person_id only goes with move"},
      {"POST", Samples(ann) + "/" + a1 + "/resolve", R"({"action":"drop"})", 422, "invalid_request",
       "action must be keep, discard or move"},
      {"POST", Samples(ann) + "/" + a1 + "/resolve", R"({"action":"move"})", 422, "invalid_request",
       "move needs person_id"},
      {"POST", Samples(ann) + "/" + a1 + "/resolve", R"({"action":"keep"})", 409, "not_conflict",
       "the sample is not in conflict"},
      {"POST", Samples(ann) + "/" + b1 + "/resolve", R"({"action":"keep"})", 404, "not_found", "no such sample"},
      {"POST", Samples(ann) + "/" + a1 + "/resolve", R"({"action":"keep","x":1})", 422, "invalid_request",
       "unknown field or wrong type in the request"},
  };
  for (const auto& c : cases) {
    ExpectError(Call(c.method, c.target, c.body), c.status, c.code, c.message, c.target + " " + c.body);
  }
  EXPECT_EQ(G().ListSamples(ann).size(), 1u);
  EXPECT_EQ(G().ListSamples(bob).size(), 1u);
}

TEST_F(SampleRoutesTest, AConflictIsKeptMovedOrDiscarded) {
  const std::string ann = Person("Ann"), bob = Person("Bob");
  for (int i = 0; i < 3; ++i) UploadedId(bob, "vec=p2-" + std::to_string(i));
  const std::string bob_job = Call("POST", "/v1/people/" + bob + "/enrollments").body.value("id", "");
  EXPECT_EQ(WaitJob(bob_job).state, "completed");
  // Ann's pictures that look like Bob conflict with him.
  const std::string c1 = UploadedId(ann, "vec=p2-5"), c2 = UploadedId(ann, "vec=p2-6"),
                    c3 = UploadedId(ann, "vec=p2-7");
  const std::string job = Call("POST", "/v1/people/" + ann + "/enrollments").body.value("id", "");
  const gallery::Job done = WaitJob(job);
  ASSERT_EQ(done.conflicts, 3) << json::Dump(json::Json(done));
  ApiReply r = Call("POST", Samples(ann) + "/" + c1 + "/resolve", R"({"action":"keep"})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["status"], "accepted");
  r = Call("POST", Samples(ann) + "/" + c2 + "/resolve", R"({"action":"move","person_id":")" + bob + "\"}");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["person_id"], bob);
  r = Call("POST", Samples(ann) + "/" + c3 + "/resolve", R"({"action":"discard"})");
  EXPECT_EQ(r.status, 204) << r.text;
  EXPECT_EQ(G().ListSamples(ann).size(), 1u);
}

TEST_F(SampleRoutesTest, EnrolmentJobsAnswerWithTheirTexts) {
  const std::string pid = Person();
  const std::string enrol = "/v1/people/" + pid + "/enrollments";
  ExpectError(Call("POST", enrol, Ids(Strings(201, "smp_0000000000000001"))), 422, "invalid_request",
              "at most 200 samples per job", "201 ids");
  ExpectError(Call("POST", enrol, R"({"sample_ids":["smp_x"]})"), 404, "not_found", "no such sample", "malformed");
  ExpectError(Call("POST", enrol, R"({"sample_ids":["smp_00000000000000ff"]})"), 404, "not_found",
              "no such person or sample", "unknown sample");
  ExpectError(Call("POST", "/v1/people/per_00000000000000ff/enrollments"), 404, "not_found", "no such person or sample",
              "unknown person");
  ExpectError(Call("GET", "/v1/enrollments/job_00000000000000ff"), 404, "not_found", "no such job", "unknown job");
  ExpectError(Call("DELETE", "/v1/enrollments/job_x"), 404, "not_found", "no such job", "malformed job");

  UploadedId(pid, "gate;vec=p1-1");  // holds the job running until opened
  ApiReply first = Reply(Post(enrol, "", ""));
  ASSERT_EQ(first.status, 202) << first.text;
  EXPECT_EQ(first.body["state"], "queued");
  EXPECT_EQ(first.body["total"], 1);
  const std::string job = first.body["id"];
  ApiReply second = Call("POST", enrol, "{}");
  ExpectError(second, 409, "job_running", "an enrollment job is already queued or running for this person", "2nd");
  EXPECT_EQ(second.body["error"]["job_id"], job);
  // A re-embedding waits behind it; a second one is refused with its id.
  ApiReply re = Call("POST", "/v1/people/reembed");
  ASSERT_EQ(re.status, 202) << re.text;
  EXPECT_EQ(re.body["kind"], "reembed");
  ApiReply re2 = Call("POST", "/v1/people/reembed", "{}");
  ExpectError(re2, 409, "job_running", "a re-embedding job is already queued or running", "2nd reembed");
  EXPECT_EQ(re2.body["error"]["job_id"], re.body["id"]);
  ExpectError(Call("POST", "/v1/people/reembed", R"({"all":true})"), 422, "invalid_request",
              "unknown field or wrong type in the request", "reembed body");

  extractor_.Open();
  const gallery::Job ended = WaitJob(job);
  EXPECT_EQ(ended.state, "completed");
  EXPECT_EQ(ended.accepted, 1);
  ApiReply got = Call("GET", "/v1/enrollments/" + job);
  EXPECT_EQ(got.body, json::Json(ended));
  // Cancelling a completed job changes nothing.
  ApiReply cancel = Call("DELETE", "/v1/enrollments/" + job);
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, got.body);
  // The stream of an ended job: one "done" event with the job, then its end.
  httpserver::ResponseRecorder w = Record(*mux_, "GET", "/v1/enrollments/" + job + "/events");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Value("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.body(), "event: done\ndata: " + got.body.dump() + "\n\n");
  ExpectError(Call("GET", "/v1/enrollments/job_00000000000000ff/events"), 404, "not_found", "no such job", "events");
}

TEST_F(SampleRoutesTest, OnlyThePeopleGrantOpensItsRoutesToAViewer) {
  const std::string pid = Person();
  const std::string sid = UploadedId(pid, "vec=p1-1");
  const std::string sample = Samples(pid) + "/" + sid;
  // The routes a viewer holding "people" may call, and the owner's alone.
  const Strings viewer_routes = {"GET " + Samples(pid), "GET /v1/samples/" + sid + "/thumb",
                                 "GET /v1/samples/" + sid + "/skeleton"};
  const Strings owner_routes = {"POST " + Samples(pid),
                                "DELETE " + sample,
                                "POST " + Samples(pid) + "/delete",
                                "POST " + sample + "/resolve",
                                "GET /v1/samples/" + sid + "/original",
                                "POST /v1/people/" + pid + "/enrollments",
                                "GET /v1/enrollments/job_00000000000000ff",
                                "DELETE /v1/enrollments/job_00000000000000ff",
                                "GET /v1/enrollments/job_00000000000000ff/events",
                                "POST /v1/people/reembed"};
  struct Who {
    std::string what;
    Role role;
    Strings perms;
    bool people;
  } callers[] = {
      {"viewer with people", Role::kViewer, {"live", "people", "settings", "alerts", "rules", "notify"}, true},
      {"viewer without", Role::kViewer, {"live", "settings", "alerts", "rules", "notify", "playback"}, false},
      {"guest", Role::kGuest, {}, false},
  };
  viewer_account_ = "acc_viewer";
  for (const auto& who : callers) {
    role_ = who.role;
    viewer_perms_ = who.perms;
    for (const auto& route : viewer_routes) {
      const size_t sp = route.find(' ');
      const ApiReply r = Call(route.substr(0, sp), route.substr(sp + 1));
      if (who.people) {
        EXPECT_NE(r.status, 403) << who.what << " " << route << " " << r.text;
      } else {
        EXPECT_EQ(r.status, 403) << who.what << " " << route;
      }
    }
    for (const auto& route : owner_routes) {
      const size_t sp = route.find(' ');
      EXPECT_EQ(Call(route.substr(0, sp), route.substr(sp + 1), "{}").status, 403) << who.what << " " << route;
    }
  }
  role_ = Role::kOwner;
  EXPECT_EQ(G().ListSamples(pid).size(), 1u);  // nothing changed
}

TEST_F(SampleRoutesTest, LogsCarryIdsAndCountsNeverNamesOrPictures) {
  testkit::LogCapture logs;
  const std::string pid = Person("Zelda Quux");
  const std::string sid = UploadedId(pid, "vec=p1-1;SECRETPIXELS");
  (void)UploadFace(pid, base::Bytes{'G', 'I', 'F', 'S', 'E', 'C', 'R', 'E', 'T', 'P', 'I', 'X', 'E', 'L', 'S'});
  (void)Call("GET", Samples(pid));
  (void)Call("GET", "/v1/samples/" + sid + "/original");
  const std::string job = Call("POST", "/v1/people/" + pid + "/enrollments").body.value("id", "");
  (void)WaitJob(job);
  (void)Call("POST", Samples(pid) + "/delete", Ids({sid}));
  bool uploaded = false;
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find("Zelda"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRETPIXELS"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xff\xd8"), std::string::npos) << line;
    uploaded |= line.find("sample uploaded") != std::string::npos && line.find(sid) != std::string::npos;
  }
  EXPECT_TRUE(uploaded) << "the upload is logged by its ids";
}

// A writer whose body another thread may read while the handler writes.
class SharedWriter : public httpserver::ResponseWriter {
 public:
  httpserver::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    body_.append(data);
  }
  bool Flush() override { return true; }
  std::string Body() {
    std::lock_guard lock(mu_);
    return body_;
  }

 private:
  httpserver::Headers headers_;
  std::mutex mu_;
  std::string body_;
};

// A job held running by its gated sample, and the job stream routes on a
// clock of their own.
class JobStreamTest : public SampleRoutesTest {
 protected:
  void SetUp() override {
    SampleRoutesTest::SetUp();
    const std::string pid = Person();
    UploadedId(pid, "gate;vec=p1-1");
    job_ = Call("POST", "/v1/people/" + pid + "/enrollments").body.value("id", "");
    ASSERT_FALSE(job_.empty());
  }
  void Stream(httpserver::ResponseWriter& w, std::stop_token stop = {}) {
    httpserver::Request r;
    r.SetPathValue("jid", job_);
    r.stop = stop;
    routes_.HandleJobEvents(w, r);
  }

  base::FakeClock stream_clock_;
  EnrolRoutes routes_{EnrolRoutesOptions{
      .gallery = [this] { return worker_->recognition().Gallery(); }, .vision_why = {}, .clock = &stream_clock_}};
  std::string job_;
};

TEST_F(JobStreamTest, AJobStreamKeepsAliveBetweenEventsUntilDone) {
  SharedWriter w;
  std::jthread stream([&] { Stream(w); });
  stream_clock_.WaitForSleepers(1);  // the keep-alive ticker
  stream_clock_.Advance(std::chrono::seconds(15));
  ASSERT_TRUE(testkit::WaitUntil([&] { return w.Body().find(": keepalive\n\n") != std::string::npos; })) << w.Body();
  extractor_.Open();
  stream.join();  // the stream ends with the job
  const std::string body = w.Body();
  EXPECT_NE(body.find("event: sample\ndata: {"), std::string::npos) << body;
  const std::string done = "event: done\ndata: " + json::Json(G().GetJob(job_)).dump() + "\n\n";
  ASSERT_GE(body.size(), done.size());
  EXPECT_EQ(body.substr(body.size() - done.size()), done) << "the last event is the job as it ended";
  EXPECT_EQ(routes_.OpenStreams(), 0u);
}

TEST_F(JobStreamTest, JobStreamsAreBoundedAndEndWhenTheirClientGoes) {
  std::vector<std::stop_source> clients(kMaxJobStreams);
  std::vector<SharedWriter> writers(kMaxJobStreams);
  std::vector<std::jthread> streams;
  for (size_t i = 0; i < kMaxJobStreams; ++i)
    streams.emplace_back([&, i] { Stream(writers[i], clients[i].get_token()); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return routes_.OpenStreams() == kMaxJobStreams; }));
  httpserver::ResponseRecorder refused;
  Stream(refused);
  EXPECT_EQ(refused.status(), 503);
  EXPECT_NE(refused.body().find("\"busy\""), std::string::npos) << refused.body();
  // Clients going end their streams while the job still runs.
  for (auto& c : clients) c.request_stop();
  for (auto& s : streams) s.join();
  EXPECT_EQ(routes_.OpenStreams(), 0u);
  const std::string state = G().GetJob(job_).state;
  EXPECT_TRUE(state == "queued" || state == "running") << state;
}

// The people API's delete reaches the worker's sample caches.
TEST_F(SampleRoutesTest, ADeletedPersonsPicturesLeaveTheCaches) {
  const std::string pid = Person();
  const base::Bytes pic = img::testing::MakeJpeg(img::testing::NoiseRgb(640, 480), TJSAMP_420);
  const gallery::Sample body = G().AddSample(pid, "body", pic, "camera", "user");
  ASSERT_EQ(Record(*mux_, "GET", "/v1/samples/" + body.id + "/thumb").status(), 200);
  ASSERT_TRUE(worker_->sample_thumbs().thumbs().Get(body.id));
  EXPECT_EQ(Call("DELETE", "/v1/people/" + pid).status, 204);
  EXPECT_FALSE(worker_->sample_thumbs().thumbs().Get(body.id));
}

class NoExtractorTest : public CameraApiTest {};

TEST_F(NoExtractorTest, EnrolmentWithoutModelsSaysWhy) {
  const std::string pid = worker_->recognition().Gallery()->CreatePerson("Ann", true).id;
  const ApiReply r = Call("POST", "/v1/people/" + pid + "/enrollments");
  EXPECT_EQ(r.status, 503) << r.text;
  EXPECT_EQ(r.body["error"]["code"], "analysis_unavailable");
  EXPECT_EQ(r.body["error"]["message"], "recognition models are not loaded on this mini PC");
  EXPECT_FALSE(worker_->recognition().VisionWhy().empty());
  EXPECT_EQ(r.body["error"]["reason"], worker_->recognition().VisionWhy());
  EXPECT_EQ(Call("POST", "/v1/people/reembed").status, 503);
}

}  // namespace
}  // namespace tavrel::worker
