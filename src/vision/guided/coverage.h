// The coverage engine of one guided enrolment: it takes one observed frame
// of the person at a time, sorts it into the wanted views of the step table,
// keeps the best candidates per bucket, coaches the person through a hint,
// gives up on views the person does not manage, and at the end hands out
// the captures.
//
// Pure code: no I/O, no thread, no clock and no lock. Every call takes its
// time as an argument (Unix milliseconds); the engine's own clock is the
// latest time it was given and never moves back. Pictures and embeddings
// arrive as lazy operations that the engine calls only for the candidates
// it keeps. A Coverage is not safe for concurrent use: the caller's session
// lock serialises every call. It logs nothing, and its status carries no
// picture, embedding or name (person ids only).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.h"
#include "vision/guided/hint.h"
#include "vision/guided/skeleton.h"
#include "vision/guided/steps.h"
#include "vision/guided/target.h"
#include "vision/img/rect.h"
#include "vision/pose/keypoints.h"
#include "vision/pose/orientation.h"
#include "vision/view/estimate.h"

namespace tavrel::guided {

using vision::pose::Keypoints;
// JPEG bytes shared by the candidate that keeps them and its capture.
using Jpeg = std::shared_ptr<const std::vector<uint8_t>>;

struct CoverageConfig {
  int64_t gap_ms = 0;                         // least time between two candidates of a bucket; 400 when not positive
  int64_t offer_after_ms = 0;                 // finishing may be offered from then on; 60,000 when not positive
  int64_t time_limit_ms = 0;                  // the session's length; 240,000 when not positive
  std::vector<std::vector<float>> profile{};  // reference face embeddings of the person
  float profile_min = 0;                      // least best similarity to the profile; 0.15 when exactly 0
  std::vector<std::string> buckets{};         // keys collected; empty = all nine
  float outlier_min = 0;                      // least similarity to the session's mean face; 0.15 when exactly 0
  float face_match = 0;                       // similarity that confirms a probed person; 0.28 when exactly 0
  std::string person_id{};                    // the gallery person enrolled, when it exists
  uint64_t target = 0;                        // the track the user chose at the start
  double patience = 0;                        // factor on the step-skipping waits; 1 when not positive
};

// The best face inside the measured person's head region.
struct FaceObs {
  float yaw = 0;  // degrees; positive belongs to face_left
  float pitch = 0;
  float eye_distance = 0;  // pixels
  float sharpness = 0;
  float brightness = 0;
  float score = 0;     // quality score
  std::string reason;  // the quality's refusal word; empty when acceptable
  // The face embedding; an empty result or an exception is a failure.
  std::function<std::vector<float>()> embed;
};

// One analysed frame, of the one person the engine picked for it. When no
// person was measured only at_ms and seen are filled.
struct FrameObs {
  int64_t at_ms = 0;
  int persons = 0;  // people that matter in view; 0 when nobody was measured
  uint64_t track_id = 0;
  img::Rect box;      // frame fractions 0..1
  float box_px = 0;   // box height in pixels of the source picture
  float luma = 0;     // mean luma over the box, 0..255
  float clipped = 0;  // fraction of pixels of luma >= 250
  std::optional<FaceObs> face;
  std::optional<Keypoints> pose;  // crop pixels
  // Encodes the person crop; null is a failure. Empty: no picture.
  std::function<Jpeg()> jpeg;
  bool touching = false;  // another counted person overlaps the widened box
  std::string lighting;   // "infrared", "dim" or "day"
  int frame_w = 0, frame_h = 0;
  img::Rect crop;                         // frame fractions
  img::Rect box_in_crop;                  // crop pixels
  std::optional<std::vector<Seen>> seen;  // everyone in view; absent when the caller has no list
  bool target = false;                    // the measured person is the followed target
  bool probe = false;                     // only a candidate checked by face
  int det = 0;                            // index among the frame's persons
  int masked = 0;
};

struct BucketStatus {
  std::string_view key, type;
  int count = 0;  // at most need
  int need = 0;
  bool done = false, essential = false, extra = false, skipped = false;
  bool operator==(const BucketStatus&) const = default;
};

struct TypeStatus {
  std::string_view type;
  int count = 0, need = 0;
  bool done = false;
  bool operator==(const TypeStatus&) const = default;
};

struct PersonInView {
  uint64_t track_id = 0;
  img::Rect box;  // rounded to 3 decimals
  bool target = false;
  std::string person_id;
};

// Figures are rounded as published (halves away from zero); words point
// into constant tables. Optional fields are left out of the JSON when unset.
struct CoverageStatus {
  std::string_view state, guide, cue, reason;
  bool blocked = false;
  std::string_view took;
  std::string_view distance;
  std::optional<float> distance_level, face_px;
  std::optional<img::Rect> box;
  std::optional<float> yaw, pitch, body_yaw;
  std::string_view facing;
  std::vector<BucketStatus> buckets;
  std::vector<TypeStatus> types;
  float progress = 0;
  bool can_finish = false, essentials = false, offer_finish = false;
  int64_t elapsed_ms = 0, limit_ms = 0;
  bool trusted = false;
  std::vector<PersonInView> people;
  uint64_t target_track = 0;
  std::string_view target;
};

// Dot product over the shorter length of the two (embeddings are unit
// length, so a cosine similarity), summed in double.
float Similarity(const std::vector<float>& a, const std::vector<float>& b);

// The distance between the centres of the boxes over the smaller of their
// heights; 0 when that height is not positive.
float Motion(img::Rect a, img::Rect b);

// (word, level): "too_far" below 0.25, "too_close" from 1, else "good"; the
// level 0..1 to two decimals, from the eye distance when a face is seen,
// else from the box.
std::pair<std::string_view, float> DistanceOf(const FrameObs& obs);

// The status as JSON, keys in the order above.
json::OrderedJson StatusJson(const CoverageStatus& s);

struct Capture {
  std::string_view bucket;
  int step = 0;
  std::string_view type;
  std::string_view label;  // "straight", "left", "right"; "front", "side", "left", "right", "back"
  float score = 0;
  int64_t at_ms = 0;
  Jpeg image;                              // may be null
  std::vector<float> embedding;            // face buckets
  std::optional<skeleton::Record> record;  // skeleton buckets, with its sequence
  std::optional<view::Estimate> view;      // body and skeleton buckets
  float px = 0, py = 0;                    // box centre; body and skeleton buckets
};

class Coverage {
 public:
  Coverage(int64_t now_ms, CoverageConfig config);

