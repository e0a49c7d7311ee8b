// Looks in the built tavrel's serve, as a household meets them: two scene
// cameras (gst-rtsp-server) show the same walking figure, analysis runs on
// the python3-onnx stand-ins (the scene's detector, pose, and re-id, whose
// embedding is the crop itself, so the same figure gives the same embedding
// on both cameras) with "learn the family's look" on, and the look store
// holds a ready day model from an earlier training. The owner tags the
// figure on the first camera; when it walks on the second, the owner's
// "state" channel (python3-aiortc) hears the event named by its look, the
// look store counts both live tracks, and a training run learns from them.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "analysis/vision_testing.h"
#include "base/json.h"
#include "store/store.h"
#include "vision/xcam/look_store.h"
#include "vision/xcam/model.h"
#include "worker/owner/owner_testing.h"
#include "worker/recognition/served_recognition_testing.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kNet = 75;
const std::vector<std::string> kScene = {"--main",    "/stream1", "--sub",   "/stream2", "--scene",
                                         "--no-coat", "--width",  "1280",    "--height", "720"};

bool IsPersonEvent(const json::Json& m, const std::string& did) {
  if (m["type"] != "event" || m["event"]["did"] != did) return false;
  const json::Json& kind = m["event"]["kind"];
  return kind == "person_any" || kind == "person_known" || kind == "person_unknown";
}

class LookServePeer : public testing::ServedRecognitionTest {
 protected:
  // The owner, and the look store as an earlier training left it: the raw
  // day model, ready to name by appearance at a score of 0.8 or more.
  void Pair(const fs::path& data_dir) override {
    PairOwner(data_dir, owner_);
    auto s = store::Store::Open(data_dir);
    const base::Bytes key = s->GalleryKey();
    auto look = xcam::TrackStore::Open(data_dir / "gallery" / "look", key);
    auto day = std::make_shared<xcam::Model>(xcam::RawModel());
    day->op.ready = true;
    day->op.appearance = 0.8;
    day->op.app_margin = 0.5;
    look->SaveModels(key, {.day = day, .body = nullptr, .graph = nullptr, .stats = nullptr});
    look->Close();
  }

  json::Json LookStatus() {
    auto r = Curl("GET", "/v1/people/look");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }
  int64_t Kept(const char* key) { return LookStatus().value(key, int64_t(0)); }
};

TEST_F(LookServePeer, ThePersonTaggedOnOneCameraIsNamedByTheirLookOnTheOther) {
  const fs::path models = analysis::testing::WriteSceneVisionModels(dir_ / "models");
  StartServing(kNet, kScene, {"-models", models.string()});
  if (IsSkipped() || HasFatalFailure()) return;
  const json::Json at_start = LookStatus();
  EXPECT_EQ(at_start["enabled"], true) << at_start;
  EXPECT_EQ(at_start["state"], "ready") << "the stored day model: " << at_start;
  EXPECT_EQ(at_start["appearance_model"], true) << at_start;

  OpenState("owner", owner_);
  auto hello = [](const json::Json& m) { return m["type"] == "result" && m["id"] == "h1" && m["ok"] == true; };
  ASSERT_FALSE(Await("owner", "the hello result", hello, seconds(45)).is_null());
  AddCamera([](const std::string& url) { return Camera("Hall", url + "/stream1", url + "/stream2"); });
  const std::string hall = did_;

  // The figure walks on the hall camera from 5 s to 15 s of its loop; its
  // track is stored once it ends.
  const json::Json on_hall = Await(
      "owner", "the figure's end on the hall camera",
      [&](const json::Json& m) { return IsPersonEvent(m, hall) && m["op"] == "end"; }, seconds(120));
  ASSERT_FALSE(on_hall.is_null());
  const std::string first = on_hall["event"]["id"];
  ASSERT_TRUE(testkit::WaitUntil([&] { return Kept("tracks_kept") >= 1; }, seconds(30))) << LookStatus();

  // The owner names the figure.
  const auto tagged =
      Curl("POST", "/v1/events/" + first + "/people/tags",
           json::Json({{"tags", {{{"track_id", first}, {"new_person", {{"name", "Wanda Walker"}, {"consent", true}}}}}}})
               .dump());
  ASSERT_EQ(tagged.status, 200) << tagged.text << hub_->Log();
  ASSERT_EQ(tagged.body["created_people"].size(), 1u) << tagged.text;
  const std::string wanda = tagged.body["created_people"][0]["id"];
  ASSERT_TRUE(testkit::WaitUntil([&] { return Kept("labelled_kept") >= 1; }, seconds(60)))
      << "the tag reaches the look store: " << LookStatus() << hub_->Log();

  // The same figure on the porch camera, whose loop starts now.
  auto porch_camera = provider::rtsp::testing::StartRtspServer(
      [] {
        std::vector<std::string> args = kScene;
        args.insert(args.end(), {"--address", "0.0.0.0", "--port", "8554"});
        return args;
      }(),
      net_->InCam());
  AddCamera([](const std::string& url) {
    const std::string porch = url.substr(0, url.rfind(':')) + ":8554";
    return Camera("Porch", porch + "/stream1", porch + "/stream2");
  });
  const std::string porch = did_;
  ASSERT_NE(porch, hall);
  const json::Json named = Await(
      "owner", "the figure named by its look on the porch camera",
      [&](const json::Json& m) { return IsPersonEvent(m, porch) && m["event"]["kind"] == "person_known"; },
      seconds(120));
  ASSERT_FALSE(named.is_null());
  const json::Json& ev = named["event"];
  EXPECT_EQ(ev["person"]["id"], wanda) << ev;
  EXPECT_EQ(ev["person"]["name"], "Wanda Walker") << ev;
  const json::Json& identity = ev["identity"];
  ASSERT_TRUE(identity.is_object()) << ev;
  EXPECT_EQ(identity["by"], "appearance") << identity;
  EXPECT_GE(identity["look_score"].get<double>(), 0.8) << identity;
  EXPECT_LE(identity["look_score"].get<double>(), 1.0) << identity;
  EXPECT_GE(identity["confidence"].get<double>(), 0.2) << identity;
  EXPECT_LE(identity["confidence"].get<double>(), 0.45) << identity;
  EXPECT_EQ(identity["face"], 0) << identity;
  const std::string second = ev["id"];
  EXPECT_NE(
      Query("SELECT kind || ' ' || person_id FROM events WHERE id = '" + second + "'").find("person_known " + wanda),
      std::string::npos);

  // Both live tracks are kept, the named one of the hall labelled; a
  // training run learns from them and names both cameras.
  ASSERT_TRUE(testkit::WaitUntil([&] { return Kept("tracks_kept") >= 2; }, seconds(60))) << LookStatus();
  const auto asked = Curl("POST", "/v1/people/look/train", "{}");
  ASSERT_EQ(asked.status, 202) << asked.text;
  json::Json trained;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        trained = LookStatus();
        return trained.contains("training");
      },
      seconds(60)))
      << trained << hub_->Log();
  const json::Json& training = trained["training"];
  EXPECT_GE(training["tracks"].get<int64_t>(), 2) << training;
  EXPECT_GE(training["labelled"].get<int64_t>(), 1) << training;
  EXPECT_EQ(training["people"], 1) << training;
  EXPECT_EQ(trained["camera_names"], json::Json({{hall, "Hall"}, {porch, "Porch"}})) << trained;
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(20)), 0) << hub_->Log();
}

}  // namespace
}  // namespace tavrel::worker
