#include "worker/unknown/unknown_clusters.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/error.h"
#include "base/ids.h"
#include "base/log.h"
#include "checkin/labels.h"
#include "store/events.h"
#include "vision/gallery/cosine/cosine.h"
#include "vision/img/still.h"
#include "worker/checkin/checkin_state.h"
#include "worker/events/crop_quality.h"
#include "worker/events/event_faces.h"
#include "worker/hub/periodic.h"
#include "worker/people/people_settings.h"
#include "worker/unknown/unknown_vec.h"

namespace tavrel::worker {
namespace {

constexpr char kKind[] = "person_unknown";
constexpr float kDefaultJoin = 0.45f;
constexpr int64_t kDayMs = 24 * 3600 * 1000;

// The crop's vector: the header must announce a JPEG of a sane size before
// anything decodes it; a failing or empty embedding gives none.
std::optional<std::vector<float>> CropVector(const FaceEmbed& embed, std::span<const uint8_t> crop) {
  const auto header = img::ReadStillHeader(crop);
  if (!header || header->format != img::StillFormat::kJpeg || header->w < 1 || header->h < 1 ||
      header->w > kMaxCropSide || header->h > kMaxCropSide) {
    return std::nullopt;
  }
  try {
    std::vector<float> vec = embed(crop);
    if (vec.empty()) return std::nullopt;
    return vec;
  } catch (const std::exception&) {
    // Recorded without a vector, like a missing crop; the failure's text
    // may carry picture details, so it is not logged.
    return std::nullopt;
  }
}

typedef float Float4 __attribute__((vector_size(16)));

// Adds one vector to a cluster's sum, making the cluster on first use; a
// vector of another length leaves the cluster as it is.
template <typename SumMap>
void AddTo(SumMap& sums, const std::string& cluster_id, const std::vector<float>& vec, int64_t at_ms) {
  if (cluster_id.empty()) return;
  auto [it, made] = sums.try_emplace(cluster_id);
  auto& s = it->second;
  if (made) {
    s.sum.assign(vec.size(), 0.0f);
    s.first_ms = at_ms;
  }
  if (vec.size() != s.sum.size()) return;
  // Four lanes at a time: each element is still its own plain sum, in the
  // rows' order, as one at a time would make it.
  size_t i = 0;
  for (; i + 4 <= vec.size(); i += 4) {
    Float4 a, b;
    std::memcpy(&a, s.sum.data() + i, sizeof a);
    std::memcpy(&b, vec.data() + i, sizeof b);
    a += b;
    std::memcpy(s.sum.data() + i, &a, sizeof a);
  }
  for (; i < vec.size(); ++i) s.sum[i] += vec[i];
  ++s.n;
  s.last_ms = std::max(s.last_ms, at_ms);
  s.first_ms = std::min(s.first_ms, at_ms);
  s.stale = true;
}

int64_t MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

UnknownClusters::UnknownClusters(UnknownClustersOptions options) : o_(std::move(options)) {}

void UnknownClusters::Start(Periodic& periodic) {
  periodic.Every(kEvery, kEvery, [this](std::stop_token stop) { Tick(stop); });
}

void UnknownClusters::DropUnknown() {
  std::lock_guard lock(mu_);
  ChangedLocked();
}

std::vector<UnknownClusters::Candidate> UnknownClusters::Embed(std::stop_token stop,
                                                               const std::vector<store::Event>& events,
                                                               const FaceMap& seen, const FaceEmbed& embed) {
  // Rows already in the table are never looked at again; a row written
  // after the table was read is found again under mu_.
  std::vector<const store::Event*> order;
  for (const auto& e : events) {
    if (!e.open && !e.snapshot.empty() && !seen.contains(e.id)) order.push_back(&e);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const store::Event* a, const store::Event* b) { return a->end_ms < b->end_ms; });
  std::vector<Candidate> out;
  for (const store::Event* e : order) {
    if (stop.stop_requested()) return {};
    Candidate c{.event_id = e->id, .at_ms = e->end_ms, .vec = std::nullopt, .sealed = {}};
    if (auto crop = TrackFace(o_.data_dir, e->snapshot, e->start_ms, e->end_ms)) c.vec = CropVector(embed, crop->bytes);
    if (c.vec) c.sealed = o_.checkin->Seal(checkin::kLabelUnknownEmbedding, c.event_id, EncodeVec(*c.vec));
    out.push_back(std::move(c));
  }
  return out;
}

void UnknownClusters::Tick(std::stop_token stop) {
  const PeopleSettingValues settings = PeopleSettings(*o_.store);
  if (!settings.cluster_unknown) return;
  const int64_t cutoff = o_.clock->NowMs() - settings.unknown_retention_days * kDayMs;
  // A cutoff of 0 or less has nothing before it (and 0 would mean every row).
  if (cutoff > 0) {
    try {
      store::PruneUnknownFaces(*o_.store, cutoff);
    } catch (const std::exception& e) {
      log::Warn("unknown faces not pruned", {{"kind", KindOf(e)}});
    }
  }
  FaceEmbed embed = o_.embed ? o_.embed() : nullptr;
  if (!embed) return;
  const float join = o_.join ? o_.join() : kDefaultJoin;
  // The table is read and opened without the lock; it is used under the
  // lock only when nothing changed it through this object meanwhile.
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
  }
  FaceMap faces;
  SumMap sums;
  // Without the table's faces a pass would place again what it holds.
  if (!ReadTable(faces, sums)) return;
  std::vector<Candidate> candidates;
  try {
    const auto events =
        store::ListEvents(*o_.store, {.kind = kKind, .from_ms = std::max<int64_t>(cutoff, 0), .limit = kMaxEvents});
    candidates = Embed(stop, events, faces, embed);
  } catch (const std::exception&) {
    return;  // the next pass lists again
  }
  if (stop.stop_requested()) return;
  if (o_.before_place) o_.before_place();

