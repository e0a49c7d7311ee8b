// Guided enrolment sessions: one person in front of one camera, coached by
// the coverage engine through the views the person's samples still lack.
// At most one session runs on the hub; it lives in memory only, and its
// captures (crops, JPEGs, embeddings, skeletons) are dropped when it ends.
// They never reach a log line ("guided status" and the end line carry
// states and counts) nor anyone but the starter.
//
// How handlers get at the sessions: every guided route is a member of
// Guided (the service below), bound in its BindRoutes or in the bind
// function of the file that defines it. A handler finds the running session
// through state() (GuidedState::Running), takes the session's mu for every
// field, publishes with PublishLocked under that lock, and ends a session
// with End (EndGuided). The options give the worker's clock, store,
// gallery, view priors, enrolment and task group. Handlers in other files
// are members declared here; add their declarations next to the others.
//
// Locks: GuidedState::mu guards only sess and is never held while a
// session's mu is taken. A session's mu guards its fields and the coverage
// engine; vision and model calls run without it. A subscriber's and the
// frame slot's mutexes are leaves: held for one push or pop only.
//
// Threads: the start handler and the other handlers on request tasks; one
// session task (RunGuided) per session on the worker's task group; the
// frame callback on the analysis service's camera task (never blocks);
// speaker calls on tasks of their own; GuidedYield on the gallery's job
// runner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/json_fwd.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "vision/guided/analyze.h"
#include "vision/guided/coverage.h"
#include "vision/pipeline/watchers.h"
#include "worker/hub/config.h"

namespace tavrel::analysis {
class Service;
class Vision;
}  // namespace tavrel::analysis
namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

class RouteBindings;
class TagEnrolment;
class ViewService;

// A session expires this long after its last activity.
inline constexpr int64_t kGuidedIdleMs = 180'000;
// The session task's ticker.
inline constexpr int64_t kGuidedTickMs = 500;
// GuidedYield's step and its longest wait.
inline constexpr int64_t kGuidedYieldStepMs = 100;
inline constexpr int64_t kGuidedYieldMaxMs = 300'000;
// The speaker hears at most one cue per this span.
inline constexpr int64_t kGuidedSpeakEveryMs = 4'000;
// A "guided status" line at least this often.
inline constexpr int64_t kGuidedLogEveryMs = 5'000;

// The session's models and the frames of its camera: the configured hook,
// or the worker's own adapter over the loaded vision and analysis service.
class GuidedVision {
 public:
  virtual ~GuidedVision() = default;
  // The faces finder, pose estimator and embedder of one session.
  virtual guided::Vision Vision() = 0;
  // Registers fn for every frame analysed for the camera and gives the
  // stop function (callable more than once, from any task). Throws when
  // the camera is not analysed.
  virtual std::function<void()> Watch(const std::string& did, vision::pipeline::WatchFn fn) = 0;
};

// Wakes one waiter sleeping on the worker clock. A std::stop_source fires
// once, so each Sleep takes a fresh one; a Kick that comes while nobody
// sleeps makes the next Sleep return at once, so no kick is lost between
// the waiter's check and its sleep.
class GuidedWake {
 public:
  // Wakes the sleeper, or the next one.
  void Kick();
  // Sleeps until the clock reads until_ms, a Kick, or stop; false when stop
  // was requested.
  bool Sleep(base::Clock& clock, int64_t until_ms, std::stop_token stop);

 private:
  std::mutex mu_;
  bool kicked_ = false;                       // guarded by mu_
  std::optional<std::stop_source> sleeping_;  // guarded by mu_
};

// The queue of one open event stream: compact JSON status events, newest
// kept. Offer never waits; Pop never blocks.
class GuidedSubscriber {
 public:
  static constexpr size_t kCapacity = 8;

  // Adds msg; when full the oldest message is dropped first. Kicks wake().
  void Offer(std::string msg);
  std::optional<std::string> Pop();
  size_t Size();
  // Kicked on every Offer and when the session ends.
  GuidedWake& wake() { return wake_; }

 private:
  std::mutex mu_;
  std::deque<std::string> msgs_;  // guarded by mu_
  GuidedWake wake_;
};

