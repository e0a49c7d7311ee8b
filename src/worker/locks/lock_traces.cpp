// The history behind the decision hook and the lock callback, the trace
// writer and the trace routes.
#include "worker/locks/lock_traces.h"

#include <utility>

#include "base/log.h"
#include "httpserver/reply.h"
#include "locks/definition.h"
#include "locks/tuning.h"
#include "store/recording.h"
#include "worker/hub/periodic.h"
#include "worker/hub/principal.h"
#include "worker/hub/routes.h"
#include "worker/hub/task_group.h"
#include "worker/locks/lock_traces_query.h"
#include "worker/locks/lock_tuning.h"

namespace tavrel::worker {
namespace {

// The clip window around the event that a trace points at.
constexpr int64_t kClipMs = 5000;

template <class List>
void DropFront(List& list, size_t most, int64_t newest_ms, int64_t span_ms) {
  while (!list.empty() && (list.size() > most || newest_ms - list.front().at_ms > span_ms)) list.pop_front();
}

template <class Map>
void EmptyWhenFull(Map& m) {
  if (m.size() > kHistoryLocks) m.clear();
}

}  // namespace

// The ring.

void LockTraces::Ring::Add(const locks::TraceDecision& d) {
  std::lock_guard lk(mu_);
  const size_t cap = items_.size();
  // Indices wrap by comparison: the per-frame path divides nothing.
  const auto next = [cap](size_t i) { return i + 1 == cap ? 0 : i + 1; };
  if (size_ == cap) {
    items_[head_] = d;  // the oldest goes
    head_ = next(head_);
  } else {
    const size_t tail = head_ + size_;
    items_[tail >= cap ? tail - cap : tail] = d;
    ++size_;
  }
  while (size_ > 0 && d.at_ms - items_[head_].at_ms > kHistoryMs) {
    head_ = next(head_);
    --size_;
  }
}

size_t LockTraces::Ring::Size() {
  std::lock_guard lk(mu_);
  return size_;
}

std::vector<locks::TraceDecision> LockTraces::Ring::Copy() {
  std::lock_guard lk(mu_);
  std::vector<locks::TraceDecision> out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.push_back(items_[(head_ + i) % items_.size()]);
  return out;
}

// Lifetime.

LockTraces::LockTraces(LockTracesOptions options)
    : opts_(std::move(options)),
      store_(*opts_.store),
      clock_(*opts_.clock),
      after_(opts_.after.count() > 0 ? opts_.after : kTraceAfter) {}

LockTraces::~LockTraces() { Close(); }

void LockTraces::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/locks/metrics", this, &LockTraces::HandleLockMetrics);
  b.Bind("GET", "/v1/locks/traces", this, &LockTraces::HandleLockTraces);
  b.Bind("GET", "/v1/locks/traces/{id}", this, &LockTraces::HandleLockTrace);
}

void LockTraces::Start(Periodic& periodic) {
  {
    std::lock_guard lk(write_mu_);
    if (closed_ || remove_hook_) return;
    remove_hook_ = lock::AddDecisionHook([this](const lock::Decision& d) { Decision(d); });
  }
  periodic.Every(kTuneCheckEvery, kTuneCheckEvery, [this](std::stop_token stop) { TuneCheck(stop); });
  periodic.Every(kLockMetricsEvery, kLockMetricsEvery, [this](std::stop_token stop) {
    if (!stop.stop_requested()) Hourly();
  });
}

void LockTraces::Close() {
  std::function<void()> remove;
  {
    std::unique_lock lk(write_mu_);
    closed_ = true;
    remove = std::exchange(remove_hook_, {});
  }
  // Without write_mu_: removal waits for the hooks running now, which
  // take only the stripes' locks.
  if (remove) remove();
  stop_.request_stop();
  std::unique_lock lk(write_mu_);
  drained_.wait(lk, [this] { return !draining_; });
  queue_.clear();
}

// The history.

LockTraces::Stripe& LockTraces::StripeOf(std::string_view lock_id) {
  return dec_[std::hash<std::string_view>{}(lock_id) % kStripes];
}

void LockTraces::EmptyDecisions() {
  std::array<std::unique_lock<std::shared_mutex>, kStripes> all;
  for (size_t i = 0; i < kStripes; ++i) all[i] = std::unique_lock(dec_[i].mu);
  // Another caller may have emptied it meanwhile.
  if (dec_locks_.load() <= kHistoryLocks) return;
  for (auto& s : dec_) s.rings.clear();
  dec_locks_ = 0;
}

