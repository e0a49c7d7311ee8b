#include "analysis/engine.h"

#include <cmath>
#include <limits>
#include <thread>

#include "analysis/pictures.h"
#include "analysis/tracer.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "store/events.h"
#include "vision/pipeline/trace_switch.h"

namespace tavrel::analysis {
namespace pk = vision::pipeline::kind;
namespace {

constexpr std::chrono::milliseconds kDefaultUpdateEvery{5000};

// Floor division, so times before 1970 still fall in the right millisecond.
int64_t NsToMs(int64_t ns) { return ns / 1'000'000 - (ns % 1'000'000 < 0 ? 1 : 0); }

void Mark(vision::pipeline::Trace* trace, std::string_view stage) {
  vision::pipeline::AddMark(trace, stage, base::SystemClock().NowNs());
}

bool IsPersonKind(std::string_view kind) {
  return kind == "person_any" || kind == "person_known" || kind == "person_unknown";
}

// start + seconds, truncated to whole milliseconds, never past the largest
// time: durations come from the pipeline and may be anything.
int64_t EndAfter(int64_t start_ms, double seconds) {
  double ms = seconds * 1000;
  int64_t add = ms < 9.0e18 ? static_cast<int64_t>(ms) : std::numeric_limits<int64_t>::max();
  if (start_ms > std::numeric_limits<int64_t>::max() - add) return std::numeric_limits<int64_t>::max();
  return start_ms + add;
}

// The tracker's first sight of a track, from an observation's duration
// (which counts from it); the first one told is kept.
void NoteFirstSight(OpenEvent& rec, const Observation& o, int64_t now_ms) {
  if (rec.first_seen_ms || !(o.duration_s > 0) || o.duration_s * 1000 > double(now_ms)) return;
  rec.first_seen_ms = now_ms - static_cast<int64_t>(o.duration_s * 1000);
}

void SetFoot(OpenEvent& rec, const vision::pipeline::Box& b) {
  rec.foot_x = (b.x0 + b.x1) / 2;
  rec.foot_y = b.y1;
  rec.has_foot = true;
}

// The identity column of a pipeline identity: how it was reached and how
// sure, never an embedding.
std::string IdentityJSON(const vision::pipeline::Identity& id) {
  return json::Dump(json::Json{{"by", id.by},
                               {"face", json::Float32(id.face)},
                               {"faces", id.faces},
                               {"confidence", json::Float32(id.confidence)}});
}

std::string LinkIdentityJSON(const vision::pipeline::Identity& id) {
  json::Json out = {
      {"by", id.by}, {"face", 0}, {"faces", 0}, {"confidence", json::Float32(id.confidence)}, {"linked", true}};
  if (!id.from.empty()) out["from_did"] = id.from;
  return json::Dump(out);
}

// Confidences come from the pipeline's numbers; the column holds no NaN
// (SQLite would store NULL and refuse the row).
float Finite(float v) { return std::isfinite(v) ? v : 0.0f; }

// A new row of the observation's camera and track, starting and ending now.
store::Event NewRow(const Observation& o, std::string kind, std::string label, bool open, float confidence,
                    int64_t now_ms) {
  store::Event ev;
  ev.id = base::NewId("evt_");
  ev.kind = std::move(kind);
  ev.did = o.camera;
  ev.start_ms = ev.end_ms = now_ms;
  ev.open = open;
  ev.track_id = o.track_id;
  ev.label = std::move(label);
  ev.confidence = Finite(confidence);
  return ev;
}

}  // namespace

const std::shared_ptr<base::Signal>& AlreadyStored() {
  static const std::shared_ptr<base::Signal> signal = [] {
    auto s = std::make_shared<base::Signal>();
    s->Fire();
    return s;
  }();
  return signal;
}

std::unique_ptr<Engine> Engine::NewEngine(EngineConfig cfg, std::exception_ptr* rules_error) {
  if (cfg.store == nullptr) throw Error("analysis: engine without a store");
  if (cfg.clock == nullptr) cfg.clock = &base::SystemClock();
  if (cfg.update_every <= std::chrono::milliseconds::zero()) cfg.update_every = kDefaultUpdateEvery;
  // Rows a stopped or crashed run left open can never be closed by a track
  // end any more.
  store::CloseOpenEvents(*cfg.store);
  std::unique_ptr<Engine> e(new Engine(std::move(cfg)));
  try {
    e->ReloadRules();
  } catch (const std::exception& err) {
    if (rules_error != nullptr) {
      *rules_error = std::current_exception();
    } else {
      log::Error("rules not loaded", {log::Err(err)});
    }
  }
  return e;
}

Engine::Engine(EngineConfig cfg)
    : cfg_(std::move(cfg)),
      clock_(*cfg_.clock),
      tracing_(cfg_.tracing != nullptr ? cfg_.tracing : Tracer()),
      look_(cfg_.look),
      location_(cfg_.location ? *cfg_.location : base::Zone::Local()),
      timers_(clock_) {
  x_ = cfg_.actions;
  if (x_ == nullptr) {
    actions::Hooks h;
    h.poster = cfg_.poster;
    h.location = [zone = location_] { return std::optional<base::Zone>(zone); };
    h.clock = &clock_;
    h.notifier = cfg_.notifier;
    h.muted = cfg_.muted;
    h.slots = kSlots;
    h.record = [this](const actions::Run& run, const rules::Action& action, const rules::Result& result) {
      Record(run, action, result);
    };
    own_x_ = std::make_unique<actions::Executor>(std::move(h));
    x_ = own_x_.get();
  }
}

Engine::~Engine() { Close(); }

void Engine::Observe(Observation o) {
  std::lock_guard obs(obs_mu_);
  if (closed_) return;
  vision::pipeline::Trace* trace = o.trace.get();
  Mark(trace, "observe");
  const int64_t now_ms = o.time_ns != 0 ? NsToMs(o.time_ns) : clock_.NowMs();
  const std::string& k = o.kind;
  try {
    if (k == pk::kTrackStarted) {
      Started(o, now_ms);
    } else if (k == pk::kTrackUpdated) {
      Updated(o, now_ms);
    } else if (k == pk::kTrackSnapshot) {
      BetterSnapshot(o);
    } else if (k == pk::kTrackEnded) {
      Ended(o, now_ms);
    } else if (k == pk::kPersonIdentified || k == pk::kPersonUnresolved || k == pk::kStrangerConfirmed) {
      Identity(o, now_ms);
    } else if (k == pk::kIdentityLinked) {
      Linked(o, now_ms);
    } else if (k == pk::kLockEvent) {
      LockEvent(o, now_ms);
    } else if (k == pk::kLockState) {
      LockState(o, now_ms);
    } else if (k == pk::kLockPeople) {
      LockPeople(o, now_ms);
    } else if (k == pk::kGesture) {
      Gesture(o, now_ms);
    }
  } catch (const std::exception& e) {
    // Store and picture failures are handled where they happen; what comes
    // here is a callback's, and must not stop the observations that follow.
    log::Warn("observation not handled", {{"obs", k}, {"did", o.camera}, log::Err(e)});
  }
  TraceObs(trace);
}

void Engine::TraceObs(vision::pipeline::Trace* trace) const {
  if (trace == nullptr || tracing_ == nullptr) return;
  // An alert trace of a rule run tells this observation's story already.
  if (trace->info) {
    auto it = trace->info->find("alerted");
    if (it != trace->info->end() && it->second == 1) return;
  }
  if (trace->Last() - trace->t0_ns <= tracing_->slow.count()) return;
  trace->kind = "obs";
  tracing_->file.write(*trace);
}

OpenEventPtr Engine::Find(const Observation& o) {
  std::lock_guard lock(mu_);
  auto it = tracks_.find({o.camera, o.track_id});
  return it == tracks_.end() ? nullptr : it->second;
}

OpenEventPtr Engine::Open(const Observation& o, std::string kind, int64_t now_ms) {
  auto rec = std::make_shared<OpenEvent>();
  rec->stored = std::make_shared<base::Signal>();
  rec->settled = std::make_shared<base::Signal>();
  rec->ev = NewRow(o, std::move(kind), o.label, true, o.score, now_ms);
  std::lock_guard lock(mu_);
  tracks_[{o.camera, o.track_id}] = rec;
  return rec;
}

// A. A track starts: its row opens at once, so rules and viewers see it.
void Engine::Started(const Observation& o, int64_t now_ms) {
  std::string kind;
  if (o.cls == "person") {
    kind = "person_any";
  } else if (o.cls == "vehicle" || o.cls == "animal") {
    kind = o.cls;
  } else {
    return;  // "object" and anything else make no event
  }
  OpenEventPtr rec = Open(o, kind, now_ms);
  NoteFirstSight(*rec, o, now_ms);
  if (o.box) SetFoot(*rec, *o.box);
  if (kind == "person_any") StartLook(*rec, o, now_ms);
  // The path is set before the picture is written so that the first write
  // and the rules already name it.
  if ((o.frame && o.frame->w() >= 1) || o.frame_hd) rec->ev.snapshot = SnapshotName(rec->ev);
  vision::pipeline::Trace* trace = o.trace.get();
  if (kind == "person_any") {
    FireAtStart(rec, now_ms, trace);
    for (auto wait : PersonWaits()) StartEarlyAlert(rec, wait);
  } else {
    Occur(rec, kind, now_ms, trace);
  }
  TakeSnapshot(*rec, o);
  Mark(trace, "snapshot");
  Save(*rec, now_ms, true);
  Mark(trace, "saved");
}

// B. The track moves: paths and positions every time, the row at most once
// per update_every.
void Engine::Updated(const Observation& o, int64_t now_ms) {
  OpenEventPtr rec = Find(o);
  if (!rec || rec->gone) return;
  NoteFirstSight(*rec, o, now_ms);
  Path(*rec, o.path, false);
  Positions(rec, o.path, now_ms);
  rec->ev.end_ms = std::max(rec->ev.end_ms, now_ms);
  LookDecision d = LookUpdate(*rec, now_ms, false, o);
  if (!d.person.empty() || !d.hint.empty()) ApplyLook(rec, now_ms, d);
  if (now_ms - rec->last_write_ms >= cfg_.update_every.count()) Save(*rec, now_ms, false);
}

// C. The new path reaches the database with the record's next write.
void Engine::BetterSnapshot(const Observation& o) {
  if (OpenEventPtr rec = Find(o); rec && !rec->gone) TakeSnapshot(*rec, o);
}

// D. The track ends: the row closes, the person stays linkable a while.
void Engine::Ended(const Observation& o, int64_t now_ms) {
  OpenEventPtr rec;
  {
    std::lock_guard lock(mu_);
    auto it = tracks_.find({o.camera, o.track_id});
    if (it == tracks_.end()) return;
    rec = std::move(it->second);
    tracks_.erase(it);
    if (rec->gone) return;
    RememberEndedLocked({o.camera, o.track_id}, rec->ev, now_ms);
    RememberFiringsLocked(rec, now_ms);
  }
  Path(*rec, o.path, true);
  Positions(rec, o.path, now_ms);
  OfferFaceCrop(*rec, o);
  LookDecision d = LookUpdate(*rec, now_ms, true, o);
  const bool report = SetLook(*rec, d) && !d.person.empty();
  store::Event& ev = rec->ev;
  ev.open = false;
  // The end is the tracker's last sight: its first sight plus its duration.
  // The row may have begun well after that first sight (a person outside
  // the zones, a parked car), so the start stands in only when no
  // observation told it; and never past the close itself.
  if (o.duration_s > 0)
    ev.end_ms = std::max(ev.end_ms, EndAfter(rec->first_seen_ms.value_or(ev.start_ms), o.duration_s));
  ev.end_ms = std::max(std::min(ev.end_ms, now_ms), ev.start_ms);
  Save(*rec, now_ms, true);
  Settle(*rec);
  if (report && !rec->gone) Decided(*rec);
}

// E. Who the person of a track is, or that nobody can tell.
void Engine::Identity(const Observation& o, int64_t now_ms) {
  if (!o.identity) return;
  const vision::pipeline::Identity& id = *o.identity;
  OpenEventPtr rec = Find(o);
  if (rec && rec->gone) return;
  if (!rec) rec = Open(o, "person_any", now_ms);
  NoteFirstSight(*rec, o, now_ms);
  if (o.box) SetFoot(*rec, *o.box);
  store::Event& ev = rec->ev;
  const bool unresolved = o.kind == pk::kPersonUnresolved;
  const bool look_kept = rec->look && (rec->look->applied || !rec->look->hint.empty());
  std::string occurrence;
  if (o.kind == pk::kPersonIdentified) {
    ev.kind = "person_known";
    ev.person_id = id.person_id;
    ev.group_ids = id.groups;
    occurrence = "person_known";
  } else if (o.kind == pk::kStrangerConfirmed) {
    ev.kind = "person_unknown";
    ev.person_id.clear();
    ev.group_ids.clear();
    occurrence = "person_unknown";
  } else {
    if (ev.kind != "person_any" && !(rec->look && rec->look->applied)) {
      ev.kind = "person_any";
      ev.person_id.clear();
      ev.group_ids.clear();
    }
    occurrence = "person_unresolved";
  }
  if (!unresolved && id.confidence > 0) ev.confidence = Finite(id.confidence);
  ev.masked = id.masked;
  if (!(unresolved && look_kept)) ev.identity = IdentityJSON(id);
  if (!unresolved) TakeSnapshot(*rec, o);
  ev.end_ms = std::max(ev.end_ms, now_ms);
  vision::pipeline::Trace* trace = o.trace.get();
  Occur(rec, occurrence, now_ms, trace);
  OfferFaceCrop(*rec, o);
  Mark(trace, "snapshot");
  Save(*rec, now_ms, true);
  Mark(trace, "saved");
  if (!unresolved) {
    Settle(*rec);
    Decided(*rec);
  }
  LookDecision d = LookUpdate(*rec, now_ms, false, o);
  if (unresolved) ApplyLook(rec, now_ms, d);
}

// F. A later track was the person of an earlier one: only a row that names
// nobody yet takes the person.
void Engine::Linked(const Observation& o, int64_t now_ms) {
  if (!o.identity || o.identity->person_id.empty()) return;
  const vision::pipeline::Identity& id = *o.identity;
  OpenEventPtr rec;
  std::optional<EndedRef> ref;
  {
    std::lock_guard lock(mu_);
    const TrackKey key{o.camera, o.track_id};
    if (auto it = tracks_.find(key); it != tracks_.end()) rec = it->second;
    if (auto it = ended_.find(key); it != ended_.end()) ref = it->second;
  }
  if (rec) {
    if (rec->gone || (rec->look && rec->look->applied)) return;
    if (o.track_start_ms != 0 && o.track_start_ms != rec->ev.start_ms) return;
  } else {
    if (!ref || (o.track_start_ms != 0 && o.track_start_ms != ref->start_ms)) return;
    rec = std::make_shared<OpenEvent>();
    rec->stored = AlreadyStored();
    rec->written = true;
    try {
      rec->ev = store::GetEvent(*cfg_.store, ref->id);
    } catch (const std::exception&) {
      return;  // gone or unreadable: the link has nothing to change
    }
  }
  store::Event& ev = rec->ev;
  if (ev.kind != "person_any" || !ev.person_id.empty()) return;
  ev.kind = "person_known";
  ev.person_id = id.person_id;
  ev.group_ids = id.groups;
  if (ev.group_ids.empty() && cfg_.person_groups) ev.group_ids = cfg_.person_groups(id.person_id);
  ev.confidence = Finite(id.confidence);
  ev.identity = LinkIdentityJSON(id);
  Save(*rec, now_ms, true);
  if (ev.open) Decided(*rec);
}

// G. A lock event is one closed row, written once.
void Engine::LockEvent(const Observation& o, int64_t now_ms) {
  if (!o.lock) return;
  const vision::pipeline::LockInfo& lock = *o.lock;
  if (!o.person_id.empty() && cfg_.lock_admits && !cfg_.lock_admits(lock.id, o.person_id)) return;
  OpenEvent rec;
  rec.stored = AlreadyStored();
  rec.ev = NewRow(o, lock.event, lock.id, false, 1.0f, now_ms);
  rec.ev.person_id = o.person_id;
  TakeSnapshot(rec, o);
  Save(rec, now_ms, true);
  if (cfg_.on_lock) {
    cfg_.on_lock({.did = o.camera,
                  .lock_id = lock.id,
                  .event = lock.event,
                  .event_id = rec.ev.id,
                  .track_id = o.track_id,
                  .person_id = o.person_id,
                  .at_ms = now_ms,
                  .shift = lock.shift,
                  .meters = lock.meters});
  }
}

// H.
void Engine::LockState(const Observation& o, int64_t now_ms) {
  if (!o.lock || !cfg_.on_lock) return;
  cfg_.on_lock({.did = o.camera, .lock_id = o.lock->id, .state = o.lock->state, .at_ms = now_ms});
}

// I.
void Engine::LockPeople(const Observation& o, int64_t now_ms) {
  if (!cfg_.on_lock) return;
  cfg_.on_lock({.did = o.camera, .at_ms = now_ms, .people = o.people});
}

// J. A gesture names the person when the pipeline or the open row knows them.
void Engine::Gesture(const Observation& o, int64_t now_ms) {
  if (!cfg_.on_gesture) return;
  GestureEvent g{.did = o.camera, .track_id = o.track_id, .at_ms = now_ms, .since_ms = now_ms};
  if (o.gesture && o.gesture->began_ns != 0) g.since_ms = NsToMs(o.gesture->began_ns);
  if (o.box) {
    g.foot_x = (o.box->x0 + o.box->x1) / 2;
    g.foot_y = o.box->y1;
  }
  if (o.identity && o.identity->kind == "person_known") {
    g.person_id = o.identity->person_id;
    g.groups = o.identity->groups;
    g.confidence = o.identity->confidence;
    g.masked = o.identity->masked;
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = tracks_.find({o.camera, o.track_id}); it != tracks_.end() && !it->second->gone) {
      const store::Event& ev = it->second->ev;
      g.event_id = ev.id;
      if (g.person_id.empty() && !ev.person_id.empty()) {
        g.person_id = ev.person_id;
        g.groups = ev.group_ids;
        g.confidence = ev.confidence;
        g.masked = ev.masked;
      }
    }
  }
  cfg_.on_gesture(g);
}

