// Test helper: the recording routes over a real recording manager (its
// store in a temporary data directory, its clock fake), behind the API
// table with the principal a test chooses, and a few recordings: camera
// "cam1" with a ring segment and events with clips in every state.
#pragma once

#include <gtest/gtest.h>

#include "base/json.h"
#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "recording/manager.h"
#include "recording/manager_testing.h"
#include "recording/segment_testing.h"
#include "store/cameras.h"
#include "store/events.h"
#include "store/recording.h"
#include "worker/hub/localviewer.h"
#include "worker/hub/service_testing.h"
#include "worker/recorder/recording_api.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker::testing {

// Events: a ready clip, a ready row whose file is gone, one with no clip,
// one whose first part expired.
inline constexpr const char* kClipEvent = "evt_00000000000000a1";
inline constexpr const char* kGoneEvent = "evt_00000000000000a2";
inline constexpr const char* kNoClipEvent = "evt_00000000000000a3";
inline constexpr const char* kExpiredEvent = "evt_00000000000000a4";

class RecordingApiFixture : public recording::testing::ManagerFixture {
 protected:
  void SetUp() override {
    t0_ = clock_.NowMs() - 600'000;
    store::Camera cam;
    cam.did = "cam1";
    cam.name = "Hall";
    store::SyncCameras(*store_, {cam}, 1);
    Segment("cam1", t0_, 3);
    Segment("removed1", t0_, 2);  // a camera that is gone but recorded
    Event(kClipEvent, "Events/a1 \"quoted\" clip", true);
    Event(kGoneEvent, "Events/a2", false);
    Event(kNoClipEvent, "", false);
    Event(kExpiredEvent, "Events/a4", true);
    store::ExpireClip(*store_, kExpiredEvent, 1);
    manager_ = std::make_shared<recording::Manager>(MakeConfig());
    RecordingApiDeps d;
    d.store = store_.get();
    d.clock = &clock_;
    d.data_dir = data();
    d.recorder = [this] { return on_ ? manager_ : nullptr; };
    d.zone_name = "UTC";
    d.settings_changed = [this](const std::string& did) { changed_.push_back(did); };
    d.journal = [this](std::string_view action, std::vector<std::string> detail) {
      journal_.push_back(std::string(action) + " " + json::Dump(json::Json(detail)));
    };
    d.worker = [] { return json::OrderedJson{{"worker_id", "w1"}}; };
    d.runner = &runner_;
    d.encoders = &encoders_;
    Configure(d);
    api_ = std::make_shared<RecordingApi>(std::move(d));
    RouteBindings b;
    RecordingApi::BindRoutes(b, api_);
    mux_ = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api",
                               .viewer_check =
                                   [this](httpserver::ResponseWriter&, httpserver::Request& r) {
                                     StampCaller(r, role_, viewer_cameras_, "viewer", perms_, *store_, clock_);
                                     return true;
                                   }},
        ApiRoutes(b));
  }
  void TearDown() override { manager_->Close(); }
  // Last changes to the routes' surroundings.
  virtual void Configure(RecordingApiDeps&) {}

  // A ring segment of fragments seconds from start_ms, with its row.
  std::string Segment(const std::string& did, int64_t start_ms, int fragments) {
    const std::string rel = "Recordings/" + did + "/" + std::to_string(start_ms) + ".mp4";
    const auto b = recording::testing::BuildSegment(fragments, start_ms);
    recording::testing::WriteFile(data() / rel, b.bytes);
    store::AddSegment(*store_, {0, did, "hd", start_ms, start_ms + fragments * 1000,
                                static_cast<int64_t>(b.bytes.size()), rel, "H264", 320, 240, fragments * 10});
    return rel;
  }

  // An event of cam1 from t0_ + 1 s; with a path, clip part 1 there (its
  // file written when `file`).
  void Event(const std::string& id, const std::string& path, bool file) {
    store::Event e;
    e.id = id;
    e.kind = "person_unknown";
    e.did = "cam1";
    e.start_ms = t0_ + 1000;
    e.end_ms = t0_ + 2000;
    store::PutEvent(*store_, e);
    if (path.empty()) return;
    const auto b = recording::testing::BuildSegment(2, t0_);
    if (file) files_[id] = recording::testing::WriteFile(data() / (path + ".mp4"), b.bytes);
    store::PutEventClip(*store_, {id, 1, "cam1", "hd", t0_, t0_ + 2000, static_cast<int64_t>(b.bytes.size()), path,
                                  "H264", 320, 240, 10});
  }

  httpserver::ResponseRecorder Record(const std::string& method, const std::string& target,
                                      const std::string& body = "") {
    return ServiceKit::Record(*mux_, method, target, body);
  }
  ApiReply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return ServiceKit::ServeOn(*mux_, method, target, body);
  }

  int64_t t0_ = 0;
  std::shared_ptr<recording::Manager> manager_;
  bool on_ = true;
  Role role_ = Role::kOwner;
  std::vector<std::string> perms_ = {"live", "playback"};
  std::vector<std::string> viewer_cameras_ = {"cam1"};
  std::vector<std::string> changed_, journal_;
  FFmpegRunner runner_{4, std::chrono::seconds(1), std::chrono::seconds(60)};
  // What the encoder probe runs; none: every run fails.
  H264Encoders::Runner encoder_run_;
  H264Encoders encoders_{"linux", [this](const std::vector<std::string>& argv) {
                           return encoder_run_ ? encoder_run_(argv) : std::nullopt;
                         }};
  std::shared_ptr<RecordingApi> api_;
  std::unique_ptr<httpserver::Mux> mux_;
  std::map<std::string, std::filesystem::path> files_;  // clip files by event
};

}  // namespace tavrel::worker::testing
