// The lock setup routes over the lock service: live captures, the camera's
// reference pictures, detections, and locks made from a capture or a
// detection, with the live picture and the detector replaced by the
// configuration's hooks.
#include <gtest/gtest.h>

#include "actions/executor.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "live/state_hub.h"
#include "rules/secrets.h"
#include "store/locks.h"
#include "testkit/log_capture.h"
#include "testkit/scoped_env.h"
#include "vision/img/jpeg_encode.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/routes.h"
#include "worker/hub/service_testing.h"
#include "worker/locks/lock_service.h"

namespace tavrel::worker {
namespace {

using Strings = std::vector<std::string>;

// 10:00 in Berlin: a day picture is stored as day.jpg.
constexpr int64_t kNow = 1'780'041'600'000;

// A coloured picture (not grey: a day picture) of that size as a JPEG.
base::Bytes Jpeg(int64_t w, int64_t h) {
  base::Bytes pix(size_t(3 * w * h));
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = uint8_t(i % 3 == 0 ? 200 : 40 + i % 7);
  return *img::EncodeJpeg(*img::RGB::FromPixels(w, h, std::move(pix)), 90);
}

analysis::RefDetection Det(const std::string& id, const std::string& cls,
                           analysis::NormBox box = {0.1f, 0.2f, 0.3f, 0.4f}) {
  return {id, cls, "object", 0.75f, box};
}

// The analysis as the lock setup sees it: reference detections per lighting.
class FakeDetector : public LockAnalysis {
 public:
  void SetLocks(const std::string&, std::vector<lock::Lock>, lock::References) override {}
  void Rereference(const std::string&, const std::string&) override {}
  std::vector<lock::Status> LockStatuses(const std::string&) override { return {}; }
  analysis::RefDetections ReferenceDetections(std::stop_token, const std::string&,
                                              const std::string& lighting) override {
    if (fail) throw Error("detector: broken");
    asked.push_back(lighting);
    auto it = by_lighting.find(lighting);
    return it == by_lighting.end() ? analysis::RefDetections{} : it->second;
  }
  bool fail = false;
  std::map<std::string, analysis::RefDetections> by_lighting;
  Strings asked;
};

class LockSetupTest : public ServiceKit {
 protected:
  LockSetupTest() {
    clock_.Set(kNow);
    PutMiCamera("101", "10.0.0.1", true);
    PutMiCamera("102", "10.0.0.2", true);
    secrets_ = std::make_unique<rules::Secrets>(Store().ProvidersKey());
    actions::Hooks h;
    h.clock = &clock_;
    executor_ = std::make_unique<actions::Executor>(std::move(h));
    Build(true);
  }

  // The service with the hooks, or with neither (the live picture then
  // has no cameras to come from).
  void Build(bool hooks) {
    mux_.reset();
    svc_.reset();
    LockServiceOptions o;
    o.store = &Store();
    o.clock = &clock_;
    o.data_dir = dir_ / "data";
    o.time_zone = "Europe/Berlin";
    o.analysis = [this]() -> std::shared_ptr<LockAnalysis> { return analysis_on_ ? analysis_ : nullptr; };
    o.hub = [this] { return &hub_; };
    o.executor = [this]() -> actions::Executor& { return *executor_; };
    o.secrets = [this]() -> const rules::Secrets& { return *secrets_; };
    if (hooks) {
      o.capture_frame = [this](std::stop_token, const std::string& did) {
        frames_asked_.push_back(did);
        if (!frame_) throw Error("no frame");
        return std::make_pair(frame_->first, frame_->second);
      };
      o.capture_detections = [this](std::stop_token, const std::string&, const img::RGB& pic, int64_t) {
        detected_width_ = pic.w();
        if (detector_fails_) throw Error("detector: broken");
        return detections_;
      };
    }
    svc_ = std::make_unique<LockService>(std::move(o));
    RouteBindings b;
    svc_->BindRoutes(b);
    mux_ = GatedMux(b);
  }

  // The hook's next picture: a w x h JPEG taken `age_ms` ago.
  void Picture(int64_t w = 64, int64_t h = 36, int64_t age_ms = 0) { frame_ = {Jpeg(w, h), clock_.NowMs() - age_ms}; }

  json::Json Capture(const std::string& did = "101") {
    ApiReply r = Call("POST", "/v1/cameras/" + did + "/capture");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }
  json::Json Definition(const std::string& lock_id) { return json::Parse(store::GetLock(Store(), lock_id).definition); }