// One guided session. Fields set at creation never change; the rest are
// guarded by mu.
struct GuidedSession {
  // Set at creation.
  std::string id;      // "gse_" + 16 lower-case hex digits
  std::string person;  // the gallery person enrolled
  std::string did;     // the normalised camera
  std::string lang;    // "en" or "vi"
  std::string viewer;  // the starting viewer's grant id; empty for the owner
  guided::Vision vision;
  int64_t started = 0;  // worker clock, Unix ms
  base::Signal done;    // fired once when the session ends
  // The session task was started; task_done fires when it has returned,
  // so the end at recognition's close can wait for its model calls.
  std::atomic<bool> has_task{false};
  base::Signal task_done;
  // Rounds the task has handled (ticks and frames): what tests wait on.
  std::atomic<int64_t> rounds{0};

  // The frame slot: the newest frame only. Its own leaf lock, so the
  // camera task never waits on the session lock.
  std::mutex frame_mu;
  std::optional<vision::pipeline::WatchFrame> frame;  // guarded by frame_mu
  GuidedWake wake;                                    // the session task's: kicked by frames and the end

  std::mutex mu;
  guided::Coverage m{0, {}};
  std::string last;        // the last published status event
  int64_t active = 0;      // last activity; expiry counts from it
  int64_t last_frame = 0;  // clock time a frame was last analysed or held back
  int64_t last_seen = 0;   // frame time (ms) of the last frame taken
  int64_t due = 0;         // pacing: earliest frame time of the next analysed frame
  int64_t hd_at = 0;       // HD wait
  bool hd_seen = false;
  int64_t no_hd = 0;  // frames held back waiting for HD
  int64_t pub_at = 0;
  int64_t engine_at = 0;  // the latest time handed to the engine
  std::set<std::shared_ptr<GuidedSubscriber>> subs;
  std::function<void()> stop;  // stops the frame watch; cleared once called
  bool ended = false;
  bool finishing = false;  // a finish is storing the captures; a second one is refused
  std::string end_msg;  // the end event's JSON
  // The status log's bookkeeping.
  std::string log_key;
  int64_t log_at = 0;
  int64_t analysed = 0;  // frames since the last line with fps
  int64_t totals = 0;    // statuses through the status log
  std::map<std::string, int64_t> reasons;
  // The speaker's.
  std::string said;
  int64_t said_at = 0;
};

// The hub-wide state: which session runs.
class GuidedState {
 public:
  // The running session, or null.
  std::shared_ptr<GuidedSession> Running();
  // Makes s the running one, or gives the running session when one is.
  std::shared_ptr<GuidedSession> Claim(std::shared_ptr<GuidedSession> s);
  // Clears sess when it is s.
  void Release(const GuidedSession& s);

 private:
  std::mutex mu_;
  std::shared_ptr<GuidedSession> sess_;  // guarded by mu_
};

// A session is running.
bool GuidedActive(GuidedState& state);
// The gallery job runner's yield after each item: lets other tasks run,
// then sleeps in 100 ms steps on clock while a session runs, at most 300 s
// from the call, or until stop.
void GuidedYield(GuidedState& state, base::Clock& clock, std::stop_token stop);
// With s.mu held: the status event of st (plus session_id and expires_at)
// becomes s.last, s.pub_at = now_ms, and every subscriber is offered it.
void PublishLocked(GuidedSession& s, int64_t now_ms, const guided::CoverageStatus& st);
// Sends s.last again to every subscriber; s.mu held.
void RepublishLocked(GuidedSession& s, int64_t now_ms);
// Ends s once: sess cleared when it is s, the watch stopped, the end
// message made, the end line logged, the engine replaced and done fired.
// Later calls do nothing. Takes state's lock, then (not nested) s.mu.
void EndGuided(GuidedState& state, GuidedSession& s, base::Clock& clock, std::string_view reason,
               std::string_view job_id = {});
// Ends the running session, if any, with "canceled", and waits for its
// task to return.
void EndAllGuided(GuidedState& state, base::Clock& clock);
// The "guided status" line step, s.mu held: obs and frame are null on a
// tick.
void LogGuided(GuidedSession& s, const guided::FrameObs* obs, int64_t now_ms, const guided::CoverageStatus& st,
               const vision::pipeline::WatchFrame* frame);

