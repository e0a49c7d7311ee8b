#include "vision/track/tracker.h"

#include <algorithm>
#include <cmath>

#include "base/elapsed.h"
#include "vision/track/hungarian.h"

namespace tavrel::vision::track {

namespace {

using namespace std::chrono_literals;

void Fill(float& v, float d) {
  if (!(v > 0)) v = d;
}

bool ValidBox(const img::Rect& r) {
  return std::isfinite(r.x0) && std::isfinite(r.y0) && std::isfinite(r.x1) && std::isfinite(r.y1) && r.x0 < r.x1 &&
         r.y0 < r.y1;
}

BoxMeasure Measure(const img::Rect& r) { return MeasureOf(r.x0, r.y0, r.x1, r.y1); }

img::Rect BoxOf(const Kalman& kf) {
  img::Rect r;
  kf.Box(r.x0, r.y0, r.x1, r.y1);
  return r;
}

double CentreDist(const img::Rect& a, const img::Rect& b) {
  const img::Point p = a.Center(), q = b.Center();
  return std::hypot(p.x - q.x, p.y - q.y);
}

// Keeps the entries of list whose flag is 0, in order.
void KeepUnflagged(std::vector<size_t>& list, const std::vector<char>& flags) {
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!flags[i]) list[out++] = list[i];
  }
  list.resize(out);
}

}  // namespace

Config Config::WithDefaults() const {
  Config c = *this;
  Fill(c.high_thresh, 0.5f);
  Fill(c.low_thresh, 0.1f);
  Fill(c.new_track_thresh, 0.6f);
  Fill(c.match_iou, 0.2f);
  Fill(c.match_iou_low, 0.5f);
  if (c.confirm_hits <= 0) c.confirm_hits = 2;
  if (c.max_lost <= 0ms) c.max_lost = 2s;
  if (!(c.reacquire > 0)) c.reacquire = 0;
  return c;
}

std::string_view StateName(State s) {
  switch (s) {
    case State::kTentative: return "tentative";
    case State::kConfirmed: return "confirmed";
    case State::kLost: return "lost";
    case State::kRemoved: return "removed";
  }
  return "unknown";
}

std::vector<Track> Tracker::Update(int64_t now_ms, std::span<const Detection> dets) {
  const int64_t step = started_ ? base::ElapsedMs(now_ms, last_ms_) : 0;
  const double dt = step > 0 ? static_cast<double>(step) / 1000.0 : 0.0;
  if (!started_ || now_ms > last_ms_) last_ms_ = now_ms;
  started_ = true;

  Age(now_ms, dt);
  Sort(dets);

  // First stage: confirmed and lost tracks against the high detections.
  Associate(active_, high_, dets, cfg_.match_iou, now_ms);
  // Second stage: low detections only keep confirmed tracks alive.
  unmatched_.clear();
  for (size_t i : active_) {
    if (tracks_[i].t.state == State::kConfirmed) unmatched_.push_back(i);
  }
  Associate(unmatched_, low_, dets, cfg_.match_iou_low, now_ms);
  for (size_t i : unmatched_) tracks_[i].t.state = State::kLost;
  // Third stage: a tentative track ends at its first miss.
  Associate(tentative_, high_, dets, cfg_.match_iou, now_ms);
  for (size_t i : tentative_) tracks_[i].t.state = State::kRemoved;

  if (cfg_.reacquire > 0 && !high_.empty()) {
    unmatched_.clear();
    for (size_t i : active_) {
      if (tracks_[i].t.state == State::kLost) unmatched_.push_back(i);
    }
    Reacquire(unmatched_, high_, dets, now_ms);
  }

  size_t live = 0;
  for (const Trk& k : tracks_) live += k.t.state != State::kRemoved;
  for (size_t j : high_) {
    if (live >= kMaxTracks) break;
    if (dets[j].score >= cfg_.new_track_thresh) {
      Born(dets[j], now_ms);
      ++live;
    }
  }

  std::vector<Track> out;
  out.reserve(tracks_.size());
  for (const Trk& k : tracks_) out.push_back(k.t);
  std::erase_if(tracks_, [](const Trk& k) { return k.t.state == State::kRemoved; });
  return out;
}

std::vector<Track> Tracker::Tracks() const {
  std::vector<Track> out;
  out.reserve(tracks_.size());
  for (const Trk& k : tracks_) out.push_back(k.t);
  return out;
}

void Tracker::Reset() {
  tracks_.clear();
  started_ = false;
  last_ms_ = 0;
}

void Tracker::Age(int64_t now_ms, double dt) {
  active_.clear();
  tentative_.clear();
  for (size_t i = 0; i < tracks_.size(); ++i) {
    Trk& k = tracks_[i];
    if (base::ElapsedMs(now_ms, k.t.last_seen_ms) > cfg_.max_lost.count()) {
      k.t.state = State::kRemoved;
      continue;
    }
    k.kf.Predict(dt, k.t.state == State::kLost);
    k.pred = BoxOf(k.kf);
    k.t.box = k.pred;
    k.t.vx = k.kf.VelocityX();
    k.t.vy = k.kf.VelocityY();
    (k.t.state == State::kTentative ? tentative_ : active_).push_back(i);
  }
}