  // No other change of the table through this object can come between the
  // placement and the rows that store it; the review API keeps reading the
  // published state meanwhile.
  std::lock_guard write(write_mu_);
  const auto taken = std::chrono::steady_clock::now();
  PassFigures figures;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    const auto held = std::chrono::steady_clock::now();
    changed = generation_ != generation;
    generation = generation_;
    figures.held_us += MicrosSince(held);
  }
  if (changed) {
    faces.clear();
    sums.clear();
    if (!ReadTable(faces, sums)) return;
  }
  figures.load_us = MicrosSince(taken);
  std::vector<store::UnknownFace> rows;
  rows.reserve(candidates.size());
  for (auto& c : candidates) {
    if (faces.contains(c.event_id)) continue;
    if (auto row = Place(faces, sums, c, join, figures.match_us)) rows.push_back(std::move(*row));
  }
  if (o_.before_store) o_.before_store();
  // The pass's rows in one transaction: one commit, not one per face.
  try {
    store::PutUnknownFaces(*o_.store, rows);
  } catch (const std::exception& e) {
    // Nothing was stored and nothing is published: the state in memory is
    // still the table's.
    log::Warn("unknown faces not stored", {{"kind", KindOf(e)}, {"faces", int64_t(rows.size())}});
    return;
  }
  figures.placed = int64_t(rows.size());
  bool pruned = false;
  if (faces.size() > kMaxFaces) {
    std::vector<int64_t> times;
    times.reserve(faces.size());
    for (const auto& [id, f] : faces) times.push_back(f.at_ms);
    std::sort(times.begin(), times.end());
    // The time of the kMaxFaces-th newest face: faces sharing it all stay.
    const int64_t keep_from = times[times.size() - kMaxFaces];
    if (keep_from > 0) {
      try {
        store::PruneUnknownFaces(*o_.store, keep_from);
      } catch (const std::exception& e) {
        log::Warn("unknown faces not pruned", {{"kind", KindOf(e)}});
      }
    }
    pruned = true;  // the next reader loads what the prune left
  }
  figures.write_us = MicrosSince(taken);
  std::lock_guard lock(mu_);
  const auto held = std::chrono::steady_clock::now();
  // Only DropUnknown can have moved the generation meanwhile: then the
  // table changed under the copy too, and the next reader loads it.
  const bool current = generation_ == generation;
  ChangedLocked();  // the rows changed the table: a pass that read it before reads it again
  if (current && !pruned) {
    // Swapped, so the state it replaces is freed after the lock goes.
    faces_.swap(faces);
    sums_.swap(sums);
    loaded_ = true;
  }
  figures.held_us += MicrosSince(held);
  last_ = figures;
}

