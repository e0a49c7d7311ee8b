// The event tee: the one publisher through which analysis events leave the
// event engine. Events of known people also go to check-ins; with an event
// reviewer, events with an id go to it (its alert path when the event has
// the key "alert", null included); everything else goes to the state hub
// unchanged, and, when it is an event row (id, did, kind, start_ms, end_ms,
// open), to recording's clips as well (with a reviewer, the reviewer
// reports the events it recomputes).
//
// Threads: PublishEvent runs on whatever task publishes and never waits;
// the hub holds only its own lock, briefly, and the reviewer and check-in
// hooks must not wait either; the clips hook may take recording's lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "analysis/publisher.h"
#include "base/json_fwd.h"

namespace tavrel::recording {
struct Event;
}

namespace tavrel::worker {

// The viewers' state hub as events reach it.
class EventHub {
 public:
  virtual ~EventHub() = default;
  // Publishes the event with an operation ("" for a plain event); throws
  // the hub's refusal.
  virtual void PublishEventOp(const json::Json& event, std::string_view op) = 0;
};

// The reviewer that merges per-track rows into displayed events.
class EventReviewer {
 public:
  virtual ~EventReviewer() = default;
  virtual void Observe(const std::string& event_id) = 0;
  virtual void Alert(const std::string& event_id, const json::Json& alert) = 0;
};

// The event engine's publisher.
class EventTee final : public analysis::Publisher {
 public:
  using ClipsHook = std::function<void(const recording::Event&)>;
  // reviewer may be null (no reviewer runs); checkin_observe and clips may
  // be empty.
  EventTee(EventHub& hub, EventReviewer* reviewer, std::function<void(const std::string&)> checkin_observe,
           ClipsHook clips = {})
      : hub_(hub), reviewer_(reviewer), checkin_(std::move(checkin_observe)), clips_(std::move(clips)) {}
  // Routes one event; throws only the hub's refusal.
  void PublishEvent(const json::Json& event) override;

 private:
  EventHub& hub_;
  EventReviewer* reviewer_;
  std::function<void(const std::string&)> checkin_;
  ClipsHook clips_;
};

}  // namespace tavrel::worker
