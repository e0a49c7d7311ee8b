#include "vision/gallery/event_hub.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tavrel::gallery {
namespace {

// Every event is kept until the bound: a reader that is behind still sees
// each step (a "quality" or "update" progress) and not only the last.
void AppendBounded(std::deque<Event>& list, const Event& e) {
  if (list.size() >= kMaxEvents) {
    auto it = std::find_if(list.begin(), list.end(), [](const Event& x) { return x.type == "progress"; });
    if (it == list.end()) it = std::find_if(list.begin(), list.end(), [](const Event& x) { return x.type != "done"; });
    if (it != list.end()) list.erase(it);
  }
  list.push_back(e);
}

}  // namespace

void to_json(json::Json& j, const Event& e) {
  j = json::Json::object();
  j["done"] = e.done;
  j["total"] = e.total;
  if (!e.step.empty()) j["step"] = e.step;
  if (!e.sample_id.empty()) j["id"] = e.sample_id;
  if (!e.status.empty()) j["status"] = e.status;
  if (!e.reason.empty()) j["reason"] = e.reason;
  if (e.job) j["job"] = *e.job;
}

struct Subscription::State {
  std::weak_ptr<EventHub::Core> hub;
  std::mutex mu;  // guards pending, ended
  std::condition_variable_any changed;
  std::deque<Event> pending;
  bool ended = false;

  void End() {
    std::lock_guard lock(mu);
    ended = true;
    pending.clear();
    changed.notify_all();
  }
};

struct EventHub::Core {
  struct Topic {
    std::deque<Event> history;
    std::unordered_set<std::shared_ptr<Subscription::State>> subs;
  };
  std::mutex mu;  // guards everything below
  std::unordered_map<std::string, Topic> topics;
  std::unordered_set<std::shared_ptr<Subscription::State>> subs;
  bool closed = false;

  Subscription StartLocked(const std::deque<Event>& events) {
    auto s = std::make_shared<Subscription::State>();
    s->hub = weak_from_this_core;
    s->pending = events;
    subs.insert(s);
    return Subscription(s);
  }
  std::weak_ptr<Core> weak_from_this_core;
};

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Subscription::~Subscription() { Stop(); }

Subscription::Recv Subscription::Next(Event& out, std::chrono::milliseconds timeout, std::stop_token stop) {
  if (!state_) return Recv::kEnd;
  std::unique_lock lock(state_->mu);
  bool ready = state_->changed.wait_for(lock, stop, timeout, [&] { return state_->ended || !state_->pending.empty(); });
  if (!ready) return Recv::kTimeout;
  if (state_->ended) return Recv::kEnd;
  out = std::move(state_->pending.front());
  state_->pending.pop_front();
  if (out.type == "done") state_->ended = true;
  return Recv::kEvent;
}

void Subscription::Stop() {
  if (!state_) return;
  if (auto hub = state_->hub.lock()) {
    std::lock_guard lock(hub->mu);
    hub->subs.erase(state_);
    for (auto& [id, topic] : hub->topics) topic.subs.erase(state_);
  }
  state_->End();
  state_.reset();
}

EventHub::EventHub() : core_(std::make_shared<Core>()) { core_->weak_from_this_core = core_; }

EventHub::~EventHub() { Close(); }

void EventHub::Open(const std::string& job_id) {
  std::lock_guard lock(core_->mu);
  if (!core_->closed) core_->topics.try_emplace(job_id);
}

void EventHub::Drop(const std::string& job_id) {
  std::lock_guard lock(core_->mu);
  core_->topics.erase(job_id);
}

void EventHub::Publish(const std::string& job_id, const Event& event) {
  std::lock_guard lock(core_->mu);
  auto it = core_->topics.find(job_id);
  if (it == core_->topics.end()) return;
  AppendBounded(it->second.history, event);
  for (const auto& s : it->second.subs) {
    std::lock_guard sub_lock(s->mu);
    if (s->ended) continue;
    AppendBounded(s->pending, event);
    s->changed.notify_all();
  }
  if (event.type == "done") core_->topics.erase(it);
}

std::optional<Subscription> EventHub::Subscribe(const std::string& job_id) {
  std::lock_guard lock(core_->mu);
  auto it = core_->topics.find(job_id);
  if (core_->closed || it == core_->topics.end()) return std::nullopt;
  Subscription sub = core_->StartLocked(it->second.history);
  it->second.subs.insert(sub.state_);
  return sub;
}

std::optional<Subscription> EventHub::Deliver(std::vector<Event> events) {
  std::lock_guard lock(core_->mu);
  if (core_->closed) return std::nullopt;
  return core_->StartLocked(std::deque<Event>(events.begin(), events.end()));
}

void EventHub::Close() {
  std::lock_guard lock(core_->mu);
  core_->closed = true;
  core_->topics.clear();
  for (const auto& s : core_->subs) s->End();
  core_->subs.clear();
}

}  // namespace tavrel::gallery
