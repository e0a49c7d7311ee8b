// A talk call's automatic duplex: it sits on both audio paths of the call.
// On the viewer's voice it runs a voice detector and a noise gate with a
// short pre-roll, so only speech reaches the camera's speaker; on the
// camera's sound it lowers the level (ducking) while the viewer's own voice
// may come back as echo. Between the two it keeps a six-second history and,
// at most every 500 ms on whichever side's packet comes due, decides how the
// camera behaves (duplex_verdict.h); a new state is adopted when two
// analyses in a row agree and is then told to `changed`.
//
// Times are the call's elapsed nanoseconds; packets may come in any order
// and time may go back (such a packet writes no history).
//
// Threads: both paths may call at once from different tasks; one mutex
// guards the whole record and is held for a whole packet, never while
// `changed` runs. `changed` must not call back into the call.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "worker/talk/duplex_info.h"
#include "worker/talk/duplex_levels.h"
#include "worker/talk/duplex_meter.h"

namespace tavrel::worker {

// What to do with one packet of the viewer's voice.
struct CallerOut {
  std::vector<base::Bytes> write;  // to the speaker now, oldest first
  bool close = false;              // close the speaker (open mute)
  bool reopen = false;             // reopen it before writing
};

// What to do with one packet of the camera's sound.
enum class CameraPass {
  kAsIs,    // pass the payload unchanged
  kScaled,  // pass the quieter A-law copy given back
  kDrop,    // pass nothing (Opus while ducked)
};

class DuplexCall {
 public:
  static constexpr double kDuckGain = 0.03;

  // A state remembered from an earlier call other than "measuring" is
  // taken over with source "last_call"; otherwise the call measures.
  DuplexCall(TalkCodec codec, const std::optional<DuplexInfo>& last, std::function<void(const DuplexInfo&)> changed);

  // A packet of the viewer's voice; muted while the viewer's talking flag
  // is off.
  CallerOut FromCaller(int64_t t, std::span<const uint8_t> payload, bool muted);
  // A packet of the camera's sound on its way to the viewer; kScaled fills
  // scaled.
  CameraPass FromCamera(int64_t t, std::span<const uint8_t> payload, base::Bytes& scaled);

  DuplexInfo Info();
  // The viewer's voice is being passed on.
  bool Speaking();
  // No camera sound will come: "full" from now on, the silence test off
  // (changed is not told).
  void NoSound();

 private:
  // Runs the analysis when due; true when a change was confirmed.
  bool MaybeAnalyseLocked(int64_t t);
  bool ConfirmLocked(const DuplexInfo& candidate);

  const TalkCodec codec_;
  const std::function<void(const DuplexInfo&)> changed_;

  std::mutex mu_;  // guards everything below
  DuplexMeter meter_;
  double floor_ = 0;  // the viewer's voice detector
  bool floor_set_ = false;
  DuplexInfo info_;
  std::string pending_;  // a verdict's state waiting for confirmation
  int64_t analysed_ = 0;
  int64_t last_voice_;
  bool voice_on_ = false;
  std::deque<base::Bytes> pre_roll_;
  int64_t silent_at_ = 0;  // -1 while voice is active
  double gain_ = 1;
  int64_t gain_at_ = 0;
  bool no_sound_ = false;
  std::vector<LevelFrame> frames_;  // scratch
};

}  // namespace tavrel::worker
