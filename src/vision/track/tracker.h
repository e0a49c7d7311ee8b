// The multi-object tracker of one camera: turns the detections of
// successive pictures into tracks with stable identifiers.
//
// Two-stage association: high-scoring detections are matched to tracks
// first, low-scoring ones only keep confirmed tracks alive; both match by box
// overlap with an optimal assignment. Each track coasts on a Kalman filter
// while unseen, and a lost track can be picked up again by centre distance.
//
// Threading: none inside; a Tracker belongs to one camera's analysis task.
// Times are Unix milliseconds and may go back (a step that goes back
// predicts nothing; the time base never moves back).
//
// Limits: one step considers at most kMaxHigh high and kMaxLow low
// detections (the best scores, ties in input order) and the tracker holds
// at most kMaxTracks tracks (no births beyond), so a noisy scene cannot grow
// the cost matrix or the work of a step without bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vision/img/rect.h"
#include "vision/track/kalman.h"

namespace tavrel::vision::track {

inline constexpr size_t kMaxHigh = 256;
inline constexpr size_t kMaxLow = 256;
inline constexpr size_t kMaxTracks = 512;

struct Config {
  float high_thresh = 0;                  // score of a high detection; not above 0 (or NaN): 0.5
  float low_thresh = 0;                   // least score of a low detection; not above 0: 0.1
  float new_track_thresh = 0;             // least score that starts a track; not above 0: 0.6
  float match_iou = 0;                    // least overlap, first and tentative stages; not above 0: 0.2
  float match_iou_low = 0;                // least overlap with a low detection; not above 0: 0.5
  int confirm_hits = 0;                   // matches that confirm a track; 0 or less: 2
  std::chrono::milliseconds max_lost{0};  // unseen this long removes a track; 0 or less: 2 s
  float reacquire = 0;                    // centre distance in heights for picking up a lost track; not above 0: off

  // This config with the defaults above filled in.
  Config WithDefaults() const;
};

struct Detection {
  img::Rect box;  // pixels
  float score = 0;
  int cls = 0;
};

enum class State { kTentative = 0, kConfirmed = 1, kLost = 2, kRemoved = 3 };
// "tentative", "confirmed", "lost", "removed"; "unknown" for other values.
std::string_view StateName(State s);

struct Track {
  uint64_t id = 0;  // 1, 2, 3 ... per tracker, never reused
  int cls = 0;      // of the detection that started it
  img::Rect box;    // the matched box in a step with a match, else the prediction
  float score = 0;  // of the latest matched detection
  State state = State::kTentative;
  int64_t first_seen_ms = 0;
  int64_t last_seen_ms = 0;  // latest step with a match
  int hits = 0;              // matched detections, the first included
  float vx = 0, vy = 0;      // centre velocity, pixels per second
};

class Tracker {
 public:
  explicit Tracker(const Config& cfg) : cfg_(cfg.WithDefaults()) {}

  // One step at the picture's time. Returns every track held in this step in
  // creation order (those removed in it with state removed, reported this
  // once), then the tracks born in it.
  std::vector<Track> Update(int64_t now_ms, std::span<const Detection> dets);
  // Copies of the current tracks in creation order.
  std::vector<Track> Tracks() const;
  // Drops every track and the time base; identifiers keep counting.
  void Reset();

  const Config& config() const { return cfg_; }

 private:
  struct Trk {
    Track t;
    Kalman kf;
    img::Rect pred;  // predicted in this step
    img::Rect seen;  // box of the latest match
  };
  using Indices = std::vector<size_t>;

  void Age(int64_t now_ms, double dt);
  void Sort(std::span<const Detection> dets);
  // Matches tracks against detections by overlap; leaves the unmatched ones
  // in each list, in their order.
  void Associate(Indices& trks, Indices& dets, std::span<const Detection> all, float least, int64_t now_ms);
  // Matches lost tracks against detections by centre distance; leaves the
  // detections not taken.
  void Reacquire(Indices& lost, Indices& dets, std::span<const Detection> all, int64_t now_ms);
  // Applies assignment_ (restarting the filters when fresh) and leaves the
  // rows and columns not taken.
  void TakeAssigned(Indices& trks, Indices& dets, std::span<const Detection> all, int64_t now_ms, bool fresh);
  void Matched(Trk& trk, const Detection& d, int64_t now_ms);
  void Born(const Detection& d, int64_t now_ms);
  void KeepBest(Indices& list, size_t most, std::span<const Detection> all);
  // Runs the assignment on the first rows x cols of cost_; assignment_[r] is
  // row r's column, or -1 / a forbidden pair.
  void Assign(size_t rows, size_t cols);

  Config cfg_;
  std::vector<Trk> tracks_;
  uint64_t next_id_ = 1;
  int64_t last_ms_ = 0;
  bool started_ = false;
  std::vector<double> cost_;  // only grows
  std::vector<int> assignment_;
  // Lists of one step, kept to reuse their memory.
  Indices active_, tentative_, high_, low_, unmatched_;
  std::vector<char> row_taken_, col_taken_;
};

}  // namespace tavrel::vision::track