void LockTraces::Decision(const lock::Decision& d) {
  const locks::TraceDecision t = locks::FromDecision(d);
  Stripe& s = StripeOf(d.lock_id);
  // More than 256 locks: the history starts again empty.
  if (dec_locks_.load(std::memory_order_relaxed) > kHistoryLocks) EmptyDecisions();
  {
    std::shared_lock lk(s.mu);
    if (auto it = s.rings.find(d.lock_id); it != s.rings.end()) return it->second.Add(t);
  }
  std::lock_guard lk(s.mu);
  auto [it, added] = s.rings.try_emplace(d.lock_id);
  if (added) ++dec_locks_;
  it->second.Add(t);
}

void LockTraces::TraceLock(const analysis::LockUpdate& u) {
  if (u.lock_id.empty()) {
    // The people near the camera's locks (possibly none).
    std::lock_guard lk(mu_);
    EmptyWhenFull(people_);
    for (const auto& p : u.people) {
      auto& list = people_[p.lock_id];
      list.push_back({u.at_ms, p.track_id, p.state, p.distance, p.speed});
      DropFront(list, kHistoryPeople, u.at_ms, kHistoryMs);
    }
    return;
  }
  if (u.event_id.empty()) {
    if (u.state.empty()) return;
    std::lock_guard lk(mu_);
    EmptyWhenFull(states_);
    auto& list = states_[u.lock_id];
    list.push_back({u.state, u.at_ms});
    while (list.size() > kHistoryStates) list.pop_front();
    return;
  }
  bool start = false;
  {
    std::lock_guard lk(write_mu_);
    if (closed_) return;
    if (queue_.size() >= kPendingTraces) {
      // A storm of events: the oldest waiting traces are enough to learn from.
      ++dropped_;
      return;
    }
    queue_.push_back({u, clock_.NowMs() + after_.count()});
    start = !draining_;
    draining_ = true;
  }
  if (!start) return;
  try {
    if (opts_.tasks == nullptr) throw Error("locks: no task group for the trace writer");
    opts_.tasks->Start([this](std::stop_token group) { Drain(group); });
  } catch (const std::exception&) {
    std::lock_guard lk(write_mu_);
    queue_.clear();
    draining_ = false;
    drained_.notify_all();
  }
}

size_t LockTraces::Pending() {
  std::lock_guard lk(write_mu_);
  return queue_.size();
}

size_t LockTraces::HeldDecisions(std::string_view lock_id) {
  Stripe& s = StripeOf(lock_id);
  std::shared_lock lk(s.mu);
  auto it = s.rings.find(lock_id);
  return it == s.rings.end() ? 0 : it->second.Size();
}

// The writer: one task while traces wait. Every trace waits the same delay,
// so the queue is in the order they fall due.
void LockTraces::Drain(std::stop_token group) {
  std::stop_callback on_stop(group, [this] { stop_.request_stop(); });
  for (;;) {
    std::optional<Queued> next;
    uint64_t dropped = 0;
    {
      std::lock_guard lk(write_mu_);
      dropped = std::exchange(dropped_, 0);
      if (!queue_.empty()) next = queue_.front();
    }
    if (dropped > 0) log::Warn("lock traces dropped", {{"count", int64_t(dropped)}});
    if (!next) {
      std::lock_guard lk(write_mu_);
      // An event queued since the look above is still this writer's.
      if (!queue_.empty()) continue;
      draining_ = false;
      drained_.notify_all();
      return;
    }
    // A stop writes at once what has arrived: the store is still open.
    if (!stop_.stop_requested()) clock_.SleepUntil(next->due_ms, stop_.get_token());
    try {
      WriteTrace(next->update);
    } catch (const std::exception& e) {
      if (!IsSentinel(e, store::kErrNotFound)) {
        log::Warn("lock trace not stored", {{"event_id", next->update.event_id}, {"kind", KindOf(e)}});
      }
    }
    std::lock_guard lk(write_mu_);
    if (!queue_.empty()) queue_.pop_front();
  }
}

