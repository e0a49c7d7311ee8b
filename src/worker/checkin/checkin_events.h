// Check-ins from published events: each "person_known" event the event tee
// hands over is taken up once an hour, matched against the check-in points,
// and written as a "seen" check-in (or a review item when the recognition
// is doubtful) at every point that accepts it; then the sighting goes on to
// presence.
//
// Threads: Observe runs synchronously on the publisher's task; done_mu_
// guards the taken-up map alone, the check-in lock is held only around each
// Generate, and announcing and the sighting run without it.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "checkin/point.h"
#include "store/events.h"
#include "worker/checkin/presence.h"

namespace tavrel::worker {

// Event ids remembered as taken up: an hour of them, at most this many.
inline constexpr size_t kMaxDoneEvents = 65'536;

struct CheckinEventsOptions {
  Presence* presence = nullptr;  // outlives the service; its store, clock and zone
  // The stored points in order; throws the store's failure.
  std::function<std::vector<checkin::Point>()> points = {};
  // Keeps the identified event for the track feed; may be empty.
  std::function<void(const store::Event&)> remember_identified = {};
  // The person's display name; empty when unknown.
  std::function<std::string(const std::string& person_id)> person_name = {};
  // Presence's sighting of the event at its times; may be empty.
  std::function<void(const std::vector<checkin::Point>&, const store::Event&, const std::vector<int64_t>& times_ms)>
      sight = {};
  size_t max_done = kMaxDoneEvents;
};

struct Generated {
  std::optional<store::Checkin> c = std::nullopt;  // written, possibly with an error of the days
  std::vector<std::string> deleted = {};           // a provisional out the move removed
  std::exception_ptr error = nullptr;
};

class CheckinEvents {
 public:
  explicit CheckinEvents(CheckinEventsOptions options) : o_(std::move(options)) {}

  // Takes up the stored event of that id; failures are logged.
  void Observe(const std::string& event_id);
  // Writes the event's check-in of kind at the point unless one of it, or
  // one of the person within the point's dedupe window, exists; a review
  // item instead when the confidence is doubtful.
  Generated Generate(const CheckinState::Locked& l, const std::string& kind, int64_t at_ms, const std::string& name,
                     double threshold, const checkin::Point& p, const store::Event& ev);

 private:
  // Whether the event is new here; remembers it.
  bool TakeUp(const std::string& event_id);

  CheckinEventsOptions o_;
  std::mutex done_mu_;
  std::unordered_map<std::string, int64_t> done_;      // event id -> when taken up
  std::deque<std::pair<int64_t, std::string>> order_;  // the same, oldest first
};

}  // namespace tavrel::worker