bool Engine::Write(OpenEvent& rec) {
  if (rec.gone) return false;
  if (!rec.written) {
    store::PutEvent(*cfg_.store, rec.ev);
    rec.written = true;
    return true;
  }
  if (store::UpdateEvent(*cfg_.store, rec.ev)) return true;
  Forget(rec);
  return false;
}

// A row deleted while its track was open stays deleted: the record stays
// in the track map, marked, until the track ends, so that no later
// observation writes it again or opens another row for the track; the
// pictures written since the deletion go with it.
void Engine::Forget(OpenEvent& rec) {
  rec.gone = true;
  RemovePictures(cfg_.data_dir, rec.ev.snapshot);
  {
    std::lock_guard lock(mu_);
    const TrackKey key{rec.ev.did, rec.ev.track_id};
    if (auto it = ended_.find(key); it != ended_.end() && it->second.id == rec.ev.id) {
      ended_by_time_.erase({it->second.at_ms, key});
      ended_.erase(it);
    }
  }
  log::Info("open event deleted: its track is passed over", {{"event_id", rec.ev.id}});
}

bool Engine::Save(OpenEvent& rec, int64_t now_ms, bool publish) {
  rec.ev.updated_ms = now_ms;
  rec.last_write_ms = now_ms;
  try {
    if (!Write(rec)) return false;
  } catch (const std::exception& e) {
    // The record keeps its changes: the next write carries them all.
    log::Error("event not stored", {{"event_id", rec.ev.id}, log::Err(e)});
    return false;
  }
  if (rec.stored) rec.stored->Fire();
  if (publish && cfg_.publisher != nullptr) {
    try {
      cfg_.publisher->PublishEvent(EventJSON(rec.ev, nullptr, cfg_.camera_name, cfg_.person_name));
    } catch (const std::exception&) {
      // The row is stored; viewers catch up with its next publication.
    }
  }
  return true;
}

