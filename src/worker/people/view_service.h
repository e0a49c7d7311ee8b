// The camera view priors: per camera, how steeply it sees people in each
// part of its picture (view::Prior), learned from the elevation readings of
// person crops, kept in memory and stored in view_priors.
//
// One service per worker, made by the worker's constructor and kept for its
// life (no process-wide registry). The stored priors are read once, at
// construction; a row that does not decode is skipped (that camera starts
// afresh and its row is overwritten at its next flush).
//
// Threads: every method may run on any thread. mu_ guards the priors, the
// dirty set and the flush time; Observe, Flush, Seen and Status hold it for
// their computing only. A flush encodes the dirty priors under mu_ and
// writes them to the store after releasing it, under write_mu_ alone, so a
// camera's reading never waits on the database. Lock order: write_mu_ is
// never taken while mu_ is held, nor the reverse. The clock is read before
// mu_ is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "store/store.h"
#include "vision/gallery/sample.h"
#include "vision/view/prior.h"
#include "vision/xcam/track.h"
#include "worker/people/person_reading.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

// Changed priors are stored at the first learning reading this long after
// the last flush.
inline constexpr int64_t kViewFlushEveryMs = 60'000;
// A scene elevation found is never reported below this (0 means none).
inline constexpr float kSceneFloorDeg = 0.1f;
// A class the household's cameras see at least this share of counts as
// seen at home.
inline constexpr double kSeenAtHomeShare = 0.1;

struct ViewServiceOptions {
  store::Store* store = nullptr;  // outlives the service
  base::Clock* clock = nullptr;   // outlives the service
  // The gallery for a person's samples; null (or none) while recognition
  // is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery{};
};

// A person's body and skeleton samples per view class, and the classes the
// home sees that the person still lacks.
struct PersonViewCounts {
  std::map<std::string, int64_t> counts{};  // level, high, steep, unknown
  std::vector<std::string> missing{};       // of level, high, steep, in that order
};

class ViewService {
 public:
  explicit ViewService(ViewServiceOptions options);
  ViewService(const ViewService&) = delete;
  ViewService& operator=(const ViewService&) = delete;

  // One reading of camera did at the box centre (px, py), fractions of the
  // picture. Gives the class ("level" under 30 degrees, "high" under 55,
  // "steep"; empty when the prior refines nothing) and elevation of the
  // prior before this reading, and the scene elevation there (0 for none).
  // With learn set, a valid, upright reading with legs is learned; the
  // first such reading 60 s or more after the last flush (or before it:
  // the clock went back) flushes.
  ViewReading Observe(std::string_view did, const view::Estimate& e, bool learn, float px, float py);
  // The samples with their view, elevation and scene filled by Observe,
  // for those whose view is empty and that have a position or a valid
  // reading; the others unchanged.
  std::vector<xcam::Sample> Label(std::string_view did, std::vector<xcam::Sample> samples, bool learn);
  // Stores the changed priors now. A store failure is logged ("camera view
  // not stored", did, kind); that camera is stored again when it learns
  // again.
  void Flush();

  // The household's view mix: per class its share of all cameras' weight;
  // empty with no learned camera.
  std::map<std::string, double> Seen();
  // Per camera with weight, by camera id: {"did", "frames", "views"}; an
  // empty array when none.
  json::Json Status();
  // {"home": Seen rounded to two decimals, "cameras": Status}.
  json::Json ViewsStatus();

  // The counts of the person's samples (types body and skeleton, not
  // rejected) by their guided view, and the missing classes.
  PersonViewCounts PersonViews(const std::vector<gallery::Sample>& samples);
  // The person JSON with "views", "missing_views" and the same two inside
  // "coverage" (when it is absent, null or an object); the value unchanged
  // when the gallery cannot list the person's samples or it is no object.
  // Never throws.
  json::Json WithViews(const std::string& person_id, const json::Json& person);

 private:
  using Encoded = std::vector<std::pair<std::string, std::string>>;  // did, prior JSON
  // Encodes the dirty priors, empties the set and moves saved_ms_ to now_ms.
  Encoded TakeDirtyLocked(int64_t now_ms);
  // Writes what one flush took, unless a later flush already wrote that camera.
  void Write(uint64_t flush, const Encoded& priors, int64_t now_ms);

  ViewServiceOptions o_;

  std::mutex mu_;  // guards priors_, dirty_, saved_ms_, flushes_
  std::map<std::string, view::Prior, std::less<>> priors_;
  std::set<std::string, std::less<>> dirty_;
  int64_t saved_ms_ = 0;
  uint64_t flushes_ = 0;  // numbers the flushes, so writes land in order

  std::mutex write_mu_;                      // guards written_; held while writing
  std::map<std::string, uint64_t> written_;  // camera -> the flush last written
};

}  // namespace tavrel::worker