  std::unique_ptr<rules::Secrets> secrets_;
  std::unique_ptr<actions::Executor> executor_;
  live::Hub hub_{[this] { return clock_.NowMs(); }};
  std::shared_ptr<FakeDetector> analysis_ = std::make_shared<FakeDetector>();
  bool analysis_on_ = false;
  std::optional<std::pair<base::Bytes, int64_t>> frame_;
  Strings frames_asked_;
  analysis::RefDetections detections_{};
  bool detector_fails_ = false;
  int64_t detected_width_ = 0;
  std::unique_ptr<LockService> svc_;
};

TEST_F(LockSetupTest, ACaptureIsKeptTenMinutesOnItsOwnCamera) {
  Picture(1280, 720, 500);
  detections_.available = true;
  detections_.items = {Det("det_00000000000a", "car")};
  json::Json c = Capture();
  const std::string id = c["capture_id"];
  EXPECT_TRUE(base::IsId(id, "cap_"));
  EXPECT_EQ(c["did"], "101");
  EXPECT_EQ(c["taken_ms"], kNow - 500);
  EXPECT_EQ(c["width"], 1280);
  EXPECT_EQ(c["height"], 720);
  EXPECT_EQ(detected_width_, 640);  // the detector sees the analysis width
  EXPECT_EQ(c["lighting"], "day");
  EXPECT_EQ(c["picture_url"], "/v1/cameras/101/capture/" + id);
  EXPECT_EQ(c["expires_ms"], kNow + 600'000);
  EXPECT_EQ(c["detections"]["available"], true);
  EXPECT_EQ(c["detections"]["items"][0]["id"], "det_00000000000a");

  auto w = Record(*mux_, "GET", "/v1/cameras/101/capture/" + id);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Value("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.headers().Value("X-Captured-At"), std::to_string(kNow - 500));
  EXPECT_EQ(w.headers().Value("Content-Length"), std::to_string(frame_->first.size()));
  EXPECT_EQ(w.body(), std::string(frame_->first.begin(), frame_->first.end()));

  for (const std::string& path : Strings{"/v1/cameras/102/capture/" + id, "/v1/cameras/101/capture/cap_1",
                                         "/v1/cameras/101/capture/" + id + "0"}) {
    ApiReply r = Call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body["error"]["message"], "no such capture") << path;
  }
  clock_.Advance(std::chrono::milliseconds(600'001));
  EXPECT_EQ(Call("GET", "/v1/cameras/101/capture/" + id).status, 404);
}

TEST_F(LockSetupTest, CaptureFailuresAnswerThePartsErrors) {
  struct Case {
    const char* what;
    std::function<void()> set;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {"no picture", [&] { frame_.reset(); }, 503, "camera_offline", "the camera sent no picture now"},
      {"3.5 s old", [&] { Picture(64, 36, 3'500); }, 503, "camera_offline", "the camera sent no picture now"},
      {"3.001 s old", [&] { Picture(64, 36, 3'001); }, 503, "camera_offline", "the camera sent no picture now"},
      {"not a JPEG",
       [&] {
         frame_ = {base::Bytes{'G', 'I', 'F', '8'}, kNow};
       },
       500, "internal", "the camera sent no picture now"},
      {"2.9 s old", [&] { Picture(64, 36, 2'900); }, 200, "", ""},
      {"3 s old", [&] { Picture(64, 36, 3'000); }, 200, "", ""},
  };
  testkit::LogCapture logs;
  for (const auto& c : cases) {
    c.set();
    ApiReply r = Call("POST", "/v1/cameras/101/capture");
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.text;
    if (c.status != 200) {
      EXPECT_EQ(r.body["error"]["code"], c.code) << c.what;
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.what;
    }
  }
  EXPECT_FALSE(logs.With({"live picture too old"}).empty());
  EXPECT_FALSE(logs.With({"live picture not readable"}).empty());

  Picture();
  EXPECT_EQ(Call("POST", "/v1/cameras/101/capture", R"({"x":1})").status, 422);
  EXPECT_EQ(Call("POST", "/v1/cameras/101/capture", "{}").status, 200);
  ApiReply r = Call("POST", "/v1/cameras/999/capture");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"]["message"], "no such camera");

  // A failing detector still gives a capture, with nothing detected.
  detector_fails_ = true;
  json::Json c = Capture();
  EXPECT_EQ(c["detections"].dump(), R"({"available":false,"items":[]})");
  EXPECT_FALSE(logs.With({"detector failed on the live picture"}).empty());
}

TEST_F(LockSetupTest, WithoutACameraOrFFmpegTheLivePictureIsRefused) {
  Build(false);  // no hooks and no cameras: nothing to take a picture from
  ApiReply r = Call("POST", "/v1/cameras/101/capture");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["error"]["code"], "camera_offline");
  r = Call("POST", "/v1/cameras/101/reference");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["error"]["message"], "no picture from the camera");
}

TEST_F(LockSetupTest, TheSeventeenthCapturePushesOutTheFirst) {
  Strings ids;
  for (int i = 0; i < 17; ++i) {
    Picture();
    ids.push_back(Capture()["capture_id"]);
    clock_.Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Call("GET", "/v1/cameras/101/capture/" + ids[0]).status, 404);
  for (int i = 1; i < 17; ++i) EXPECT_EQ(Call("GET", "/v1/cameras/101/capture/" + ids[i]).status, 200) << i;
}

TEST_F(LockSetupTest, ALockTakesItsCaptureAsItsOwnReference) {
  Picture(64, 36, 200);
  const std::string cap = Capture()["capture_id"];
  const std::string box = R"({"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}})";
  ApiReply r = Call("POST", "/v1/cameras/101/locks",
                    R"({"name":"bike","kind":"object","shape":)" + box + R"(,"capture_id":")" + cap + R"("})");
  ASSERT_EQ(r.status, 201) << r.text;
  const std::string id = r.body["id"];
  EXPECT_EQ(r.body["reference"]["taken_ms"], kNow - 200);
  EXPECT_EQ(Definition(id)["own_reference"], true);
  auto w = Record(*mux_, "GET", "/v1/cameras/101/locks/" + id + "/reference");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Value("X-Captured-At"), std::to_string(kNow - 200));
  // The camera had no reference: the first capture became its day picture.
  ApiReply view = Call("GET", "/v1/cameras/101/locks");
  EXPECT_EQ(view.body["reference"]["lighting"], "day");
  EXPECT_EQ(view.body["reference"]["taken_at"], (kNow - 200) / 1000);

  // Another camera's capture, and one no longer kept, are refused.
  ApiReply other = Call("POST", "/v1/cameras/102/locks",
                        R"({"name":"b","kind":"object","shape":)" + box + R"(,"capture_id":")" + cap + R"("})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["error"]["message"], "that picture is no longer kept: take another");

  // A change and a re-reference with a new capture renew the picture.
  clock_.Advance(std::chrono::seconds(10));
  Picture(64, 36, 100);
  const std::string cap2 = Capture()["capture_id"];
  r = Call("PATCH", "/v1/cameras/101/locks/" + id, R"({"capture_id":")" + cap2 + R"("})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["reference"]["taken_ms"], kNow + 10'000 - 100);
  EXPECT_EQ(store::GetLock(Store(), id).state, "unknown");
  clock_.Advance(std::chrono::seconds(10));
  Picture(64, 36, 0);
  const std::string cap3 = Capture()["capture_id"];
  r = Call("POST", "/v1/cameras/101/locks/" + id + "/rereference", R"({"capture_id":")" + cap3 + R"("})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["reference"]["taken_ms"], kNow + 20'000);

  clock_.Advance(std::chrono::milliseconds(600'001));
  r = Call("POST", "/v1/cameras/101/locks/" + id + "/rereference", R"({"capture_id":")" + cap3 + R"("})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "unknown_capture");
  EXPECT_EQ(Call("PATCH", "/v1/cameras/101/locks/" + id, R"({"capture_id":")" + cap3 + R"("})").status, 409);
}

TEST_F(LockSetupTest, ALockFromADetectionKeepsItsNameAndTakesTheClass) {
  Picture();
  detections_.available = true;
  detections_.items = {Det("det_0000000000c1", "car", {0.25f, 0.5f, 0.125f, 0.25f})};
  const std::string cap = Capture()["capture_id"];
  analysis_on_ = true;
  analysis_->by_lighting["day"].items = {Det("det_0000000000d1", "dog")};
  analysis_->by_lighting["night"].items = {Det("det_0000000000d1", "cat"), Det("det_0000000000n1", "bicycle")};

  struct Case {
    std::string body;
    std::string name, cls;
  } cases[] = {
      // From the capture's own detections; the given class is overruled.
      {R"({"name":"my car","class":"truck","capture_id":")" + cap + R"(","from_detection":"det_0000000000c1"})",
       "my car", "car"},
      // The day picture's detection comes before the night picture's.
      {R"({"from_detection":"det_0000000000d1"})", "dog", "dog"},
      // Found only among the night detections.
      {R"({"name":"bike","from_detection":"det_0000000000n1"})", "bike", "bicycle"},
  };
  for (const auto& c : cases) {
    ApiReply r = Call("POST", "/v1/cameras/101/locks", c.body);
    ASSERT_EQ(r.status, 201) << c.body << " " << r.text;
    const json::Json def = Definition(r.body["id"]);
    EXPECT_EQ(def["name"], c.name) << c.body;
    EXPECT_EQ(def["class"], c.cls) << c.body;
    EXPECT_EQ(def["kind"], "object") << c.body;
    EXPECT_EQ(def["created_from"], "detection") << c.body;
  }
  Strings shapes;
  for (const auto& row : store::Locks(Store(), "101")) {
    const json::Json def = Definition(row.id);
    if (def["name"] == "my car") shapes.push_back(def["shape"].dump());
  }
  EXPECT_EQ(shapes, Strings{R"({"box":{"h":0.25,"w":0.125,"x":0.25,"y":0.5}})"});

  ApiReply r = Call("POST", "/v1/cameras/101/locks", R"({"from_detection":"det_00000000ffff"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["message"], "no detection of that id on the current reference pictures");
  // A detection box under 1 % of the picture is refused as a drawn one.
  analysis_->by_lighting["day"].items.push_back(Det("det_0000000000e1", "cup", {0.5f, 0.5f, 0.05f, 0.05f}));
  r = Call("POST", "/v1/cameras/101/locks", R"({"from_detection":"det_0000000000e1"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"]["code"], "invalid_shape");
  analysis_->fail = true;
  r = Call("POST", "/v1/cameras/101/locks", R"({"from_detection":"det_0000000000d1"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["error"]["code"], "analysis_failed");
  EXPECT_EQ(r.body["error"]["message"], "the detector could not look at the reference picture");
  EXPECT_EQ(store::CountLocks(Store(), "101"), 3);
}

TEST_F(LockSetupTest, TheCameraReferenceIsTakenAndShownByLighting) {
  ApiReply r = Call("GET", "/v1/cameras/101/reference");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"]["message"], "no such reference");
  frame_.reset();
  r = Call("POST", "/v1/cameras/101/reference");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["error"]["code"], "camera_offline");
  EXPECT_EQ(r.body["error"]["message"], "no picture from the camera");

  Picture(64, 36, 1'000);
  r = Call("POST", "/v1/cameras/101/reference", "{}");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body.dump(), json::Json({{"url", "/v1/cameras/101/reference?lighting=day"},
                                       {"taken_at", (kNow - 1'000) / 1000},
                                       {"lighting", "day"}})
                               .dump());
  auto w = Record(*mux_, "GET", "/v1/cameras/101/reference");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Value("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.body(), std::string(frame_->first.begin(), frame_->first.end()));
  EXPECT_EQ(Call("GET", "/v1/cameras/101/reference?lighting=night").status, 404);

  // Only a night picture: it is the newest; day has none.
  const auto night = svc_->Pictures().ReferencePath("102", "night");
  svc_->Pictures().WriteCameraReference("102", Jpeg(8, 8), kNow);  // day at 10:00
  std::filesystem::create_directories(night.parent_path());
  std::filesystem::rename(svc_->Pictures().ReferencePath("102", "day"), night);
  EXPECT_EQ(Record(*mux_, "GET", "/v1/cameras/102/reference").status(), 200);
  EXPECT_EQ(Call("GET", "/v1/cameras/102/reference?lighting=day").status, 404);

  struct Case {
    std::string target;
    int status;
    std::string message;
  } cases[] = {
      {"/v1/cameras/101/reference?lighting=dusk", 422, "lighting is day or night"},
      {"/v1/cameras/101/reference?size=1", 422, "only lighting"},
      {"/v1/cameras/999/reference?lighting=dusk", 404, "no such camera"},  // the camera comes first
      {"/v1/cameras/101/detections?lighting=day&lighting=night", 422, "only lighting"},
      {"/v1/cameras/999/detections?lighting=dusk", 422, "lighting is day or night"},  // the lighting first
      {"/v1/cameras/999/detections", 404, "no such camera"},
      {"/v1/cameras/101/locks/detections?x=1", 422, "only lighting"},
  };
  for (const auto& c : cases) {
    r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.target;
  }
}

TEST_F(LockSetupTest, DetectionsComeFromTheAnalysisWhenItRuns) {
  for (const std::string path : {"/v1/cameras/101/detections", "/v1/cameras/101/locks/detections"}) {
    ApiReply r = Call("GET", path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body.dump(), R"({"available":false,"items":[]})") << path;
  }
  analysis_on_ = true;
  analysis_->by_lighting["night"] = {true, "night", kNow, {Det("det_0000000000n1", "bicycle")}};
  ApiReply r = Call("GET", "/v1/cameras/101/detections?lighting=night");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["lighting"], "night");
  EXPECT_EQ(r.body["items"][0]["class"], "bicycle");
  Call("GET", "/v1/cameras/101/locks/detections?lighting=");
  EXPECT_EQ(analysis_->asked, (Strings{"night", ""}));
  analysis_->fail = true;
  r = Call("GET", "/v1/cameras/101/detections");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["error"]["code"], "analysis_failed");
}

TEST_F(LockSetupTest, OnlyTheOwnerReachesTheSetupRoutes) {
  Picture();
  const std::string cap = Capture()["capture_id"];
  const Strings routes = {"POST /v1/cameras/101/capture",   "GET /v1/cameras/101/capture/" + cap,
                          "GET /v1/cameras/101/reference",  "POST /v1/cameras/101/reference",
                          "GET /v1/cameras/101/detections", "GET /v1/cameras/101/locks/detections"};
  struct Who {
    Role role;
    Strings perms;
  } callers[] = {
      // Share viewers with every word and with none; the kit stores no row
      // for their grants, so each is also a grant no longer active, as a
      // revoked one is.
      {Role::kViewer, {"live", "settings", "alerts", "notify", "people", "rules", "ptz", "talk", "playback", "names"}},
      {Role::kViewer, {}},
      {Role::kGuest, {}},  // a stranger
  };
  viewer_cameras_ = {"101"};
  viewer_account_ = "acc_viewer";
  const size_t asked = frames_asked_.size();
  for (const auto& who : callers) {
    role_ = who.role;
    viewer_perms_ = who.perms;
    for (const auto& route : routes) {
      const size_t sp = route.find(' ');
      ApiReply r = Call(route.substr(0, sp), route.substr(sp + 1));
      EXPECT_EQ(r.status, 403) << route;
    }
  }
  EXPECT_EQ(frames_asked_.size(), asked);  // no picture was taken for them
}

// The whole hub takes its configuration's hooks for the live picture and
// the detector.
class HubCaptureTest : public CameraApiTest {
 protected:
  void Configure(Config& c) override {
    clock_.Set(kNow);
    c.capture_frame = [this](std::stop_token, const std::string&) { return std::make_pair(Jpeg(64, 36), kNow); };
    c.capture_detections = [](std::stop_token, const std::string&, const img::RGB&, int64_t) {
      return analysis::RefDetections{true, "", kNow, {Det("det_0000000000c1", "car")}};
    };
  }
};

TEST_F(HubCaptureTest, TheHooksGiveThePictureAndItsDetections) {
  const std::string did = AddRtspCamera();
  ApiReply cap = Call("POST", "/v1/cameras/" + did + "/capture");
  ASSERT_EQ(cap.status, 200) << cap.text;
  EXPECT_EQ(cap.body["taken_ms"], kNow);
  EXPECT_EQ(cap.body["width"], 64);
  ASSERT_EQ(cap.body["detections"]["items"].size(), 1u);
  ApiReply lock = Call("POST", "/v1/cameras/" + did + "/locks",
                       R"({"name":"my car","from_detection":"det_0000000000c1","capture_id":")" +
                           cap.body["capture_id"].get<std::string>() + R"("})");
  ASSERT_EQ(lock.status, 201) << lock.text;
  EXPECT_EQ(lock.body["name"], "my car");
  EXPECT_EQ(lock.body["class"], "car");
  EXPECT_EQ(lock.body["created_from"], "detection");
  EXPECT_FALSE(lock.body["reference"].is_null());
  // No analysis runs in this hub: the reference detections are not available.
  EXPECT_EQ(Call("GET", "/v1/cameras/" + did + "/detections").body["available"], false);
}

}  // namespace
}  // namespace tavrel::worker
