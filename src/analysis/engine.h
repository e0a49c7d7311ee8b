// The event engine: turns the vision pipeline's observations into stored
// event rows (one per person, vehicle or animal track, open while the track
// lasts; one per lock event), takes their pictures, hands track paths, lock
// updates and gestures to the rest of the hub and publishes every published
// row write as its event object (EventJSON) through the Publisher.
//
// Threading: Observe is called from one task (the analysis service's
// delivery task); CloseCamera, Close, SetLook, ReloadRules, TestRule,
// Fired, Cleanup and AlertLatency may come from others. Early-alert timers
// run on the engine's timer task; action runs on its run pool, counted so
// that Close can wait for them (they take no engine lock). Locks, in
// order: obs_mu_ (held for the whole of Observe, CloseCamera, Close,
// SetLook and each early alert, so they never interleave and records
// change only under it), then mu_ (only around the track maps and the rule
// state, never across a store call, a file write, a callback or a
// publish). The callbacks, the look sink and the publisher run on the
// calling task with obs_mu_ held: they must return promptly and must never
// call back into the engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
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

#include "actions/executor.h"
#include "actions/pool.h"
#include "analysis/cleanup.h"
#include "analysis/event_json.h"
#include "analysis/look_sink.h"
#include "analysis/open_event.h"
#include "analysis/publisher.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/zone.h"
#include "live/timer_queue.h"
#include "rules/rule.h"
#include "rules/secrets.h"
#include "store/store.h"
#include "vision/geom/region.h"
#include "vision/lock/approach.h"
#include "vision/pipeline/observer.h"

namespace tavrel::vision::pipeline {
struct TraceSwitch;
}

namespace tavrel::analysis {

using vision::pipeline::Observation;
using vision::pipeline::PathPoint;

// A track's path and identity, for the track feed.
struct TrackPath {
  std::string event_id{};
  std::string did{};
  uint64_t track_id = 0;
  std::string kind{};
  std::string label{};  // "person" unless the kind is "vehicle" or "animal"
  std::string person_id{};
  std::vector<std::string> groups{};
  std::vector<PathPoint> points{};  // none for an identity report
  bool ended = false;               // the track's last report
};

// A lock event (with event and event_id), a lock state (with state) or the
// people near a camera's locks (people, no lock id).
struct LockUpdate {
  std::string did{};
  std::string lock_id{};
  std::string event{};
  std::string event_id{};
  std::string state{};
  uint64_t track_id = 0;
  std::string person_id{};
  int64_t at_ms = 0;
  float shift = 0;
  float meters = 0;
  std::vector<lock::PersonNear> people{};
};

struct GestureEvent {
  std::string did{};
  uint64_t track_id = 0;
  std::string event_id{};  // the track's open event, empty when none
  std::string person_id{};
  std::vector<std::string> groups{};
  float confidence = 0;
  bool masked = false;
  float foot_x = 0, foot_y = 0;  // 0 without a box
  int64_t at_ms = 0;
  int64_t since_ms = 0;  // when the gesture began; at_ms when not given
};

// The displayed event a row belongs to (its own id when not merged) and
// the people that displayed event names already.
struct PushGroup {
  std::string id{};
  std::vector<std::string> people{};
};

// A camera's zones for rules: zone id -> compiled region.
using CameraZones = std::map<std::string, vision::geom::RegionPtr>;

struct EngineConfig {
  store::Store* store = nullptr;     // required; outlives the engine
  std::filesystem::path data_dir{};  // required: root of the event pictures
  Publisher* publisher = nullptr;    // none: nothing is published
  base::Clock* clock = nullptr;      // the engine's "now"; none: the system clock
  // Least spacing of the periodic writes of an open row; 5 s when not positive.
  std::chrono::milliseconds update_every{0};
  NameOf camera_name{};  // none: camera ids are shown
  NameOf person_name{};  // none: no names
  std::function<void(const TrackPath&)> on_track{};
  std::function<void(const LockUpdate&)> on_lock{};
  std::function<void(const GestureEvent&)> on_gesture{};
  // False drops a lock event attributed to that person; none admits all.
  std::function<bool(const std::string& lock_id, const std::string& person_id)> lock_admits{};
  // A known person's groups, for links and appearance decisions.
  std::function<std::vector<std::string>(const std::string& person_id)> person_groups{};

