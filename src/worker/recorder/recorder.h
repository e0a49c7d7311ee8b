// The hub's recording: the recording manager, built when the hub runs
// (unless recording is switched off), told which cameras to record whenever
// the cameras change and closed before the camera streams at shutdown; and
// the recording, storage and event-video routes over it (RecordingApi, made
// on first use); and the event tee that analysis events leave by
// (Publisher), whose event rows reach the recording's clips.
//
// What it needs of the hub comes in RecorderOptions; everything given must
// outlive the service.
//
// Threads: any. mu_ is held only to read or swap the manager: the manager
// is closed, synced and asked with no lock of ours held, and no callback of
// the options runs under it, nor under the tee (recording_tee.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/zone.h"
#include "worker/recorder/recording_tee.h"

namespace tavrel::store {
class Store;
}
namespace tavrel::live {
class Stream;
}
namespace tavrel::recording {
class Manager;
}

namespace tavrel::worker {

class RecordingApi;
class RouteBindings;

struct RecorderOptions {
  store::Store* store = nullptr;  // cameras, segments, clips, "recording_paused"
  base::Clock* clock = nullptr;
  std::filesystem::path data_dir;   // where the recordings lie
  bool disabled = false;            // serve's switch: Start builds nothing
  base::Zone zone;                  // the local days of the recordings
  std::string zone_name = "Local";  // the time zone as GET /v1/worker names it
  // The camera's shared stream for a quality; throws as the hub's source.
  std::function<std::shared_ptr<live::Stream>(std::string_view did, std::string_view quality)> source;
  // Closes the playback sessions, whose players read the recordings.
  std::function<void()> close_playbacks;
  // Brings analysis and recording in line with the cameras (the hub's
  // round, which hands the manager its cameras).
  std::function<void()> sync_analysis;
  // Appends to the admin journal (via "owner").
  std::function<void(std::string_view action, std::vector<std::string> detail)> journal;
  // The body of GET /v1/worker.
  std::function<json::OrderedJson()> worker;
  // The viewers' state hub as events reach it, for the tee; none builds
  // no tee.
  std::unique_ptr<EventHub> events{};
  // The tee's event reviewer, which then reports the event rows to
  // recording itself; none: rows go to the hub and the clips as they are.
  // Must outlive the service.
  EventReviewer* reviewer = nullptr;
  // The tee's hook for events of known people (by id); may be empty.
  std::function<void(const std::string&)> checkin_observe{};
};

class Recorder {
 public:
  explicit Recorder(RecorderOptions options);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Builds the manager (a failure is only logged: recording stays off),
  // then runs sync_analysis. Nothing when recording is switched off.
  void Start();
  // Closes the playback sessions, then the manager (waiting for every
  // ring); later calls find recording off.
  void Stop();
  // The recording manager; null while recording is off (switched off,
  // failed to start, before Start or after Stop).
  std::shared_ptr<recording::Manager> Manager();
  // Sets the event object's "clip" to the state of its clip (unavailable,
  // "none", while recording is off or the event has no id).
  void WithClip(json::Json& event);

  // The publisher of analysis events (the tee over options.events and
  // options.reviewer, with no check-ins yet); only when events was given.
  EventTee& Publisher() { return *tee_; }

  // Binds the recording rows to b by route key; it must outlive the table.
  void BindRoutes(RouteBindings& b);

 private:
  std::shared_ptr<RecordingApi> Routes();

  RecorderOptions opts_;
  std::mutex mu_;
  std::shared_ptr<recording::Manager> rec_;  // guarded by mu_
  std::once_flag api_once_;
  std::shared_ptr<RecordingApi> api_;  // written once under api_once_
  std::unique_ptr<EventTee> tee_;      // over opts_.events; made by the constructor, or none
};

}  // namespace tavrel::worker