// The start body: strict, each key optional.
struct GuidedStartBody {
  std::string did{};
  std::string lang{};
  std::vector<std::string> buckets{};
  bool missing = false;
  uint64_t track_id = 0;
};
// Throws json::DecodeError for another key or a wrong type.
GuidedStartBody ReadGuidedStart(const json::Json& v);
// The checks that need nothing else, in order: lang (empty becomes "en"),
// buckets with missing, unknown buckets. The refusal's message, or empty.
std::string CheckGuidedStart(GuidedStartBody& body);

// Rounded to two decimals, halves away from zero.
double GuidedRound2(double v);
// "gse_" followed by 16 lower-case hex digits from the secure source.
std::string NewGuidedID();
// The current grant id of the shared viewer making r; empty for the owner.
std::string ViewerKey(const httpserver::Request& r);
// The HD wait (s.mu held): false when the frame is held back.
bool WaitsForHD(GuidedSession& s, const vision::pipeline::WatchFrame& f, int64_t now_ms);
// Pacing: whether a frame at frame_ms is due; advances due when it is.
bool GuidedDue(int64_t& due, int64_t frame_ms, int degrade);

struct GuidedOptions {
  base::Clock* clock = nullptr;   // the worker's; required
  store::Store* store = nullptr;  // required
  GuidedState* state = nullptr;   // the worker's; outlives the service; required
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery{};
  // Why recognition is not loaded (empty when it is).
  std::function<std::string()> vision_why{};
  // The loaded vision set-up and the running analysis service; null when none.
  std::function<analysis::Vision*()> vision{};
  std::function<std::shared_ptr<analysis::Service>()> service{};
  std::shared_ptr<GuidedVision> guided_vision{};  // the configuration's hook
  GuidedSpeaker speaker{};                        // the configuration's hook
  bool face_embed = false;                        // the configuration embeds faces itself
  // The camera's recorded online state; none when it has no record.
  std::function<std::optional<bool>(const std::string& did)> online{};
  // Runs fn on the worker's task group (the session task, speaker calls).
  std::function<void(std::function<void(std::stop_token)>)> start{};
  ViewService* views = nullptr;       // the camera view priors
  TagEnrolment* enrolment = nullptr;  // the worker's StartEnrollment
};

// Both outputs of GuidedVisionFor.
struct GuidedVisionChoice {
  std::shared_ptr<GuidedVision> vision{};  // null when none
  std::string reason{};                    // why none
};

// The guided service: the sessions' start, task and ending.
class Guided {
 public:
  explicit Guided(GuidedOptions options);

  void BindRoutes(RouteBindings& b);

  void HandleGuidedStart(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The stream, trust, target, cancel (guided_control.cpp, guided_stream.cpp)
  // and finish (guided_finish.cpp) rows.
  void BindControlRoutes(RouteBindings& b);
  // The running session named by the path's gsid that r may reach; null
  // after answering 404 "no such guided session".
  std::shared_ptr<GuidedSession> GuidedOf(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void HandleGuidedEvents(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGuidedTrust(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGuidedTarget(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGuidedCancel(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGuidedFinish(httpserver::ResponseWriter& w, httpserver::Request& r);

  // The configured hook, else the worker's own adapter when the stack can
  // serve one, else none with its reason.
  GuidedVisionChoice GuidedVisionFor() const;

  // The session's frame callback: newest frame wins, never blocks.
  static void OfferFrame(GuidedSession& s, const vision::pipeline::WatchFrame& f);
  // The session's task until done or expiry.
  void RunGuided(std::stop_token stop, const std::shared_ptr<GuidedSession>& s);
  // After each analysed frame, s.mu held.
  void SpeakGuided(GuidedSession& s, int64_t now_ms, const guided::CoverageStatus& st);

  void End(GuidedSession& s, std::string_view reason, std::string_view job_id = {}) {
    EndGuided(*o_.state, s, *o_.clock, reason, job_id);
  }
  GuidedState& state() { return *o_.state; }
  const GuidedOptions& options() const { return o_; }

 private:
  // One tick of the session task; true when the session expired.
  bool Tick(GuidedSession& s);
  void Frame(GuidedSession& s, vision::pipeline::WatchFrame f);

  GuidedOptions o_;
};

}  // namespace tavrel::worker
