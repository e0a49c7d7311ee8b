// The job event hub: one topic per live job with the job's events so far,
// and any number of subscribers, each with its own pending list, so a
// publisher never waits for a reader.
//
// A subscriber receives the topic's history first, then each new event in
// order; its stream ends right after a "done" event, after Stop, or when the
// hub closes. Readers pull (Subscription::Next), so no task runs per
// subscriber and Close has nothing to join: it ends every subscription, also
// those whose reader stopped reading, and wakes any reader that waits.
//
// Bounds: a topic's history and a subscriber's pending list hold at most
// kMaxEvents events, every one kept until then; when the list is full the
// oldest "progress" event goes, else the oldest "sample" event. "done" is
// always kept.
//
// Thread-safe. Lock order: the hub's lock, then a subscriber's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json_fwd.h"
#include "vision/gallery/job.h"

namespace tavrel::gallery {

// One job event: "progress" (done, total, step), "sample" (sample id,
// status, reason) or "done" (the final job).
struct Event {
  std::string type{};
  int64_t done = 0;
  int64_t total = 0;
  std::string step{};
  std::string sample_id{};
  std::string status{};
  std::string reason{};
  std::shared_ptr<const Job> job{};
};

// The type is not written; empty texts and an absent job are left out.
void to_json(json::Json& j, const Event& e);

inline constexpr size_t kMaxEvents = 1024;

class EventHub;

class Subscription {
 public:
  enum class Recv { kEvent, kEnd, kTimeout };
  // An empty stream: Next answers kEnd at once.
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  // Waits up to timeout (or until stop) for the next event.
  Recv Next(Event& out, std::chrono::milliseconds timeout, std::stop_token stop = {});
  // Ends the stream and leaves the hub; more calls do nothing.
  void Stop();

 private:
  friend class EventHub;
  struct State;
  explicit Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class EventHub {
 public:
  EventHub();
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Creates an empty topic unless one exists or the hub is closed.
  void Open(const std::string& job_id);
  // Removes the topic; its subscribers are not told.
  void Drop(const std::string& job_id);
  // Appends to the topic's history and every subscriber's list; a "done"
  // event ends the topic. Without a topic the event is discarded. Never
  // blocks on a reader.
  void Publish(const std::string& job_id, const Event& event);
  // A subscriber of the topic, starting with its history; nothing when there
  // is no topic or the hub is closed.
  std::optional<Subscription> Subscribe(const std::string& job_id);
  // A subscriber of these events alone; nothing when the hub is closed.
  std::optional<Subscription> Deliver(std::vector<Event> events);
  // Ends every topic and subscription; later calls of the others do nothing.
  void Close();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tavrel::gallery
