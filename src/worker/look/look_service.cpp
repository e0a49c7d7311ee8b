#include "worker/look/look_service.h"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "vision/gallery/store.h"
#include "vision/look/enrolled.h"
#include "vision/xcam/errors.h"
#include "vision/xcam/graph.h"
#include "vision/xcam/train.h"
#include "vision/xcam/validate.h"
#include "worker/people/view_service.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kDayNs = 86'400'000'000'000;
constexpr int64_t kNightHour = 3;
constexpr int64_t kNightGapMs = 20 * 3'600'000;

// The copy of an earlier day's track the resolver may keep: its clothes
// belong to that day only.
xcam::Track WithoutClothes(xcam::Track t) {
  for (xcam::Sample& s : t.samples) {
    s.deep.clear();
    s.colour.clear();
  }
  return t;
}

bool ReadyOf(const std::shared_ptr<const xcam::Model>& m) { return m && m->op.ready; }

}  // namespace

std::vector<xcam::Track> ReplayOf(std::vector<xcam::Track> stored, int64_t today_ns) {
  std::vector<xcam::Track> out;
  for (xcam::Track& t : stored) {
    if (t.start_ns >= today_ns) {
      out.push_back(std::move(t));
    } else if (!t.person.empty()) {
      out.push_back(WithoutClothes(std::move(t)));
    }
  }
  return out;
}

LookService::LookService(LookOptions options) : o_(std::move(options)), clock_(*o_.clock), res_(o_.zone) {}

LookService::~LookService() { Close(); }

int64_t LookService::StartOfTodayNs() const {
  const base::LocalTime lt = o_.zone.At(clock_.NowMs());
  return o_.zone.Instant(lt.day, 0) * 1'000'000;
}

std::shared_ptr<xcam::TrackStore> LookService::StoreHandle() {
  std::lock_guard lock(mu_);
  return st_;
}

void LookService::Enable() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (!st_) {
    try {
      st_ = std::shared_ptr<xcam::TrackStore>(xcam::TrackStore::Open(o_.dir, o_.key));
    } catch (const std::exception& e) {
      last_err_ = KindOf(e);
      log::Warn("look store not opened", {{"kind", last_err_}});
      return;
    }
  }
  state_ = "collecting";
  try {
    if (std::optional<xcam::Saved> s = st_->LoadModels(o_.key); s && (s->day || s->body || s->graph || s->stats)) {
      saved_ = *s;
      res_.SetModels({s->day, s->body, s->graph});
      if (s->stats) {
        try {
          last_train_ms_ = xcam::StatusFromJson(*s->stats).trained_ns / 1'000'000;
        } catch (const std::exception&) {
        }
      }
      if (ReadyOf(s->day) || ReadyOf(s->body)) state_ = "ready";
      if (s->stats && !s->day && !s->body) Kick();
    }
  } catch (const std::exception& e) {
    log::Warn("look models not loaded", {{"kind", KindOf(e)}});
  }
  try {
    for (const xcam::Track& t : ReplayOf(st_->Since(NowNs() - kKeepDays * kDayNs), StartOfTodayNs())) res_.Update(t);
  } catch (const std::exception& e) {
    log::Warn("look replay failed", {{"kind", KindOf(e)}});
  }
  on_.store(true, std::memory_order_release);
  LoadDeepLocked();
}

void LookService::LoadDeepLocked() {
  if (!o_.load_look || fetching_ || closed_) return;
  if (o_.load_look()) return;
  if (!o_.fetch) return;
  fetching_ = true;
  fetches_.Start([this](std::stop_token stop) {
    // The fetch ends at the service's stop or after its limit, whichever
    // comes first; a stopped fetch leaves nothing behind.
    std::stop_source limit;
    std::stop_callback chain(stop, [&limit] { limit.request_stop(); });
    std::jthread watch([this, &limit](std::stop_token ws) {
      if (clock_.SleepFor(kFetchLimit, ws)) limit.request_stop();
    });
    std::string failed;
    try {
      o_.fetch(limit.get_token());
      if (limit.stop_requested()) failed = "canceled";
    } catch (const std::exception& e) {
      failed = KindOf(e);
    }
    watch.request_stop();
    watch.join();
    {
      std::lock_guard lock(mu_);
      fetching_ = false;
    }
    if (!failed.empty()) {
      log::Warn("appearance model not fetched", {{"kind", failed}});
      return;
    }
    if (!stop.stop_requested() && o_.load_look()) log::Info("appearance model loaded", {{"asset", kDeepAsset}});
  });
}