void Engine::Settle(OpenEvent& rec) {
  if (rec.settled) rec.settled->Fire();
}

namespace {

TrackPath PathOf(const store::Event& ev) {
  const bool object = ev.kind == "vehicle" || ev.kind == "animal";
  return {.event_id = ev.id,
          .did = ev.did,
          .track_id = ev.track_id,
          .kind = ev.kind,
          .label = object ? ev.label : "person",
          .person_id = ev.person_id,
          .groups = ev.group_ids};
}

}  // namespace

// Reports come before the row's write at a track's end and updates: a
// failing feed must not keep the row from closing.
void Engine::Report(const TrackPath& p) {
  try {
    cfg_.on_track(p);
  } catch (const std::exception& e) {
    log::Warn("track report failed", {{"event_id", p.event_id}, log::Err(e)});
  }
}

void Engine::Decided(const OpenEvent& rec) {
  if (cfg_.on_track) Report(PathOf(rec.ev));
}

void Engine::Path(const OpenEvent& rec, const std::vector<PathPoint>& points, bool ended) {
  if (!cfg_.on_track || (points.empty() && !ended)) return;
  TrackPath p = PathOf(rec.ev);
  p.points = points;
  p.ended = ended;
  Report(p);
}

void Engine::RememberEndedLocked(const TrackKey& key, const store::Event& row, int64_t now_ms) {
  if (!IsPersonKind(row.kind)) return;
  while (!ended_by_time_.empty() && now_ms - ended_by_time_.begin()->first > kLinkableMs) {
    ended_.erase(ended_by_time_.begin()->second);
    ended_by_time_.erase(ended_by_time_.begin());
  }
  auto [it, fresh] = ended_.try_emplace(key);
  if (!fresh) ended_by_time_.erase({it->second.at_ms, key});
  it->second = {row.id, row.start_ms, now_ms};
  ended_by_time_.emplace(now_ms, key);
}