std::optional<store::UnknownFace> UnknownClusters::Place(FaceMap& faces, SumMap& sums, Candidate& c, float join,
                                                         int64_t& match_us) {
  store::UnknownFace row{.event_id = c.event_id, .cluster_id = {}, .embedding = {}, .at_ms = c.at_ms};
  if (c.vec) {
    if (c.sealed.empty()) {
      // No sealer: left for a later pass rather than stored in the clear.
      log::Warn("unknown face not stored", {{"kind", "sealer"}});
      return std::nullopt;
    }
    const auto start = std::chrono::steady_clock::now();
    row.cluster_id = Best(sums, *c.vec, join);
    match_us += MicrosSince(start);
    if (row.cluster_id.empty()) row.cluster_id = base::NewId("unk_");
    row.embedding = std::move(c.sealed);
  }
  Face face{.cluster = row.cluster_id, .vec = c.vec ? std::move(*c.vec) : std::vector<float>{}, .at_ms = c.at_ms};
  AddTo(sums, face.cluster, face.vec, face.at_ms);
  faces.insert_or_assign(c.event_id, std::move(face));
  return row;
}

std::string UnknownClusters::Best(SumMap& sums, const std::vector<float>& vec, float join) {
  const double v2 = gallery::SquaredNorm(vec);
  std::string best;
  float best_sim = -1;
  // In id order, and only a higher similarity replaces: a tie goes to the
  // smaller id.
  for (auto& [id, s] : sums) {
    if (s.sum.size() != vec.size()) continue;
    if (s.stale) {
      const double sum2 = gallery::SquaredNorm(s.sum);
      s.centroid.assign(s.sum.size(), 0.0f);
      if (sum2 > 0) {
        const float scale = float(1.0 / std::sqrt(sum2));
        for (size_t i = 0; i < s.sum.size(); ++i) s.centroid[i] = s.sum[i] * scale;
      }
      s.norm2 = gallery::SquaredNorm(s.centroid);
      s.stale = false;
    }
    // CosineOf over the kept norms is Cosine bit for bit.
    const float sim = gallery::CosineOf(gallery::Dot(s.centroid, vec), s.norm2, v2);
    if (sim > best_sim) {
      best_sim = sim;
      best = id;
    }
  }
  if (best.empty() || best_sim < join) return "";
  return best;
}

bool UnknownClusters::ReadTable(FaceMap& faces, SumMap& sums) {
  CheckinState::Unsealer unsealer(*o_.checkin);
  try {
    // Each row opened where SQLite holds it and decoded straight into its
    // face's vector: 18 MB of sealed text for 5,000 faces is never copied.
    store::VisitUnknownFaces(*o_.store, [&](const store::UnknownFaceView& row) {
      Face face{.cluster = std::string(row.cluster_id), .vec = {}, .at_ms = row.at_ms};
      // A changed key or damaged text leaves the face in no cluster; the
      // row itself stays as it is.
      if (!face.cluster.empty() &&
          !DecodeVecInto(unsealer.UnsealInPlace(checkin::kLabelUnknownEmbedding, row.event_id, row.embedding),
                         face.vec)) {
        face.cluster.clear();
      }
      AddTo(sums, face.cluster, face.vec, face.at_ms);
      faces.insert_or_assign(std::string(row.event_id), std::move(face));
    });
  } catch (const std::exception& e) {
    log::Warn("unknown faces not loaded", {{"kind", KindOf(e)}});
    return false;
  }
  return true;
}

bool UnknownClusters::LoadLocked() {
  if (loaded_) return true;
  faces_.clear();
  sums_.clear();
  if (!ReadTable(faces_, sums_)) {
    faces_.clear();
    sums_.clear();
    return false;
  }
  loaded_ = true;
  return true;
}

void UnknownClusters::ChangedLocked() {
  loaded_ = false;
  ++generation_;
}