  // Rules. The callbacks below run on the firing task without the state
  // lock; the same promptness rules hold.
  std::chrono::milliseconds early_alert{0};                        // wait of stranger rules without a speed
  const rules::Secrets* rule_secrets = nullptr;                    // none: sealed values read as the mask
  std::optional<base::Zone> location{};                            // none: the machine's zone
  std::function<CameraZones(const std::string& did)> zones{};      // none: no zones
  std::function<std::set<std::string>()> quiet_groups{};           // none: no quiet groups
  std::function<bool()> hide_names{};                              // none: names shown
  std::function<PushGroup(const store::Event& row)> push_group{};  // none: no push groups
  // The executor of rule actions; none: the engine builds its own from the
  // three fields below, with 8 slots, recording into action_runs.
  actions::Executor* actions = nullptr;
  std::function<std::shared_ptr<const actions::Notifier>()> notifier{};
  std::function<bool(const std::string& did)> muted{};
  std::shared_ptr<const actions::Poster> poster{};
  std::shared_ptr<LookSink> look{};  // none: no appearance tracks; SetLook may set one
  // Where slow observations ("obs") and the alert traces of rule runs go;
  // none: the process's switch (Tracer, TAVREL_TRACE). Outlives the engine.
  const vision::pipeline::TraceSwitch* tracing = nullptr;
};

class Engine : public vision::pipeline::Observer {
 public:
  // How long Close lets running action runs finish before it cancels them.
  static constexpr std::chrono::seconds kCloseGrace{12};
  // How long an ended person track stays linkable.
  static constexpr int64_t kLinkableMs = 660'000;

  // Actions of the engine's own executor running at once.
  static constexpr int kSlots = 8;
  // Looks kept of one person track, twice the pipeline's own list: a longer
  // track keeps every other one, the newest included.
  static constexpr size_t kLookSamples = 32;

  // Closes every row left open by an earlier run (and their displayed
  // events); throws the store's error when it cannot. Loads the rules: when
  // that fails the engine is still returned, the error in *rules_error (or
  // logged when that is null).
  static std::unique_ptr<Engine> NewEngine(EngineConfig cfg, std::exception_ptr* rules_error = nullptr);
  // Closes the engine (Close) when that was not done.
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Consumes one observation. Never throws; observations of unknown kinds,
  // of tracks without a record and after Close are dropped. A callback that
  // throws ends the observation with the warning "observation not handled";
  // a failing track report is logged ("track report failed") and passed
  // over, so that the row still closes.
  void Observe(Observation o) override;
  // Closes and publishes the open events of one camera.
  void CloseCamera(const std::string& did);
  // Closes every open event without publishing and waits for the running
  // action runs: kCloseGrace on the engine clock, then cancels them and
  // waits for them to end. Later observations are dropped. Idempotent.
  void Close();

  // Removes the events that ended more than `age` ago on the engine clock
  // (RemoveExpiredEvents). Takes no engine lock; any task.
  CleanupResult Cleanup(std::chrono::milliseconds age);
  // Replaces the look sink (under the observation lock). Person tracks that
  // started before a sink was set never get appearance decisions.
  void SetLook(std::shared_ptr<LookSink> sink);

  // Snapshots of the alert latency recorders; any task.
  analysis::AlertLatency AlertLatency() const { return latency_.Snapshot(); }

  // Reads and opens every stored rule (one that does not decode is skipped
  // and logged); throws the store's error and keeps the previous list.
  // Cooldowns survive. Any task; takes only the state lock, to swap.
  void ReloadRules();
  // Runs the rule's actions on a made-up event; records nothing. On the
  // caller's task, bounded by ctx.
  std::vector<rules::Result> TestRule(const base::Deadline& ctx, const rules::Rule& rule);
  // The ids of the rules fired for an event, open or ended within the last
  // kLinkableMs; empty for any other. Any task.
  std::vector<std::string> Fired(const std::string& event_id);

 private:
  friend class EngineTesting;
  struct TrackKey {
    std::string did;
    uint64_t track = 0;
    auto operator<=>(const TrackKey&) const = default;
  };
  struct EndedRef {
    std::string id;
    int64_t start_ms = 0;
    int64_t at_ms = 0;
  };
  // The running action runs: counted so Close can wait for them.
  struct Runs {
    std::mutex mu;
    std::condition_variable_any cv;
    int running = 0;
  };
  struct EndedFirings {
    int64_t at_ms = 0;
    OpenEventPtr rec;
  };
  struct GroupPush {
    std::string id;
    std::vector<std::string> people;
  };
  // One firing that fire selected.
  struct Firing {
    rules::Rule rule;
    bool update = false;
    bool silent = false;
  };
  using RuleFilter = std::function<bool(const rules::Rule&)>;
  using RuleList = std::shared_ptr<const std::vector<rules::Rule>>;
  using LookDecision = xcam::Decision;
  explicit Engine(EngineConfig cfg);

  // The branches of Observe, with one "now" per observation; obs_mu_ held.
  void Started(const Observation& o, int64_t now_ms);
  void Updated(const Observation& o, int64_t now_ms);
  void BetterSnapshot(const Observation& o);
  void Ended(const Observation& o, int64_t now_ms);
  void Identity(const Observation& o, int64_t now_ms);
  void Linked(const Observation& o, int64_t now_ms);
  void LockEvent(const Observation& o, int64_t now_ms);
  void LockState(const Observation& o, int64_t now_ms);
  void LockPeople(const Observation& o, int64_t now_ms);
  void Gesture(const Observation& o, int64_t now_ms);

