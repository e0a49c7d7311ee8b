// The hub's sound: the mini PC's sound player, speech and tones on camera
// speakers with the fallback to the mini PC, the speaker hook of rule
// actions, the sound settings routes (GET and PUT /v1/audio, POST
// /v1/audio/test, the same on the admin socket), and alarm listening
// (AlarmWatch) with its routes (GET /v1/alarm-listening, GET and PUT
// /v1/cameras/{did}/alarm-listening, the admin socket's self-test).
//
// It owns the player, the camera speech and the alarm watch. What it needs
// of the hub comes in SoundOptions: the store, the clock, the task group,
// the cameras' streams and capabilities, the keyframe pictures, the event
// publisher and the rule executor, as functions. Everything given must
// outlive the service.
//
// Threads: any. The player, the camera speech and the alarm watch keep
// their own locks (audio/player.h, camspeak.h, alarm_watch.h). Lock order:
// the alarm watch holds its event-write lock while it calls the store,
// publish and keyframe_jpeg (which take the hub's worker, stream and state
// hub locks); no other call of the options runs under a lock of the
// service. Background camera speech and the alarm watch's tasks run in the
// task group.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "audio/player.h"
#include "base/encoding.h"
#include "base/json_fwd.h"
#include "httpserver/handler.h"
#include "rules/rule.h"
#include "worker/hub/bucket.h"
#include "worker/sound/alarm_watch.h"
#include "worker/sound/camspeak.h"

namespace tavrel::actions {
class Executor;
}
namespace tavrel::store {
struct Camera;
struct Event;
}  // namespace tavrel::store

namespace tavrel::worker {

class Periodic;
class RouteBindings;
class TaskGroup;

// What the speaker hook reads of a rule run.
struct SpeakerRun {
  std::string source;  // "checkin" for greetings, "test" for the sound test
  std::string rule_id;
  std::string did;  // the camera of the occurrence
  std::string person_id;
  bool test = false;  // play now and report the real outcome
};

// Settings in the store's meta table.
inline constexpr char kAudioOutputKey[] = "audio_output";
inline constexpr char kAudioVolumeKey[] = "audio_volume";

struct SoundOptions {
  store::Store* store = nullptr;  // sound settings, cameras, alarm settings and events
  base::Clock* clock = nullptr;
  TaskGroup* tasks = nullptr;  // background camera speech and the alarm watch's tasks
  Periodic* periodic = nullptr;  // the alarm watch's rounds
  // The data directory: the player works in its "audio" folder; alarm
  // pictures are stored under it.
  std::filesystem::path data_dir;
  std::shared_ptr<audio::Backend> backend;  // none: espeak-ng and aplay
  std::string time_zone;                    // the alarm rules' zone; empty: the machine's
  // The camera's capabilities; throws as the provider's probe does.
  std::function<provider::Capabilities(const store::Camera& row)> capabilities;
  // The camera's provider; null for an unknown provider word.
  std::function<provider::Provider*(const std::string& did)> provider_of;
  // The camera's connected shared stream, any but SD first; null for none.
  std::function<std::shared_ptr<live::Stream>(const std::string& did)> running_stream;
  // The camera's shared stream of the quality; throws live::StreamError.
  std::function<std::shared_ptr<live::Stream>(const std::string& did, std::string_view quality)> source;
  // Whether the camera's combined stream status is "online".
  std::function<bool(const std::string& did)> stream_online;
  // A JPEG of the camera's newest keyframe at most max_width wide; nothing
  // when none comes before stop.
  std::function<std::optional<base::Bytes>(std::stop_token stop, const std::string& did, int max_width)> keyframe_jpeg;
  // Publishes an event row to live viewers.
  std::function<void(const store::Event& event)> publish;
  // The hub's action executor and rule secrets (the rule service's).
  std::function<actions::Executor&()> executor;
  std::function<const rules::Secrets*()> secrets;
  // The reviewer's live alert of an alarm rule's state action: the event's
  // displayed event republished with value as its "alert". Empty: the
  // action fails ("no review").
  std::function<void(const std::string& event_id, const json::Json& value)> alert{};
  // The shared viewers who receive alerts for the camera. Empty: none.
  std::function<std::vector<std::string>(const std::string& did)> alert_recipients{};
};

class Sound {
 public:
  explicit Sound(SoundOptions options);
  ~Sound();
  // Starts alarm listening's rounds; once, when the hub runs.
  void Start() { alarms_->Start(*opts_.periodic); }
  // Closes the player (later sounds on the mini PC give
  // "sound_unavailable") and stops alarm listening, detaching its
  // listeners; before the streams close.
  void Close();

  // Alarm listening; its TestRule is the rule test's testAlarmRule.
  AlarmWatch& alarms() { return *alarms_; }
  // A new alarm host over the options, as the alarm watch's own.
  std::unique_ptr<AlarmHost> NewAlarmHost();

  // The talk calls' "is a call on this camera"; before the worker runs.
  void SetTalkCallOf(TalkCallOf talk_call_of) { talk_call_of_ = std::move(talk_call_of); }
  // Two-way talk, after registering its call: stops camera speech there.
  void InterruptSpeech(const std::string& did) { cams_.Interrupt(did); }

  // The speaker hook of rule actions: the camera's speaker for output
  // "camera" when it can be used (else the mini PC, with fallback
  // "mini_pc"), the mini PC otherwise. text is the spoken text for
  // "speak", empty for "tone".
  rules::Result SpeakerAction(const SpeakerRun& run, const std::string& text, const rules::Action& action);

  // Binds its routes to b by route key; it must outlive the table.
  void BindRoutes(RouteBindings& b);
  void HandleAudio(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAudioPut(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAudioTest(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAlarmList(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAlarmGet(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAlarmPut(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Binds the admin socket's own rows (the alarm self-test) to b.
  void BindAdminRoutes(RouteBindings& b);
  // POST /admin/v1/cameras/{did}/alarm-listening/selftest (alarm_selftest.cpp).
  void HandleAlarmSelfTest(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  struct CameraSpeaker {
    std::string codec;  // "opus" or "pcma"
    SpeakerOpen open;
  };

  rules::Result MiniPCSpeaker(const SpeakerRun& run, const std::string& text, const rules::Action& action);
  audio::Request AudioRequest(const std::string& text, const rules::Action& action);
  int AudioVolume();
  std::string AudioLang();
  std::optional<CameraSpeaker> CameraSpeakerOf(const std::string& did);
  // The result, and whether the camera handled it (false: the mini PC plays).
  std::pair<rules::Result, bool> CameraSpeakerRun(const SpeakerRun& run, const std::string& text,
                                                  const rules::Action& action);
  json::Json AudioJson(const audio::Probe& probe);
  // The camera of the path, or nothing after answering 404 (also for a
  // share viewer's camera outside its grant).
  std::optional<store::Camera> AlarmCamera(httpserver::ResponseWriter& w, httpserver::Request& r);
  json::Json AlarmJson(const std::string& did, const std::map<std::string, AlarmSetting>& settings);

  SoundOptions opts_;
  store::Store& store_;
  base::Clock& clock_;
  TaskGroup& tasks_;
  audio::Player player_;
  TalkCallOf talk_call_of_;
  CamSpeech cams_;
  // Sound tests: 3, one more every 5 s; shared by the API and the admin socket.
  Bucket test_limit_{3, std::chrono::seconds(5)};
  std::unique_ptr<AlarmHost> alarm_host_;
  std::unique_ptr<AlarmWatch> alarms_;  // after its host: destroyed first
};

}  // namespace tavrel::worker
