// The worker's sound: the mini PC's sound player, speech and tones on
// camera speakers with the fallback to the mini PC, the speaker hook of
// rule actions and the sound settings routes (GET and PUT /v1/audio, POST
// /v1/audio/test, the same on the admin socket).
//
// Threads: any. The player and the camera speech keep their own locks
// (audio/player.h, worker/camspeak.h); none is taken under the worker lock.
// Background camera speech runs in the worker's task group.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/player.h"
#include "base/json_fwd.h"
#include "httpserver/handler.h"
#include "rules/rule.h"
#include "worker/hub/bucket.h"
#include "worker/sound/camspeak.h"

namespace tavrel::worker {

class RouteBindings;

class Worker;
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

class Sound {
 public:
  // The player works in dir with the backend (none: espeak-ng and aplay).
  Sound(Worker& w, std::shared_ptr<audio::Backend> backend, const std::filesystem::path& dir, base::Clock& clock,
        TaskGroup& tasks);
  // Closes the player: later sounds on the mini PC give "sound_unavailable".
  void Close() { player_.Close(); }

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

  Worker& w_;
  base::Clock& clock_;
  TaskGroup& tasks_;
  audio::Player player_;
  TalkCallOf talk_call_of_;
  CamSpeech cams_;
  // Sound tests: 3, one more every 5 s; shared by the API and the admin socket.
  Bucket test_limit_{3, std::chrono::seconds(5)};
};

}  // namespace tavrel::worker