void Engine::TakeSnapshot(OpenEvent& rec, const Observation& o) {
  analysis::Snapshot(cfg_.data_dir, rec.ev, o.frame.get(), o.frame_hd.get());
}

void Engine::OfferFaceCrop(OpenEvent& rec, const Observation& o) {
  analysis::FaceCrop(cfg_.data_dir, rec.ev, rec.face_q, o);
}

std::vector<OpenEventPtr> Engine::TakeRecords(const std::string* did) {
  std::vector<OpenEventPtr> out;
  std::lock_guard lock(mu_);
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    if (did == nullptr || it->first.did == *did) {
      RememberFiringsLocked(it->second, clock_.NowMs());
      out.push_back(std::move(it->second));
      it = tracks_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Engine::CloseCamera(const std::string& did) {
  std::lock_guard obs(obs_mu_);
  if (closed_) return;
  for (const OpenEventPtr& rec : TakeRecords(&did)) {
    rec->ev.open = false;
    Save(*rec, clock_.NowMs(), true);
    Settle(*rec);
  }
}

void Engine::Close() {
  std::lock_guard obs(obs_mu_);
  if (closed_) return;
  closed_ = true;
  // A timer that is running already waits for obs_mu_ and then sees closed_.
  for (uint64_t id : timers_pending_) timers_.Cancel(id);
  timers_pending_.clear();
  for (const OpenEventPtr& rec : TakeRecords(nullptr)) {
    rec->ev.open = false;
    try {
      Write(*rec);
    } catch (const std::exception&) {
      // Closing as far as it goes: the next start closes what is left open.
    }
    Settle(*rec);
  }
  std::unique_lock lock(runs_->mu);
  if (runs_->running > 0) {
    // The grace period runs on the engine clock; when it passes, the runs
    // are cancelled and then awaited however long they take to notice.
    std::jthread grace([this](std::stop_token stop) {
      if (clock_.SleepFor(kCloseGrace, stop)) {
        runs_stop_.request_stop();
        std::lock_guard l(runs_->mu);
        runs_->cv.notify_all();
      }
    });
    runs_->cv.wait(lock, [&] { return runs_->running == 0; });
    lock.unlock();
    grace.request_stop();
  }
  runs_stop_.request_stop();
}

CleanupResult Engine::Cleanup(std::chrono::milliseconds age) {
  return RemoveExpiredEvents(*cfg_.store, cfg_.data_dir, clock_.NowMs() - age.count());
}

void Engine::StartRun(std::function<void(std::stop_token)> run) {
  {
    std::lock_guard lock(runs_->mu);
    ++runs_->running;
  }
  run_pool_.Submit([runs = runs_, stop = runs_stop_.get_token(), run = std::move(run)]() mutable {
    try {
      auto task = std::move(run);
      task(stop);
    } catch (const std::exception& e) {
      log::Warn("action run failed", {log::Err(e)});
    }
    std::lock_guard lock(runs->mu);
    --runs->running;
    runs->cv.notify_all();
  });
}

}  // namespace tavrel::analysis
