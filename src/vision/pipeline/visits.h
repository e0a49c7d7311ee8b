// The visit board: one record per person track of every camera (when and
// where it entered and left, its clothing colours, what its identity stage
// concluded), shared by all cameras, and the chain search over it that
// carries a face identity back to earlier visits and lets a re-acquired
// track inherit one.
//
// Bounds: 512 visits, each kept while live and 600 s after its end; 256
// negative similarities per camera and 256 between cameras, each for 12 h.
//
// Threading: every VisitBoard method takes mu_ for its whole duration and
// nothing else (a leaf lock). Chain searches (VisitLinks) work on a
// snapshot and take the lock again only for the thresholds; they must be
// called with no board lock held, since CameraLink reaches the look
// service's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "vision/pipeline/colour.h"
#include "vision/pipeline/observation.h"

namespace tavrel::vision::pipeline {

inline constexpr size_t kMaxVisits = 512;
inline constexpr int64_t kVisitKeepNs = 600'000'000'000;
inline constexpr size_t kMaxNegatives = 256;
inline constexpr int64_t kNegativeKeepNs = int64_t{12} * 3600 * 1'000'000'000;

struct Visit {
  std::string cam{};
  uint64_t id = 0;
  int64_t start_ns = 0;
  int64_t end_ns = 0;  // last seen; the frame time while live
  bool live = false;
  bool gone = false;
  ColourDesc desc{};  // mean of the track's colour samples
  int n = 0;          // samples behind desc
  Box entry{}, exit{};
  std::string person{};  // the reported known person
  bool face = false;     // that identity rests on faces
  bool stranger = false;
  std::string linked{};  // a person carried back to this visit
  int faces = 0;         // of the latest decision
  std::string best{};
  float score = 0;
  float reject = 0;
  int min_faces = 0;

  bool SameKey(const Visit& o) const { return cam == o.cam && id == o.id && start_ns == o.start_ns; }
  bool usable() const { return n > 1 && desc.ok(); }
  bool overlaps(const Visit& o) const { return !(start_ns > o.end_ns || o.start_ns > end_ns); }
};

// A similarity seen between two different people.
struct TimedSim {
  int64_t at_ns = 0;
  float sim = 0;
};

class VisitBoard {
 public:
  // Inserts or replaces by key (keeping a stored linked when v has none),
  // drops what ended over 600 s ago and keeps the newest 512.
  void Put(int64_t now_ns, Visit v);
  std::vector<Visit> Snapshot() const;
  void MarkLinked(const Visit& key, const std::string& person);
  // max(0.85, highest same-camera negative of the last 12 h + 0.05).
  float Threshold(const std::string& cam, int64_t now_ns);
  // max(0.6, highest cross-camera negative of the last 12 h + 0.05).
  float CrossThreshold(int64_t now_ns);
  // A negative sim is ignored; an empty cam records a cross-camera one.
  void AddNeg(const std::string& cam, int64_t now_ns, float sim);

 private:
  // Drops entries older than 12 h; the highest kept, -1 when none.
  static float PruneSims(std::deque<TimedSim>& list, int64_t now_ns);

  mutable std::mutex mu_;  // guards the three below; a leaf
  std::vector<Visit> list_;
  std::unordered_map<std::string, std::deque<TimedSim>> neg_;
  std::deque<TimedSim> neg_x_;
};

// (from camera, to camera) → (shortest, longest transit, known).
using CameraLinkFn = std::function<std::tuple<std::chrono::nanoseconds, std::chrono::nanoseconds, bool>(
    const std::string&, const std::string&)>;

// The pairing of a visit with the earlier visit it continues.
struct Paired {
  Visit visit;
  float sim = 0;
};

// The chain search over a board snapshot. Holds references; call on a
// camera task with no board lock held.
class VisitLinks {
 public:
  VisitLinks(VisitBoard& board, const CameraLinkFn& link) : board_(board), link_(link) {}

  // CameraLink's window when known, else 0..60 s.
  std::pair<int64_t, int64_t> Window(const std::string& from, const std::string& to) const;
  // b may follow a in time.
  bool InWindow(const Visit& a, const Visit& b) const;
  // b continues a in time and appearance.
  bool Continues(int64_t now_ns, const Visit& a, const Visit& b) const;
  // The latest visit of each chain that v may continue, in snapshot order.
  std::vector<Visit> Sources(const std::vector<Visit>& snap, const std::vector<Visit>* exclude, int64_t now_ns,
                             const Visit& v) const;
  // v and the visits of v's camera that could equally continue a source.
  static std::vector<Visit> Dests(const std::vector<Visit>& sources, const std::vector<Visit>& snap, const Visit& v);
  // The unambiguous predecessor of v.
  std::optional<Paired> Pair(const std::vector<Visit>& sources, const std::vector<Visit>& dests, const Visit& v,
                             int64_t now_ns) const;
  // s may take person's identity.
  static bool Eligible(const std::string& person, const std::vector<Visit>& snap, const Visit& s);

  VisitBoard& board() const { return board_; }

 private:
  VisitBoard& board_;
  const CameraLinkFn& link_;
};

}  // namespace tavrel::vision::pipeline