void LockTraces::WriteTrace(const analysis::LockUpdate& u) {
  const store::StoredLock row = store::GetLock(store_, u.lock_id);
  locks::TraceInput in;
  in.kind = u.event;
  try {
    in.lock = locks::DecodeWithoutActions(row.definition);
  } catch (const std::exception&) {
    // a definition that does not decode leaves the lock out
  }
  const std::string configured = in.lock ? in.lock->sensitivity : std::string();
  const auto tuning = TuningRecord(store_, row.id);
  in.params.base_sensitivity = configured;
  in.params.sensitivity = locks::TunedSensitivity(tuning, configured);
  in.params.auto_tune_steps = tuning && tuning->base == configured ? tuning->steps : 0;
  std::vector<locks::TraceDecision> decisions;
  std::vector<locks::TraceState> states;
  std::vector<locks::TracePerson> people;
  {
    Stripe& s = StripeOf(row.id);
    std::shared_lock lk(s.mu);
    if (auto it = s.rings.find(row.id); it != s.rings.end()) decisions = it->second.Copy();
  }
  {
    std::lock_guard lk(mu_);
    if (auto it = states_.find(row.id); it != states_.end()) states.assign(it->second.begin(), it->second.end());
    if (auto it = people_.find(row.id); it != people_.end()) people.assign(it->second.begin(), it->second.end());
  }
  in.window = locks::Window(decisions, u.at_ms, u.event);
  in.states = locks::KeptStates(states, u.at_ms);
  in.people = locks::KeptPeople(people, u.at_ms);
  in.track_id = u.track_id;
  in.person_id = u.person_id;
  store::LockTrace t;
  t.event_id = u.event_id;
  t.lock_id = row.id;
  t.did = row.did;
  t.kind = u.event;
  t.at_ms = u.at_ms;
  t.onset_ms = in.window.onset_ms;
  t.sensitivity = in.params.sensitivity;
  t.params = locks::kTraceParamsVersion;
  t.clip_from_ms = u.at_ms - kClipMs;
  t.clip_to_ms = u.at_ms + kClipMs;
  t.trace = json::Dump(locks::TraceDocument(in));
  t.created_ms = clock_.NowMs();
  store::PutLockTrace(store_, t);
}

// The routes.

bool LockTraces::Owner(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const Caller* c = r.Value<Caller>();
  if (c != nullptr && c->role == Role::kOwner && !c->view) return true;
  httpserver::WriteError(w, 403, "forbidden", "only the owner's device may do this");
  return false;
}

json::OrderedJson LockTraces::TraceJson(const store::LockTrace& t, bool with_document) {
  const std::string label = t.Label();
  json::OrderedJson clip = {{"url", nullptr}, {"from_ms", t.clip_from_ms}, {"to_ms", t.clip_to_ms}};
  try {
    for (const auto& part : store::EventClips(store_, t.event_id)) {
      if (part.state != "ready" || part.start_ms > t.clip_to_ms || part.end_ms < t.clip_from_ms) continue;
      clip = {{"url", "/v1/events/" + t.event_id + "/clip"},
              {"from_ms", part.start_ms},
              {"to_ms", part.end_ms},
              {"offset_ms", std::max<int64_t>(0, t.clip_from_ms - part.start_ms)},
              {"part", part.part}};
      break;
    }
  } catch (const std::exception&) {
    // the window without a clip
  }
  json::OrderedJson j = {
      {"event_id", t.event_id},
      {"lock_id", t.lock_id},
      {"did", t.did},
      {"kind", t.kind},
      {"incident_id", t.incident_id.empty() ? json::OrderedJson(nullptr) : json::OrderedJson(t.incident_id)},
      {"at_ms", t.at_ms},
      {"onset_ms", t.onset_ms},
      {"sensitivity", t.sensitivity},
      {"params", t.params},
      {"label", label.empty() ? json::OrderedJson(nullptr) : json::OrderedJson(label)},
      {"clip", std::move(clip)}};
  // Stored JSON that does not decode (a damaged row) shows as null.
  auto stored = [](const std::string& text) {
    try {
      return json::OrderedJson(json::Parse(text));
    } catch (const std::exception&) {
      return json::OrderedJson(nullptr);
    }
  };
  if (!t.auto_tune.empty()) j["auto_tune"] = stored(t.auto_tune);
  if (with_document) j["trace"] = stored(t.trace);
  return j;
}

void LockTraces::HandleLockTraces(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  const TraceQuery q = ReadTraceQuery(r.query);
  if (!q.error.empty()) return httpserver::WriteError(w, 422, "invalid_request", q.error);
  std::vector<store::LockTrace> rows;
  try {
    rows = store::LockTraces(store_, q.filter);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "locks", e);
  }
  json::OrderedJson items = json::OrderedJson::array();
  for (const auto& t : rows) items.push_back(TraceJson(t, false));
  httpserver::WriteOrderedJson(w, 200, {{"items", std::move(items)}});
}

void LockTraces::HandleLockTrace(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  store::LockTrace t;
  try {
    t = store::GetLockTrace(store_, r.PathValue("id"));
  } catch (const std::exception& e) {
    if (IsSentinel(e, store::kErrNotFound)) return httpserver::WriteError(w, 404, "not_found", "no such trace");
    return httpserver::InternalError(w, "locks", e);
  }
  httpserver::WriteOrderedJson(w, 200, TraceJson(t, true));
}

}  // namespace tavrel::worker