  // Shared steps; obs_mu_ held, mu_ not.
  OpenEventPtr Find(const Observation& o);
  OpenEventPtr Open(const Observation& o, std::string kind, int64_t now_ms);
  bool Save(OpenEvent& rec, int64_t now_ms, bool publish);
  bool Write(OpenEvent& rec);  // the row's store write; false once it is gone
  void Forget(OpenEvent& rec);
  void Settle(OpenEvent& rec);
  void Decided(const OpenEvent& rec);
  void Path(const OpenEvent& rec, const std::vector<PathPoint>& points, bool ended);
  void Report(const TrackPath& p);
  void RememberEndedLocked(const TrackKey& key, const store::Event& row, int64_t now_ms);  // mu_ held
  void TakeSnapshot(OpenEvent& rec, const Observation& o);
  // Writes an observation's trace, as "obs", when it was slow and did not
  // go out as an alert.
  void TraceObs(vision::pipeline::Trace* trace) const;
  void OfferFaceCrop(OpenEvent& rec, const Observation& o);
  std::vector<OpenEventPtr> TakeRecords(const std::string* did);

  // Rule, early-alert and zone steps (engine_rules.cpp); look steps
  // (engine_look.cpp).
  void Occur(const OpenEventPtr& rec, std::string_view kind, int64_t now_ms, vision::pipeline::Trace* trace);
  void FireAtStart(const OpenEventPtr& rec, int64_t now_ms, vision::pipeline::Trace* trace);
  std::vector<std::chrono::milliseconds> PersonWaits();
  void StartEarlyAlert(const OpenEventPtr& rec, std::chrono::milliseconds wait);
  void Positions(const OpenEventPtr& rec, const std::vector<PathPoint>& points, int64_t now_ms);
  LookDecision LookUpdate(OpenEvent& rec, int64_t now_ms, bool final, const Observation& o);
  bool SetLook(OpenEvent& rec, const LookDecision& d);
  void ApplyLook(const OpenEventPtr& rec, int64_t now_ms, const LookDecision& d);
  void StartLook(OpenEvent& rec, const Observation& o, int64_t now_ms);

  // The rule half (engine_rules.cpp); obs_mu_ held where a record is given.
  rules::Occurrence OccurrenceOf(std::string_view kind, const store::Event& ev, int64_t now_ms) const;
  void Fire(const OpenEventPtr& rec, int64_t now_ms, vision::pipeline::Trace* trace, const RuleFilter& filter,
            rules::Occurrence occ);
  std::chrono::milliseconds WaitOf(const rules::Rule& rule) const;
  std::vector<std::string> ZonesAt(const CameraZones& zones, double x, double y) const;
  void EarlyAlert(const OpenEventPtr& rec, std::chrono::milliseconds wait);
  actions::Run NewRun(const std::shared_ptr<base::Signal>& stored, const PushGroup& group, const rules::Rule& rule,
                      const store::Event& row, const rules::Occurrence& occ);
  void StartRule(actions::Run run, std::shared_ptr<vision::pipeline::Trace> trace, rules::Rule rule);
  void RunRule(actions::Run& run, vision::pipeline::Trace* trace, const rules::Rule& rule, std::stop_token stop);
  void Record(const actions::Run& run, const rules::Action& action, const rules::Result& result);
  void ForgetEndedFiringsLocked(int64_t now_ms);                        // mu_ held
  void RememberFiringsLocked(const OpenEventPtr& rec, int64_t now_ms);  // mu_ held

  // Starts an action run on the run pool, counted for Close; the token
  // stops when Close gives up waiting.
  void StartRun(std::function<void(std::stop_token)> run);

  const EngineConfig cfg_;
  base::Clock& clock_;
  const vision::pipeline::TraceSwitch* const tracing_;  // none: tracing off

  std::mutex obs_mu_;
  bool closed_ = false;             // guarded by obs_mu_: nothing enters after Close
  std::shared_ptr<LookSink> look_;  // guarded by obs_mu_

  std::mutex mu_;
  std::map<TrackKey, OpenEventPtr> tracks_;  // guarded by mu_
  std::map<TrackKey, EndedRef> ended_;       // guarded by mu_; person tracks only
  // ended_'s keys by end time, so that forgetting costs only what it forgets.
  std::set<std::pair<int64_t, TrackKey>> ended_by_time_;  // guarded by mu_

  // Rule state, guarded by mu_: the loaded rules (replaced whole), the
  // cooldown clock and the last push group of each loaded rule.
  RuleList rules_ = std::make_shared<const std::vector<rules::Rule>>();
  std::map<std::string, int64_t> last_fired_;
  std::map<std::string, GroupPush> grouped_;
  // Ended events' records, for Fired; guarded by mu_, forgotten by time.
  std::map<std::string, EndedFirings> ended_firings_;
  std::set<std::pair<int64_t, std::string>> ended_firings_by_time_;

  const base::Zone location_;
  AlertRecorders latency_;

  std::stop_source runs_stop_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  actions::Pool run_pool_;
  std::unique_ptr<actions::Executor> own_x_;
  actions::Executor* x_ = nullptr;
  // Early-alert timers still pending, guarded by obs_mu_; Close cancels
  // them. Last, so that its thread stops before what its timers use goes.
  std::set<uint64_t> timers_pending_;
  live::TimerQueue timers_;
};

}  // namespace tavrel::analysis