  // Whom to observe in this frame: (index into seen or -1, track, probing).
  PickResult Pick(const std::vector<Seen>& seen, int64_t now_ms);
  // (faces, poses): both wanted while the session runs; the vision adapter
  // computes them only when asked.
  std::pair<bool, bool> Need() const { return {Running(), Running()}; }
  // One analysed frame. The reference stays valid until the next call.
  const CoverageStatus& Observe(const FrameObs& obs);
  // No frame arrived for a while.
  const CoverageStatus& Tick(int64_t now_ms);
  // On demand (after a target change).
  const CoverageStatus& Status(int64_t now_ms);
  // The user chose a track: (restarted, ok).
  TargetChange SetTarget(uint64_t track, int64_t now_ms);
  void Trust() { st_.trusted = true; }

  // At most Need per configured bucket in table order, best first, face
  // outliers against the final mean face left out.
  std::vector<Capture> Captures() const;
  void BucketStatuses(std::vector<BucketStatus>& out) const;
  int Rejected() const { return st_.rejected; }
  // Candidates kept for the row of the step table (at most 2 x Need).
  size_t Kept(size_t row) const { return st_.buckets[row].size(); }
  // The configuration with its defaults applied.
  const CoverageConfig& config() const { return cfg_; }
  const RefindCounts& Refound() const { return fol_.refound; }
  bool Done() const { return st_.done; }
  // Drops every candidate (and the pictures they share): after the captures
  // were taken.
  void Release();

  // Step selection of the step table.
  std::string_view Cue() const;
  std::string_view Current() const;
  std::string_view Guide() const;
  bool Ready() const;

