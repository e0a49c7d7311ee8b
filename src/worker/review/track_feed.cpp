#include "worker/review/track_feed.h"

#include <utility>

#include "analysis/pictures.h"
#include "base/error.h"
#include "base/log.h"
#include "store/locks.h"
#include "store/training.h"
#include "worker/cameras/track_paths.h"
#include "worker/hub/periodic.h"
#include "worker/hub/task_group.h"
#include "worker/liveview/thumbs.h"
#include "worker/review/picture_version.h"

namespace tavrel::worker {

void AddPoints(TrackState& state, std::span<const vision::pipeline::PathPoint> points) {
  for (const auto& p : points) {
    const uint64_t k = state.n++;
    if (k % state.stride != 0) continue;
    state.pts.push_back(p);
    state.dirty = true;
    if (state.pts.size() <= kMaxTrackPoints) continue;
    // 1201 points become 601: positions 0, 2, 4, ... stay.
    size_t kept = 0;
    for (size_t i = 0; i < state.pts.size(); i += 2) state.pts[kept++] = state.pts[i];
    state.pts.resize(kept);
    state.stride *= 2;
  }
}

TrackFeed::TrackFeed(TrackFeedOptions options)
    : opts_(std::move(options)),
      store_(*opts_.store),
      clock_(*opts_.clock),
      drain_(std::make_shared<DrainTask>([t = opts_.tasks](DrainTask::Task fn) { t->Start(std::move(fn)); },
                                         [this](std::stop_token stop) { Drain(stop); })),
      zones_(clock_, kCameraZonesFor,
             [s = opts_.store](const std::string& did) { return store::GetTracking(*s, did); }) {}

TrackFeed::~TrackFeed() { drain_->Close(); }

bool TrackFeed::OnTrack(const analysis::TrackPath& report) {
  if (!queue_.TryPush(report)) return false;
  drain_->Kick();
  return true;
}

void TrackFeed::Start(Periodic& periodic) {
  // The sweep's job only marks the sweep due and wakes a drain, which owns
  // every track.
  periodic.Every(kTrackTick, kTrackTick, [this](std::stop_token) {
    sweep_due_ = true;
    drain_->Kick();
  });
  drain_->Arm();
}

void TrackFeed::Close() {
  queue_.Close();
  drain_->Close();
  FlushTracks(true);
}

void TrackFeed::Drain(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (sweep_due_.exchange(false)) FlushTracks(false);
    auto report = queue_.TryPop();
    if (!report) return;
    Take(*report);
  }
}

void TrackFeed::Take(const analysis::TrackPath& report) {
  const int64_t now = clock_.NowMs();
  auto [it, made] = tracks_.try_emplace(report.event_id);
  TrackState& st = it->second;
  if (made) {
    st.did = report.did;
    st.track = report.track_id;
    st.flushed_ms = now;
  }
  st.kind = report.kind;
  st.seen_ms = now;
  if (!report.person_id.empty()) {
    if (report.person_id != st.person || !st.ev) st.ev = Identified(report.event_id);
    st.person = report.person_id;
    st.groups = report.groups;
  }
  AddPoints(st, report.points);
  if (!opts_.ptz_paused || !opts_.ptz_paused(st.did)) {
    Crossings(st, report);
    if (opts_.zone_track) opts_.zone_track(report, CameraZones(st.did));
  }
  if (!st.person.empty() && !report.points.empty() && st.ev) {
    std::vector<int64_t> times;
    times.reserve(report.points.size());
    for (const auto& p : report.points) times.push_back(p.ts_ms);
    Sight(st.did, *st.ev, st.person, st.groups, times);
  }
  if (report.ended || now - st.pic_check_ms >= kPictureCheckEvery.count()) {
    st.pic_check_ms = now;
    CheckPicture(report.event_id, st);
  }
  if (report.ended || now - st.flushed_ms >= kPathWriteEvery.count()) FlushPath(report.event_id, st, now);
  if (report.ended) tracks_.erase(it);
}

