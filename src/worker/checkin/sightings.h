// Presence from what the cameras see and from the passing of time: a known
// person sighted on a camera of a check-in point keeps their last-seen
// time, starts a presence session at a presence point after the minimum
// dwell, crosses two-camera doors and is taken back into a session they
// seemed to leave; the presence step turns people no longer seen into
// maybe_left with a provisional out, and later into absent with that out
// made final.
//
// Threads: any. Sight and Tick take the check-in lock themselves, do their
// store writes under it, and publish and run the follow-ups after it is
// released. Names never reach a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checkin/point.h"
#include "checkin/settings.h"
#include "store/events.h"
#include "worker/checkin/presence.h"

namespace tavrel::worker {

// A present person unseen this long may become maybe_left.
inline constexpr int64_t kUnseenMs = 60'000;
// A gap longer than this ends a presence-session candidate.
inline constexpr int64_t kCandidateGapMs = 5'000;
// Sightings in a row on one side before a door side counts.
inline constexpr int64_t kDoorRun = 3;
// A mere sighting stores the record at most this often.
inline constexpr int64_t kSightFlushMs = 15'000;

struct SightingsOptions {
  Presence* presence = nullptr;  // outlives this; its store, clock, zone and state
  // The stored points in order; throws the store's failure.
  std::function<std::vector<checkin::Point>()> points = {};
  // The person's people groups; empty when unknown.
  std::function<std::vector<std::string>(const std::string& person_id)> groups_of = {};
};

class Sightings {
 public:
  explicit Sightings(SightingsOptions options) : o_(std::move(options)) {}

  // The person of ev, in those groups, seen by the camera did at times
  // (Unix ms, any order). Nothing happens without a person, an event or a
  // time, or when no point on the camera shares a group with the person.
  void Sight(const std::vector<checkin::Point>& points, const std::string& did, const store::Event* ev,
             const std::string& person, const std::vector<std::string>& groups, std::span<const int64_t> times);
  // The crossing of a two-camera door p by the sightings; what was written,
  // or none.
  std::optional<Written> CamDoorSight(const CheckinState::Locked& l, PersonDay& d, const std::string& did,
                                      const store::Event& ev, const std::string& person, const checkin::Point& p,
                                      std::span<const int64_t> times, const checkin::Settings& settings);
  // The presence step: skipped whole when the points cannot be read.
  void Tick();

 private:
  // The presence session of an absent person at the first presence point
  // among candidates that the camera watches; none unless its in was tried.
  std::optional<Written> Session(const CheckinState::Locked& l, PersonDay& d,
                                 const std::vector<const checkin::Point*>& cands, const std::string& did,
                                 const store::Event& ev, const std::string& person, int64_t first, int64_t last,
                                 const checkin::Settings& settings);

  SightingsOptions o_;
};

}  // namespace tavrel::worker