 private:
  struct Cand {
    float score = 0;
    int64_t at_ms = 0;
    Jpeg img;
    std::vector<float> emb;
    std::string_view label;
    uint64_t track = 0;
    std::optional<skeleton::Record> rec;
    std::shared_ptr<SeqBuf> seq;
    std::optional<view::Estimate> read;
    float px = 0, py = 0;
  };
  struct Observed {
    int took[kSteps.size()] = {};  // row indexes of buckets that gained a needed candidate
    int ntook = 0;
    std::string_view reason;
    bool progress = false;
  };
  // Everything a target change by the user resets.
  struct State {
    int64_t start = 0, now = 0;
    std::array<std::vector<Cand>, kSteps.size()> buckets;
    std::array<std::optional<int64_t>, kSteps.size()> last;
    std::array<bool, kSteps.size()> skipped{};
    bool trusted = false, done = false;
    std::string_view ask_cue;
    int64_t idle = 0, unread = 0;
    std::optional<int64_t> spent_at, main_done_at, absent_at, stall_at;
    bool unreadable = false, held = false, cut = false;
    bool far = false, close = false;
    img::Rect last_box;
    std::optional<int64_t> last_box_at;
    std::vector<uint64_t> verified;  // oldest first, bounded
    std::vector<float> shoulders, torsos;
    vision::pose::OrientationRef ref;
    int rejected = 0;
    std::vector<TrailFrame> trail;
    std::vector<std::shared_ptr<SeqBuf>> open;
    Coach coach;
    HintFilter hint;
  };

  bool Running() const;
  bool Configured(size_t row) const { return configured_[row]; }
  bool Pending(size_t row) const;
  int Count(size_t row) const;
  bool Verified(uint64_t track) const;
  void Verify(uint64_t track);
  void Reset(int64_t now_ms);

  Observed Analyse(const FrameObs& obs);
  void Spend(int64_t now, const Observed& r);
  struct Identity {
    std::vector<float> emb;
    bool ok = false;
    std::string_view why;
  };
  Identity CheckIdentity(const FaceObs& face, uint64_t track);
  // The unit mean of the face candidates' embeddings in mean_; false when
  // fewer than two carry one.
  bool FaceMean() const;
  bool Wants(size_t row, int64_t at, float score) const;
  bool Offer(size_t row, std::vector<float> emb, std::string_view label, float score, const FrameObs& obs);
  // Completes the candidate (score, time, label, track, picture, view
  // estimate) and keeps it; true when it counts towards the bucket's Need.
  bool Keep(size_t row, float score, std::string_view label, const FrameObs& obs, Cand c);
  void Calibrate(const vision::pose::Orientation& o);
  void Finish(int64_t now, bool present);
  void GiveUp();
  void Leave(int64_t now);
  void Stall(int64_t now, bool progressed);
  vision::pose::Orientation OrientationOf(const FrameObs& obs) const;
  bool HasCapture() const;
  // The status of the frame; seen is the list of people in view, if any.
  void Base(const FrameObs& obs, const std::vector<Seen>* seen);
  void Show(std::string_view reason, bool progress, bool tick, int64_t now);
  // Calls fn(row, cand) for each candidate Captures hands out, in order;
  // fn returns false to stop.
  template <typename Fn>
  void ForEachCapture(Fn&& fn) const;

  // The follower (target.cpp).
  PickResult See(size_t i, int64_t now);
  int AutoTarget() const;
  // Whether the followed track, listed at i, now shows another person.
  bool Swapped(size_t i, int64_t now);
  PickResult Refind(int64_t now);
  PickResult Adopt(size_t j, bool verify, int& way, int64_t now);
  // The face vectors a probed person is compared with; empty for none.
  std::vector<const std::vector<float>*> FaceRef() const;
  // Whether the frame's person is the followed one; why is the hint when not.
  bool Target(const FrameObs& obs, std::string_view& why);
  std::string_view Probe(const FrameObs& obs);
  std::string_view LostReason(const FrameObs& obs) const;
  std::string_view TargetState(int64_t now) const;
  void PeopleInView(const FrameObs& obs, const std::vector<Seen>* seen);

  // Skeleton captures (skeleton.cpp).
  void PushTrail(const vision::pose::Orientation& o, const FrameObs& obs);
  bool OfferSkeleton(size_t row, std::string_view facing, int joints, float score, const FrameObs& obs,
                     const vision::pose::Orientation& o);
  // The hint of the coach for this frame.
  std::string_view CoachHint(const vision::pose::Orientation& o, const FrameObs& obs);

  CoverageConfig cfg_;
  std::array<bool, kSteps.size()> configured_{};
  bool extras_only_ = false;
  State st_;
  Follower fol_;
  CoverageStatus status_;
  // The mean face and whether a capture exists depend only on the kept
  // candidates: computed once per change of them (cands_), not per status.
  uint64_t cands_ = 1;
  mutable uint64_t mean_of_ = 0, has_capture_of_ = 0;
  mutable std::vector<float> mean_;
  mutable bool mean_ok_ = false, has_capture_ = false;
};

}  // namespace tavrel::guided