void Tracker::Sort(std::span<const Detection> dets) {
  high_.clear();
  low_.clear();
  for (size_t j = 0; j < dets.size(); ++j) {
    const Detection& d = dets[j];
    if (!ValidBox(d.box) || std::isnan(d.score)) continue;
    if (d.score >= cfg_.high_thresh) {
      high_.push_back(j);
    } else if (d.score >= cfg_.low_thresh) {
      low_.push_back(j);
    }
  }
  KeepBest(high_, kMaxHigh, dets);
  KeepBest(low_, kMaxLow, dets);
}

// The best scores, then back into input order so association stays
// independent of how many were cut.
void Tracker::KeepBest(Indices& list, size_t most, std::span<const Detection> all) {
  if (list.size() <= most) return;
  std::stable_sort(list.begin(), list.end(), [&](size_t a, size_t b) { return all[a].score > all[b].score; });
  list.resize(most);
  std::sort(list.begin(), list.end());
}

void Tracker::Assign(size_t rows, size_t cols) {
  assignment_ = Hungarian(std::span(cost_).first(rows * cols), static_cast<int>(rows), static_cast<int>(cols));
  for (size_t r = 0; r < rows; ++r) {
    const int c = assignment_[r];
    if (c >= 0 && !(cost_[r * cols + c] < kForbidden)) assignment_[r] = -1;
  }
}

void Tracker::Associate(Indices& trks, Indices& dets, std::span<const Detection> all, float least, int64_t now_ms) {
  if (trks.empty() || dets.empty()) return;
  const size_t rows = trks.size(), cols = dets.size();
  if (cost_.size() < rows * cols) cost_.resize(rows * cols);
  const double most = 1.0 - static_cast<double>(least);
  for (size_t r = 0; r < rows; ++r) {
    const Trk& k = tracks_[trks[r]];
    for (size_t c = 0; c < cols; ++c) {
      const Detection& d = all[dets[c]];
      double cost = kForbidden;
      if (k.t.cls == d.cls) {
        const float iou = k.pred.IoU(d.box);
        const double c1 = 1.0 - static_cast<double>(iou);
        if (iou > 0 && c1 <= most) cost = c1;
      }
      cost_[r * cols + c] = cost;
    }
  }
  Assign(rows, cols);
  TakeAssigned(trks, dets, all, now_ms, /*fresh=*/false);
}

void Tracker::Reacquire(Indices& lost, Indices& dets, std::span<const Detection> all, int64_t now_ms) {
  if (lost.empty() || dets.empty()) return;
  const size_t rows = lost.size(), cols = dets.size();
  if (cost_.size() < rows * cols) cost_.resize(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    const Trk& k = tracks_[lost[r]];
    const double h = static_cast<double>(k.seen.y1) - k.seen.y0;
    for (size_t c = 0; c < cols; ++c) {
      const Detection& d = all[dets[c]];
      double cost = kForbidden;
      if (k.t.cls == d.cls && h > 0) {
        const double ratio = (static_cast<double>(d.box.y1) - d.box.y0) / h;
        if (ratio >= 2.0 / 3.0 && ratio <= 1.5) {
          const double dist = std::min(CentreDist(d.box, k.pred), CentreDist(d.box, k.seen)) / h;
          if (dist <= cfg_.reacquire) cost = dist / cfg_.reacquire;
        }
      }
      cost_[r * cols + c] = cost;
    }
  }
  Assign(rows, cols);
  TakeAssigned(lost, dets, all, now_ms, /*fresh=*/true);
}

void Tracker::TakeAssigned(Indices& trks, Indices& dets, std::span<const Detection> all, int64_t now_ms, bool fresh) {
  row_taken_.assign(trks.size(), 0);
  col_taken_.assign(dets.size(), 0);
  for (size_t r = 0; r < trks.size(); ++r) {
    const int c = assignment_[r];
    if (c < 0) continue;
    Trk& k = tracks_[trks[r]];
    const Detection& d = all[dets[c]];
    // A picked-up track forgets its old motion.
    if (fresh) k.kf.Init(Measure(d.box));
    Matched(k, d, now_ms);
    row_taken_[r] = 1;
    col_taken_[c] = 1;
  }
  KeepUnflagged(trks, row_taken_);
  KeepUnflagged(dets, col_taken_);
}

void Tracker::Matched(Trk& k, const Detection& d, int64_t now_ms) {
  k.kf.Update(Measure(d.box));
  k.t.box = d.box;
  k.seen = d.box;
  k.t.score = d.score;
  k.t.last_seen_ms = now_ms;
  ++k.t.hits;
  k.t.vx = k.kf.VelocityX();
  k.t.vy = k.kf.VelocityY();
  if (k.t.state == State::kLost || k.t.hits >= cfg_.confirm_hits) k.t.state = State::kConfirmed;
}

void Tracker::Born(const Detection& d, int64_t now_ms) {
  Trk k;
  k.t.id = next_id_++;
  k.t.cls = d.cls;
  k.t.box = d.box;
  k.t.score = d.score;
  k.t.state = State::kTentative;
  k.t.first_seen_ms = now_ms;
  k.t.last_seen_ms = now_ms;
  k.t.hits = 1;
  if (k.t.hits >= cfg_.confirm_hits) k.t.state = State::kConfirmed;
  k.kf.Init(Measure(d.box));
  k.pred = d.box;
  k.seen = d.box;
  tracks_.push_back(k);
}

}  // namespace tavrel::vision::track
