// The recording, storage and event-video routes of the API listener (and
// the storage rows of the admin socket): the worker's clock facts, the
// storage report and its limits, a camera's recording settings, timeline,
// calendar, export and deletion of loop recordings, an event's clip (as
// stored or converted to H.264 by ffmpeg) and its timeline, sprite sheet
// and single frames.
//
// Threads: handlers run on the server's request tasks, several at once;
// the object holds no lock of its own beyond the conversion count. The
// manager and the store serialise their own state.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "recording/clip.h"
#include "store/recording.h"
#include "store/store.h"
#include "worker/hub/routes.h"
#include "worker/media/ffmpeg_runner.h"
#include "worker/media/h264_encoder.h"

namespace tavrel::recording {
class Manager;
}

namespace tavrel::worker {

struct RecordingApiDeps {
  store::Store* store = nullptr;  // required
  base::Clock* clock = nullptr;   // required
  std::filesystem::path data_dir;
  // The running manager; null while recording is off.
  std::function<std::shared_ptr<recording::Manager>()> recorder;
  // The name of the worker's time zone ("Local" for the machine's own).
  std::string zone_name = "Local";
  // A camera's recording settings were stored: restart its rings when
  // recording, then sync analysis.
  std::function<void(const std::string& did)> settings_changed;
  // Appends to the admin journal (via "owner").
  std::function<void(std::string_view action, std::vector<std::string> detail)> journal;
  // The body of GET /v1/worker.
  std::function<json::OrderedJson()> worker;
  FFmpegRunner* runner = &FFmpegRunner::Shared();
  H264Encoders* encoders = &H264Encoders::Shared();
  // Where ffmpeg is looked for (streamprobe::FindFFmpeg's configured path).
  std::string ffmpeg;
};

// The tiles of a sprite sheet: at most six columns, rows enough for count,
// tiles `width` wide and tall in the clip's proportion, raised to even.
struct SpriteLayout {
  int cols = 0, rows = 0, tile_w = 0, tile_h = 0;
};
SpriteLayout LayOutSprite(int count, int width, int clip_width, int clip_height);

class RecordingApi {
 public:
  // Conversions running at once; more are answered 503 busy.
  static constexpr int kMaxConversions = 2;
  // What one conversion may take.
  static constexpr std::chrono::seconds kConversionLimit{120};

  explicit RecordingApi(RecordingApiDeps deps) : d_(std::move(deps)) {}

  // Binds the rows this object answers; `self` keeps it alive as long as
  // the table.
  static void BindRoutes(RouteBindings& b, const std::shared_ptr<RecordingApi>& self);

  void HandleWorker(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleStorage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleStoragePut(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraRecording(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleTimeline(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleDays(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleExport(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleRecordingsDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleEventClip(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleEventTimeline(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleEventThumbnails(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleEventFrame(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  // The manager, or none after answering 503 recording_unavailable.
  std::shared_ptr<recording::Manager> NeedRecorder(httpserver::ResponseWriter& w);
  // The manager, when the path's {did} is in normal form, names a camera
  // row or a camera with recorded segments, and the caller may watch it;
  // else none after answering.
  std::shared_ptr<recording::Manager> RecordedCamera(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                                     const std::string& did);
  // Whether did is in normal form and names a camera row.
  bool CameraRow(const std::string& did);
  // The camera ids of the store's rows in its order; empty on failure.
  std::vector<std::string> CameraDIDs();
  void WriteStorage(httpserver::ResponseWriter& w, recording::Manager& m);
  // The first clip part of the path's event, ready, with the manager and
  // its times; answers and gives none otherwise.
  struct LoadedClip {
    std::shared_ptr<recording::Manager> m;
    store::EventClip clip;
    recording::ClipTimes times;
  };
  std::optional<LoadedClip> EventClip(httpserver::ResponseWriter& w, httpserver::Request& r);
  void TranscodeClip(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& file);

  RecordingApiDeps d_;
  std::atomic<int> conversions_{0};
};

}  // namespace tavrel::worker