void LookService::Disable() {
  on_.store(false, std::memory_order_release);
  std::lock_guard lock(mu_);
  res_.Reset();
  res_.SetModels({});
  saved_.reset();
  state_ = "off";
  new_lab_ = 0;
  last_train_ms_ = 0;
  enrolled_.clear();
  if (st_) st_->Erase();
}

void LookService::SetLearnLook(bool on) {
  if (on) {
    Enable();
  } else {
    Disable();
  }
}

void LookService::Close() {
  on_.store(false, std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // The fetch writes into the models directory: it ends before anything
  // it could reach goes.
  fetches_.Stop();
  fetches_.Join();
  std::shared_ptr<xcam::TrackStore> st;
  {
    std::lock_guard lock(mu_);
    st = std::move(st_);
  }
  if (st) st->Close();
  std::lock_guard lock(q_mu_);
  puts_.clear();
  q_cv_.notify_all();
}

xcam::Decision LookService::Track(const xcam::Track& track, bool final) {
  if (!On()) return {};
  auto place = [&](std::vector<xcam::Sample>& samples) {
    if (o_.views != nullptr) samples = o_.views->Label(track.camera, std::move(samples), final);
  };
  auto room = [&] {
    std::lock_guard lock(q_mu_);
    return puts_.size() < kPuts;
  };
  if (!final || (track.samples.empty() && track.gait.empty()) || !room()) {
    // The looks are labelled in the resolver's own copy: no copy of their
    // vectors on every call.
    return res_.UpdateAndDecide(track, place);
  }
  // A track to store: the labelled copy goes to the resolver and then
  // into the queue.
  xcam::Track t = track;
  place(t.samples);
  const xcam::Decision d = res_.UpdateAndDecide(t);
  std::lock_guard lock(q_mu_);
  if (puts_.size() < kPuts) {
    puts_.push_back(std::move(t));
    q_cv_.notify_one();
  }
  return d;
}

std::tuple<std::chrono::nanoseconds, std::chrono::nanoseconds, bool> LookService::CameraLink(
    const std::string& from, const std::string& to) const {
  if (!On()) return {{}, {}, false};
  const xcam::InstalledModels m = res_.Models();
  if (!m.graph) return {{}, {}, false};
  for (const xcam::Link& l : m.graph->links) {
    if (l.from != from || l.to != to) continue;
    if (!l.valid) break;
    return {std::chrono::milliseconds(l.lo_ms), std::chrono::milliseconds(l.hi_ms), true};
  }
  return {{}, {}, false};
}

bool LookService::Kick() {
  std::lock_guard lock(q_mu_);
  if (kick_) return false;
  kick_ = true;
  q_cv_.notify_one();
  return true;
}

bool LookService::KickPending() const {
  std::lock_guard lock(q_mu_);
  return kick_;
}

void LookService::AddLabelsLocked(int64_t n) {
  new_lab_ += n;
  if (n > 0 && new_lab_ >= kTrainAfter) Kick();
}

void LookService::Loop(std::stop_token stop) {
  // The ticker: a task of the loop's own on the worker's clock.
  std::jthread ticker([this](std::stop_token ts) {
    while (clock_.SleepFor(kTick, ts)) {
      std::lock_guard lock(q_mu_);
      tick_ = true;
      q_cv_.notify_one();
    }
  });
  std::stop_callback end_ticker(stop, [&ticker] { ticker.request_stop(); });
  while (!stop.stop_requested()) {
    bool kick = false, tick = false;
    std::optional<xcam::Track> put;
    {
      std::unique_lock lock(q_mu_);
      if (!q_cv_.wait(lock, stop, [this] { return kick_ || tick_ || !puts_.empty(); })) break;
      if (kick_) {
        kick = true;
        kick_ = false;
      } else if (tick_) {
        tick = true;
        tick_ = false;
      } else {
        put = std::move(puts_.front());
        puts_.pop_front();
      }
    }
    if (kick && On()) Train(stop);
    if (tick) Tick();
    if (put) StorePut(*put);
  }
}

void LookService::DrainPuts() {
  for (;;) {
    std::optional<xcam::Track> put;
    {
      std::lock_guard lock(q_mu_);
      if (puts_.empty()) return;
      put = std::move(puts_.front());
      puts_.pop_front();
    }
    StorePut(*put);
  }
}

void LookService::StorePut(const xcam::Track& t) {
  std::shared_ptr<xcam::TrackStore> st = StoreHandle();
  if (!st || !On()) return;
  try {
    st->Put(t);
  } catch (const std::exception& e) {
    log::Warn("look track not stored", {{"kind", KindOf(e)}});
    return;
  }
  if (t.Labelled()) {
    std::lock_guard lock(mu_);
    AddLabelsLocked(1);
  }
}

void LookService::Tick() {
  if (!On()) return;
  Housekeeping();
  std::lock_guard lock(mu_);
  const int64_t now = clock_.NowMs();
  if (o_.zone.At(now).minute / 60 == kNightHour && now - last_train_ms_ >= kNightGapMs) Kick();
}

void LookService::Housekeeping() {
  std::shared_ptr<xcam::TrackStore> st;
  int64_t since = 0;
  {
    std::lock_guard lock(mu_);
    st = st_;
    since = tags_since_;
  }
  if (!st) return;
  const int64_t now = NowNs();
  if (std::shared_ptr<gallery::Store> g = o_.gallery ? o_.gallery() : nullptr) {
    std::optional<std::set<std::string>> people;
    try {
      people.emplace();
      for (const gallery::Person& p : g->ListPeople()) people->insert(p.id);
    } catch (const std::exception&) {
      people.reset();
    }
    if (people) {
      try {
        st->Prune(now - kKeepDays * kDayNs, people);
        st->StripOld(now - kStripDays * kDayNs);
      } catch (const std::exception& e) {
        log::Warn("look prune failed", {{"kind", KindOf(e)}});
      }
      for (const std::string& p : res_.People()) {
        if (!people->contains(p)) res_.Forget("", p);
      }
    }
  }
  std::vector<store::TrackLabel> tags;
  try {
    tags = store::ListTrackLabels(*o_.store, "", "", since, kTagsPerRound);
  } catch (const std::exception& e) {
    log::Warn("look tags not read", {{"kind", KindOf(e)}});
    return;
  }
  int64_t counted = 0;
  for (const store::TrackLabel& tag : tags) {
    std::optional<int64_t> was;
    {
      std::lock_guard lock(mu_);
      if (auto it = taught_.find(tag.track_id); it != taught_.end()) {
        was = it->second;
        taught_.erase(it);
      }
    }
    since = std::max(since, tag.at_ms);
    if (was == tag.at_ms) continue;
    bool ok = true;
    try {
      if (tag.verdict == "unknown") {
        st->Relabel(tag.track_id, "", true);
      } else if (tag.verdict == "not_a_person") {
        st->Delete(tag.track_id);
      } else if (tag.verdict == "person") {
        st->Relabel(tag.track_id, tag.person_id, false);
      }
    } catch (const std::exception& e) {
      log::Warn("look tag not stored", {{"kind", KindOf(e)}});
      ok = false;
    }
    res_.Forget(tag.track_id, "");
    if (ok) ++counted;
  }
  std::lock_guard lock(mu_);
  tags_since_ = since;
  AddLabelsLocked(counted);
}

void LookService::Tagged(const std::vector<xcam::Sample>& samples, const std::vector<float>& gait,
                         const store::TrackLabel& tag, const xcam::Track& track) {
  if (!On()) return;
  std::shared_ptr<xcam::TrackStore> st = StoreHandle();
  if (!st) return;
  const std::string& id = tag.track_id.empty() ? track.id : tag.track_id;
  if (tag.verdict != "person" && tag.verdict != "unknown" && tag.verdict != "not_a_person") {
    try {
      st->Unlabel(id);
    } catch (const std::exception& e) {
      log::Warn("look label not taken back", {{"kind", KindOf(e)}});
    }
    res_.Forget(id, "");
    std::lock_guard lock(mu_);
    taught_.erase(id);
    return;
  }
  // A relabel that finds no row has taught nothing: the tag stays for the
  // next housekeeping, which meets the track once it is stored.
  bool changed = true;
  try {
    if (tag.verdict == "person") {
      xcam::Track taught = st->Teach(tag.person_id, samples, gait, track);
      if (taught.start_ns < StartOfTodayNs()) taught = WithoutClothes(std::move(taught));
      res_.Update(taught);
    } else if (tag.verdict == "unknown") {
      changed = st->Relabel(id, "", true);
      res_.Forget(id, "");
    } else {
      st->Delete(id);
      res_.Forget(id, "");
    }
  } catch (const std::exception& e) {
    log::Warn("look tag not stored", {{"kind", KindOf(e)}});
    return;
  }
  if (!changed) return;
  std::lock_guard lock(mu_);
  taught_[id] = tag.at_ms;
  AddLabelsLocked(1);
}

void LookService::Train(std::stop_token stop) {
  std::shared_ptr<xcam::TrackStore> st;
  std::string before;
  {
    std::lock_guard lock(mu_);
    if (training_ || !st_) return;
    st = st_;
    training_ = true;
    before = state_;
    state_ = "training";
  }
  const auto started = std::chrono::steady_clock::now();
  LookTraining r;
  std::optional<std::string> failed;
  bool not_enough = false;
  try {
    r = o_.train_once ? o_.train_once(stop, *st) : TrainOnce(stop, *st);
  } catch (const std::exception& e) {
    failed = KindOf(e);
    not_enough = IsSentinel(e, xcam::kErrNotEnoughLabelled);
  }
  std::lock_guard lock(mu_);
  training_ = false;
  if (failed) {
    // Switched off meanwhile: Disable's "off" stays.
    if (On()) state_ = before == "training" ? "collecting" : before;
    last_err_ = *failed;
    if (!not_enough) log::Warn("look training failed", {{"kind", *failed}});
    new_lab_ = 0;
    last_train_ms_ = clock_.NowMs();
    return;
  }
  if (!On()) {
    // Switched off meanwhile: Disable already put the state back.
    return;
  }
  r.status.train_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.saved.stats = std::make_shared<const json::Json>(json::Json::parse(xcam::StatusJson(r.status).dump()));
  try {
    if (st_) st_->SaveModels(o_.key, r.saved);
  } catch (const std::exception& e) {
    log::Warn("look models not saved", {{"kind", KindOf(e)}});
  }
  saved_ = r.saved;
  new_lab_ = 0;
  last_train_ms_ = r.status.trained_ns / 1'000'000;
  last_err_.clear();
  res_.SetModels({r.saved.day, r.saved.body, r.saved.graph});
  state_ = ReadyOf(r.saved.day) || ReadyOf(r.saved.body) ? "ready" : "collecting";
  const xcam::Status& s = r.status;
  log::Info("look trained", {{"tracks", s.tracks},
                             {"labelled", s.labelled},
                             {"enrolled", s.enrolled},
                             {"people", s.people},
                             {"day_ready", s.day.ready},
                             {"day_recall", s.day.recall},
                             {"day_far", s.day.far},
                             {"body_ready", s.body.ready},
                             {"links", s.links},
                             {"seconds", s.train_seconds}});
}

LookTraining LookService::TrainOnce(std::stop_token stop, xcam::TrackStore& st) {
  const int64_t now = NowNs();
  std::vector<xcam::Track> tracks = st.Since(now - kKeepDays * kDayNs);
  const size_t stored = tracks.size();
  for (xcam::Track& t : EnrolledLooks(stop)) tracks.push_back(std::move(t));
  LookTraining r;
  r.saved.graph =
      std::make_shared<const xcam::Graph>(xcam::LearnGraph(std::span<const xcam::Track>(tracks.data(), stored)));
  xcam::Status& s = r.status;
  s.trained_ns = now;
  s.need_queries = xcam::kMinQueries;
  std::map<std::string, xcam::CameraStatus> cams;
  std::set<std::string> people;
  for (const xcam::Track& t : tracks) {
    if (!t.person.empty()) people.insert(t.person);
    if (t.enrolled) {
      ++s.enrolled;
      continue;
    }
    xcam::CameraStatus& c = cams[t.camera];
    c.camera = t.camera;
    ++s.tracks;
    ++c.tracks;
    if (t.Labelled()) {
      ++s.labelled;
      ++c.labelled;
    }
  }
  s.people = static_cast<int64_t>(people.size());
  for (const xcam::Link& l : r.saved.graph->links) s.links += l.valid ? 1 : 0;
  for (auto& [id, c] : cams) s.cameras.push_back(c);

  xcam::ValidateOptions day;
  day.loc = o_.zone;
  day.training.now_ns = now;
  const xcam::DaySelection sel = xcam::SelectDay(tracks, day);
  if (!sel.error && sel.model) {
    s.day = sel.point;
    s.day_model = sel.model->raw ? "raw" : "learned";
    r.saved.day = sel.model;
    xcam::ApplyBreakdown(xcam::Breakdown(sel.queries, sel.point, xcam::HandoffOn(day)), s);
  }
  try {
    xcam::TrainOptions to;
    to.kind = "body";
    to.loc = o_.zone;
    to.now_ns = now;
    auto body = std::make_shared<xcam::Model>(xcam::Train(tracks, to));
    xcam::ValidateOptions vo;
    vo.kind = "body";
    vo.loc = o_.zone;
    const xcam::Validation v = xcam::Validate(tracks, vo);
    body->op = v.point;
    body->hint = xcam::ChooseOperatingPoint(v.queries, xcam::kMinQueries, xcam::HandoffOn(vo), xcam::kHintMaxFAR);
    s.body = body->op;
    s.body_hint = body->hint;
    r.saved.body = std::move(body);
  } catch (const std::exception& e) {
    if (!IsSentinel(e, xcam::kErrNotEnoughLabelled)) log::Debug("look body model not trained", {{"kind", KindOf(e)}});
  }
  std::sort(s.pairs.begin(), s.pairs.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  std::sort(s.views.begin(), s.views.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  if (!r.saved.day && !r.saved.body) throw Error(xcam::kErrNotEnoughLabelled);
  return r;
}

std::vector<xcam::Track> LookService::EnrolledLooks(std::stop_token stop) {
  std::vector<xcam::Track> out;
  std::shared_ptr<gallery::Store> g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) return out;
  std::vector<gallery::Person> people;
  try {
    people = g->ListPeople();
  } catch (const std::exception&) {
    return out;
  }
  std::optional<look::Describer> describer = o_.describer ? o_.describer() : std::nullopt;
  std::set<std::string> seen;
  for (const gallery::Person& p : people) {
    for (const char* type : {"body", "skeleton"}) {
      std::vector<gallery::Sample> samples;
      try {
        samples = g->ListSamples(p.id, type);
      } catch (const std::exception&) {
        continue;
      }
      for (const gallery::Sample& sample : samples) {
        if (stop.stop_requested()) return out;
        seen.insert(sample.id);
        std::optional<xcam::Track> look;
        bool cached = false;
        {
          std::lock_guard lock(mu_);
          if (auto it = enrolled_.find(sample.id); it != enrolled_.end()) {
            look = it->second;
            cached = true;
          }
        }
        if (!cached) {
          base::Bytes bytes;
          try {
            bytes = g->Original(sample.id);
          } catch (const std::exception&) {
            continue;
          }
          look = look::Enrolled(p.id, bytes, describer ? &*describer : nullptr, sample);
          std::lock_guard lock(mu_);
          enrolled_[sample.id] = look;
        }
        if (look) out.push_back(std::move(*look));
      }
    }
  }
  std::lock_guard lock(mu_);
  std::erase_if(enrolled_, [&seen](const auto& e) { return !seen.contains(e.first); });
  return out;
}

json::OrderedJson LookService::Status() {
  json::OrderedJson j;
  j["enabled"] = On();
  std::shared_ptr<xcam::TrackStore> st;
  std::optional<xcam::Saved> saved;
  {
    std::lock_guard lock(mu_);
    j["state"] = state_;
    st = st_;
    saved = saved_;
  }
  j["appearance_model"] = o_.has_deep ? o_.has_deep() : false;
  j["views"] =
      o_.views != nullptr ? json::OrderedJson::parse(o_.views->ViewsStatus().dump()) : json::OrderedJson::object();
  {
    std::lock_guard lock(mu_);
    j["fetching_model"] = fetching_;
    j["new_labelled"] = new_lab_;
    if (!last_err_.empty()) j["last_error"] = last_err_;
  }
  // The counts read the store outside mu_: they never hold up the engine's
  // tracks or the loop.
  if (st) {
    try {
      const xcam::TrackCounts c = st->Counts(NowNs() - kKeepDays * kDayNs);
      j["tracks_kept"] = c.tracks;
      j["labelled_kept"] = c.labelled;
    } catch (const std::exception&) {
    }
  }
  if (saved && saved->stats) {
    try {
      const xcam::Status s = xcam::StatusFromJson(*saved->stats);
      j["last_trained_ms"] = s.trained_ns / 1'000'000;
      j["training"] = xcam::StatusJson(s);
      json::OrderedJson names = json::OrderedJson::object();
      for (const xcam::CameraStatus& c : s.cameras) names[c.camera] = o_.camera_name ? o_.camera_name(c.camera) : "";
      j["camera_names"] = std::move(names);
    } catch (const std::exception&) {
    }
  }
  return j;
}

}  // namespace tavrel::worker
