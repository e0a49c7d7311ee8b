// The hints of a guided session: the words, which of them block collection,
// the session state each one gives, and the filter that steadies what is
// shown so that a hint neither flickers nor repeats too fast.
//
// Words point into constant tables; values only, the engine's rules on
// threads apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vision/pose/orientation.h"

namespace tavrel::guided {

namespace hint {
inline constexpr std::string_view kNoPerson = "no_person";
inline constexpr std::string_view kChoosePerson = "choose_person";
inline constexpr std::string_view kFindingPerson = "finding_person";
inline constexpr std::string_view kTargetLost = "target_lost";
inline constexpr std::string_view kSomeoneInFront = "someone_in_front";
inline constexpr std::string_view kTooFar = "too_far";
inline constexpr std::string_view kTooClose = "too_close";
inline constexpr std::string_view kTooDark = "too_dark";
inline constexpr std::string_view kOverexposed = "overexposed";
inline constexpr std::string_view kHoldStill = "hold_still";
inline constexpr std::string_view kTooBlurry = "too_blurry";
inline constexpr std::string_view kOtherPerson = "other_person";
inline constexpr std::string_view kBodyHidden = "body_hidden";
inline constexpr std::string_view kFaceCamera = "face_camera";
inline constexpr std::string_view kFaceHidden = "face_hidden";
inline constexpr std::string_view kLookAtCamera = "look_at_camera";
inline constexpr std::string_view kTurnMore = "turn_more";
inline constexpr std::string_view kTurnLess = "turn_less";
}  // namespace hint

// Whether the hint stops collection until it is resolved, under this cue.
bool IsBlocking(std::string_view h, std::string_view cue);
// Soft coaching words and the follower's person words.
bool IsCoaching(std::string_view h);
bool IsPersonWord(std::string_view h);
// The session state the shown hint gives: "paused", "waiting",
// "choose_person" or "collecting".
std::string_view StateOf(std::string_view h);
// The same hint as a word of the constant table (empty for an unknown one),
// so that no view of a caller's string is kept.
std::string_view HintWord(std::string_view h);

// The coach's memory: the cue it last coached and the head-turn hysteresis.
struct Coach {
  std::string_view guide;
  bool turned = false;  // the head turn was reached
  bool over = false;    // the head turn went too far
};

// What the coach looks at in one frame.
struct CoachIn {
  std::string_view cue;
  bool front_face_pending = false;  // "face_front", the first row, still wants captures
  bool has_face = false;
  float yaw = 0, pitch = 0;   // of the face
  bool extreme_pose = false;  // the face's quality refused it as turned too far
  vision::pose::Orientation o{};
  bool torso_readable = false;  // keypoints, o valid and shoulders and hips scoring 0.45 on average
  bool verified = false;        // the track's face passed the identity check
  bool cut = false;             // the person fills the frame from top to bottom
  float shoulder_ref = 0;       // calibrated shoulder ratio; 0.75 when not positive
  float box_y0 = 0;
};

struct CoachOut {
  std::string_view hint;
  bool unreadable = false;  // the body could not be read: counts towards skipping the step
  bool held = false;        // the step timers pause this frame
};

// How the person should move for the cue.
CoachOut CoachFrame(Coach& k, const CoachIn& in);

class HintFilter {
 public:
  // The hint to show for the raw hint h of this frame.
  std::string_view Filter(std::string_view h, std::string_view cue, bool progress, bool tick, bool blocked,
                          int64_t now);
  std::string_view shown() const { return shown_; }

 private:
  void Set(std::string_view x, int64_t now);

  std::string_view shown_;
  int64_t shown_at_ = 0;
  std::optional<int64_t> cleared_at_;  // unset: never cleared, no pause owed
  std::string_view last_;              // the hint cleared at cleared_at_
  std::string_view cue_;
  std::string_view cand_;
  int cand_n_ = 0;
  std::string_view turn_;  // the last turn hint replaced, at turn_at_
  int64_t turn_at_ = 0;
};

}  // namespace tavrel::guided
