// The capture of a face sample from a camera's picture, on the whole hub's
// gallery with a keyframe source the test scripts.
#include "worker/people/sample_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "store/cameras.h"
#include "testkit/log_capture.h"
#include "vision/gallery/store.h"
#include "worker/hub/api_testing.h"
#include "worker/people/sample_testing.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker {
namespace {

using namespace worker::testing;

class SampleCaptureTest : public CameraApiTest {
 protected:
  void Configure(Config& c) override { c.gallery_extractor = &extractor_; }
  void SetUp() override {
    CameraApiTest::SetUp();
    capture_ = std::make_unique<SampleCapture>(
        SampleCaptureOptions{.store = &worker_->store(),
                             .gallery = [this] { return worker_->recognition().Gallery(); },
                             .vision_why = {},
                             .keyframe =
                                 [this](std::stop_token, const std::string& did) {
                                   asked_.push_back(did);
                                   return picture_;
                                 }});
    RouteBindings b;
    capture_->BindRoutes(b);
    mux_ = GatedMux(b);
    PutMiCamera("101", "192.168.1.11", true);
    PutMiCamera("102", "192.168.1.12", true);
    PutMiCamera("103", "192.168.1.13", false);
    pid_ = G().CreatePerson("Zelda Quux", true).id;
  }
  void TearDown() override {
    extractor_.Open();
    worker_.reset();
  }
  gallery::Store& G() { return *worker_->recognition().Gallery(); }
  ApiReply Capture(const std::string& body, const std::string& pid = "") {
    return Call("POST", "/v1/people/" + (pid.empty() ? pid_ : pid) + "/samples/capture", body);
  }

  CommentExtractor extractor_;
  std::unique_ptr<SampleCapture> capture_;
  KeyframePicture picture_{ScriptedJpeg("vec=p1-1;SECRETPIXELS", 640, 480), 1'700'000'000'000, 0, ""};
  std::vector<std::string> asked_;
  std::string pid_;
};

TEST_F(SampleCaptureTest, AFaceFromTheCamerasPictureIsAPendingCameraSample) {
  testkit::LogCapture logs;
  const ApiReply r = Capture(R"({"did":"mihome:101","type":"face"})");
  ASSERT_EQ(r.status, 201) << r.text;
  EXPECT_EQ(r.body["type"], "face");
  EXPECT_EQ(r.body["source"], "camera");
  EXPECT_EQ(r.body["origin"], "user");
  EXPECT_EQ(r.body["status"], "pending");
  EXPECT_EQ(asked_, std::vector<std::string>{"101"}) << "the normal form of the id";
  const auto samples = G().ListSamples(pid_);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(G().Original(samples[0].id), picture_.jpeg);
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find("Zelda"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRETPIXELS"), std::string::npos) << line;
  }
}

TEST_F(SampleCaptureTest, RefusalsInTheirOrder) {
  const base::Bytes heic = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0};
  const struct {
    std::string what, body, pid;
    KeyframePicture picture;
    int status;
    std::string code, message;
  } cases[] = {
      {"unknown field",
       R"({"did":"101","type":"face","source":"phone"})",
       "",
       {},
       422,
       "invalid_request",
       "unknown field or wrong type in the request"},
      {"malformed person", R"({"did":"101","type":"face"})", "per_x", {}, 404, "not_found", "no such person"},
      {"no type", R"({"did":"101"})", "", {}, 422, "invalid_request", "type must be face, body, skeleton or gait"},
      {"another type",
       R"({"did":"101","type":"hand"})",
       "",
       {},
       422,
       "invalid_request",
       "type must be face, body, skeleton or gait"},
      {"body",
       R"({"did":"101","type":"body"})",
       "",
       {},
       422,
       "unsupported_type",
       "only face samples from a single frame can be taken so far"},
      {"seconds",
       R"({"did":"101","type":"face","seconds":0})",
       "",
       {},
       422,
       "unsupported_type",
       "only face samples from a single frame can be taken so far"},
      {"unknown person",
       R"({"did":"101","type":"face"})",
       "per_00000000000000ff",
       {},
       404,
       "not_found",
       "no such person"},
      {"malformed camera", R"({"did":"Mihome:101","type":"face"})", "", {}, 422, "invalid_request", "did is malformed"},
      {"no camera", R"({"type":"face"})", "", {}, 422, "invalid_request", "did is malformed"},
      {"disabled camera",
       R"({"did":"103","type":"face"})",
       "",
       {},
       422,
       "invalid_request",
       "did is not an enabled camera of this mini PC"},
      {"unknown camera",
       R"({"did":"104","type":"face"})",
       "",
       {},
       422,
       "invalid_request",
       "did is not an enabled camera of this mini PC"},
      {"offline",
       R"({"did":"101","type":"face"})",
       "",
       {{}, 0, 503, "camera_offline"},
       503,
       "camera_offline",
       "no picture from the camera"},
      {"no ffmpeg",
       R"({"did":"101","type":"face"})",
       "",
       {{}, 0, 501, "ffmpeg_missing"},
       501,
       "ffmpeg_missing",
       "no picture from the camera"},
      {"not a picture",
       R"({"did":"101","type":"face"})",
       "",
       {{'G', 'I', 'F', '8'}, 0, 0, ""},
       415,
       "unsupported_media_type",
       "the file is not a JPEG or PNG image"},
      {"HEIC",
       R"({"did":"101","type":"face"})",
       "",
       {heic, 0, 0, ""},
       415,
       "unsupported_media_type",
       "HEIC is not supported yet; send JPEG or PNG"},
      {"absurd header",
       R"({"did":"101","type":"face"})",
       "",
       {PngHeaderOf(20'000, 20'000), 0, 0, ""},
       422,
       "image_too_large",
       "the image has too many pixels"},
  };
  for (const auto& c : cases) {
    picture_ = c.picture;
    const ApiReply r = Capture(c.body, c.pid);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.what;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.what;
  }
  EXPECT_TRUE(G().ListSamples(pid_).empty());
}

TEST_F(SampleCaptureTest, WhoMayCapture) {
  const struct {
    std::string what;
    Role role;
    std::vector<std::string> perms, cameras;
    int status;
  } callers[] = {
      {"owner", Role::kOwner, {}, {}, 201},
      {"viewer with people and the camera", Role::kViewer, {"live", "people"}, {"101"}, 201},
      {"viewer with people, another camera", Role::kViewer, {"live", "people"}, {"102"}, 404},
      {"viewer without people", Role::kViewer, {"live", "settings", "playback", "names"}, {"101"}, 403},
      {"stranger", Role::kGuest, {}, {}, 403},
  };
  viewer_account_ = "acc_viewer";
  size_t made = 0;
  for (const auto& c : callers) {
    role_ = c.role;
    viewer_perms_ = c.perms;
    viewer_cameras_ = c.cameras;
    const ApiReply r = Capture(R"({"did":"101","type":"face"})");
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.text;
    made += r.status == 201;
  }
  EXPECT_EQ(G().ListSamples(pid_).size(), made);
}

}  // namespace
}  // namespace tavrel::worker