std::vector<std::string> UnknownClusters::MembersLocked(std::string_view cluster_id) const {
  std::vector<std::pair<int64_t, std::string>> rows;
  for (const auto& [id, f] : faces_) {
    if (f.cluster == cluster_id) rows.emplace_back(f.at_ms, id);
  }
  std::sort(rows.begin(), rows.end(), std::greater<>());
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.second));
  return out;
}

std::vector<std::string> UnknownClusters::Members(std::string_view cluster_id) {
  std::lock_guard lock(mu_);
  if (!LoadLocked()) return {};
  return MembersLocked(cluster_id);
}

std::vector<UnknownClusters::Cluster> UnknownClusters::Clusters(int64_t min_faces) {
  std::lock_guard lock(mu_);
  if (!LoadLocked()) return {};
  std::vector<Cluster> out;
  for (const auto& [id, s] : sums_) {
    if (s.n >= min_faces) {
      out.push_back(Cluster{.id = id, .n = s.n, .first_ms = s.first_ms, .last_ms = s.last_ms, .members = {}});
    }
  }
  for (auto& c : out) c.members = MembersLocked(c.id);
  return out;
}

int64_t UnknownClusters::RecordAssignment(const std::string& cluster_id, UnknownUndo record) {
  std::lock_guard write(write_mu_);
  std::lock_guard lock(mu_);
  // Read and cleared under one hold of write_mu_: a face a pass placed
  // after the cluster was looked up is cleared and recorded with the others.
  std::vector<store::UnknownFace> rows = store::UnknownFaces(*o_.store);
  store::DeleteUnknownCluster(*o_.store, cluster_id);
  ChangedLocked();
  record.rows.clear();
  for (auto& row : rows) {
    if (row.cluster_id == cluster_id) record.rows.push_back(std::move(row));
  }
  const int64_t now = o_.clock->NowMs();
  record.until_ms = now + kUndoFor.count();
  const int64_t until = record.until_ms;
  undo_.insert_or_assign(cluster_id, std::move(record));
  PruneLocked(now);
  return until;
}

void UnknownClusters::ForgetCluster(const std::string& cluster_id) {
  std::lock_guard write(write_mu_);
  std::lock_guard lock(mu_);
  store::DeleteUnknownCluster(*o_.store, cluster_id);
  ChangedLocked();
}

void UnknownClusters::PruneLocked(int64_t now_ms) {
  std::erase_if(undo_, [now_ms](const auto& entry) { return entry.second.until_ms <= now_ms; });
  while (undo_.size() > kMaxUndo) {
    // The earliest expiry goes; on equal times the smallest id (map order).
    auto oldest = std::min_element(undo_.begin(), undo_.end(),
                                   [](const auto& a, const auto& b) { return a.second.until_ms < b.second.until_ms; });
    undo_.erase(oldest);
  }
}

std::optional<UnknownUndo> UnknownClusters::TakeUndo(const std::string& cluster_id) {
  std::lock_guard lock(mu_);
  PruneLocked(o_.clock->NowMs());
  auto it = undo_.find(cluster_id);
  if (it == undo_.end()) return std::nullopt;
  UnknownUndo record = std::move(it->second);
  undo_.erase(it);
  return record;
}

void UnknownClusters::PutBackUndo(const std::string& cluster_id, UnknownUndo record) {
  std::lock_guard lock(mu_);
  undo_.insert_or_assign(cluster_id, std::move(record));
}

int64_t UnknownClusters::RestoreRows(const std::vector<store::UnknownFace>& rows) {
  std::lock_guard write(write_mu_);
  std::lock_guard lock(mu_);
  ChangedLocked();
  int64_t count = 0;
  for (const auto& row : rows) {
    try {
      store::GetEvent(*o_.store, row.event_id);
    } catch (const Error& e) {
      if (e.Is(store::kErrNotFound)) continue;  // the event went: its row stays gone
      throw;
    }
    store::PutUnknownFace(*o_.store, row);
    ++count;
  }
  return count;
}

UnknownClusters::PassFigures UnknownClusters::LastPass() {
  std::lock_guard lock(mu_);
  return last_;
}

size_t UnknownClusters::UndoCount() {
  std::lock_guard lock(mu_);
  return undo_.size();
}

}  // namespace tavrel::worker