void TrackFeed::FlushTracks(bool all) {
  const int64_t now = clock_.NowMs();
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    TrackState& st = it->second;
    if (all || now - st.seen_ms > kTrackIdle.count()) {
      FlushPath(it->first, st, now);
      it = tracks_.erase(it);
      continue;
    }
    if (st.dirty && now - st.flushed_ms >= kPathWriteEvery.count()) FlushPath(it->first, st, now);
    ++it;
  }
}

void TrackFeed::FlushPath(const std::string& event_id, TrackState& st, int64_t now) {
  st.flushed_ms = now;
  if (!st.dirty) return;
  // Cleared before the write: a failed write waits for new points.
  st.dirty = false;
  const EncodedPath path = EncodePath(st.pts);
  try {
    store::PutTrackPath(store_, {event_id, st.did, st.track, st.kind, st.person, path.text, path.start_ms, now});
  } catch (const std::exception& e) {
    // The event was deleted (a too-short event, for one): nothing to keep.
    if (IsSentinel(e, store::kErrNotFound)) return;
    log::Warn("track path not stored", {{"kind", KindOf(e)}});
  }
}

void TrackFeed::CheckPicture(const std::string& event_id, TrackState& st) {
  store::Event row;
  try {
    row = store::GetEvent(store_, event_id);
  } catch (const std::exception&) {
    return;
  }
  if (row.snapshot.empty()) return;
  const int64_t mtime = PictureMTimeNs(opts_.data_dir, row.snapshot);
  if (mtime == 0) return;
  const bool first = st.pic_mtime_ns == 0;
  const bool same = st.pic_mtime_ns == mtime;
  st.pic_mtime_ns = mtime;
  if (first || same) return;
  const auto source = analysis::SnapshotPath(opts_.data_dir, row.snapshot);
  for (const ThumbSize& size : kThumbSizes) {
    const auto cache = analysis::SnapshotPath(opts_.data_dir, analysis::ThumbPathOf(row.snapshot, size.name));
    if (!source || !cache) continue;
    try {
      (void)Thumb(*source, *cache, size.width);
    } catch (const std::exception&) {
      // A picture that does not render keeps its old thumbnail; the
      // thumbnail route tries again on demand.
    }
  }
  if (opts_.observe) opts_.observe(event_id);
}

void TrackFeed::Crossings(TrackState& state, const analysis::TrackPath& report) {
  if (opts_.crossings) opts_.crossings(state, report);
}

void TrackFeed::Sight(const std::string& did, const store::Event& ev, const std::string& person,
                      const std::vector<std::string>& groups, const std::vector<int64_t>& times) {
  if (opts_.sight) opts_.sight(did, ev, person, groups, times);
}

zones::Regions TrackFeed::CameraZones(const std::string& did) { return zones_.Of(did); }

std::optional<vision::geom::RegionPtr> TrackFeed::TrackingZone(const std::string& did, const std::string& zone_id) {
  std::string tracking;
  try {
    tracking = store::GetTracking(store_, did);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const zones::TrackZone& zone : zones::StoredTrackZones(tracking)) {
    if (zone.id == zone_id) return zones::Region(zone);
  }
  return std::nullopt;
}

void TrackFeed::RememberIdentified(const store::Event& row) {
  const int64_t cutoff = clock_.NowMs() - kIdentKeep.count();
  std::lock_guard lock(ident_mu_);
  idents_.insert_or_assign(row.id, row);
  if (idents_.size() <= kIdentLimit) return;
  std::erase_if(idents_, [cutoff](const auto& entry) { return entry.second.end_ms < cutoff; });
}

std::optional<store::Event> TrackFeed::Identified(const std::string& event_id) {
  {
    std::lock_guard lock(ident_mu_);
    if (auto it = idents_.find(event_id); it != idents_.end()) return it->second;
  }
  try {
    return store::GetEvent(store_, event_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tavrel::worker
