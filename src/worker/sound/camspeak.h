// Camera speech: sounds played on a camera's speaker, one at a time per
// camera. Each camera has a token (first come, first served); the holder
// opens the speaker, writes its packets on a 20 ms clock measured from one
// start (never ahead of time, a late write does not stretch the rest),
// lingers 300 ms so the camera plays out its buffer, and closes it. A talk
// call on the camera stops the speech at its next packet; Interrupt stops
// it at once and waits (at most 1 s) until the speaker is closed.
//
// Every wait is on the given clock. Any thread may call; mu_ guards the
// maps and is never held while waiting or playing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "provider/provider.h"
#include "rules/rule.h"

namespace tavrel::worker {

// Opens the camera's speaker; ends when the token is stopped.
using SpeakerOpen = std::function<std::unique_ptr<provider::Speaker>(std::stop_token)>;
// Whether a talk call is on the camera now.
using TalkCallOf = std::function<bool(const std::string& did)>;

struct CameraSpeech {
  rules::Result result;
  bool fall_back = false;  // the speaker did not open, for another reason than being busy
};

class CamSpeech {
 public:
  CamSpeech(base::Clock& clock, TalkCallOf talk_call_of);

  // Plays the packets `repeat` times (400 ms apart) on the camera. Waits at
  // most 20 s for the camera's token ("sound_busy"), opens within 4 s
  // (kErrSpeakerBusy: "busy"; any other failure: "sound_unavailable" with
  // fall_back), plays within 30 s of opening ("timeout"); a talk call or
  // Interrupt gives "busy", a failed write "sound_failed". duration_ms
  // counts from the request for the token. Bounded by ctx as well.
  CameraSpeech Speak(const base::Deadline& ctx, const std::string& did, const SpeakerOpen& open,
                     const std::vector<base::Bytes>& packets, int repeat);

  // Stops the camera's speech, if any, and returns once it has closed the
  // speaker or after 1 s.
  void Interrupt(const std::string& did);

  // The cooldown of background camera speech: true (and the key noted) when
  // the key was not noted less than 10 s ago. Keys older than 10 s are
  // dropped here, so the map holds only the last 10 s of keys.
  bool TakeCooldown(const std::string& key);

 private:
  struct Token;
  struct Announcement {
    std::stop_source cancel;
    std::stop_source done;  // requested once the speech has ended
  };

  std::shared_ptr<Token> Slot(const std::string& did);
  bool Acquire(Token& token, const base::Deadline& ctx);
  void Release(Token& token);

  base::Clock& clock_;
  const TalkCallOf talk_call_of_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Token>> slots_;           // guarded by mu_
  std::map<std::string, std::shared_ptr<Announcement>> playing_;  // guarded by mu_
  std::map<std::string, int64_t> last_;                           // guarded by mu_
};

}  // namespace tavrel::worker
