#include "vision/pipeline/snapshot.h"

#include <algorithm>

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kSpacingNs = 2'000'000'000;
// A track's first seconds are when an HD picture of it is worth asking for.
constexpr int64_t kYoungNs = 4'000'000'000;

}  // namespace

float FrameQuality(float frame_face_q, const Box& nb, float score) {
  float h = nb.y1 - nb.y0;
  return (1 + frame_face_q) * (0.5f + 0.5f * std::min(1.0f, 2 * h)) * score;
}

bool SnapshotDue(TrackState::Snap& s, float q, int64_t now_ns, const std::function<NV12Ptr()>& hd, NV12Ptr* hd_pic) {
  *hd_pic = nullptr;
  if (s.best_q == 0) {
    // The track's first pictures went with its "track_started".
    s.best_q = q;
    s.last_ns = now_ns;
    return false;
  }
  if (!s.hd_shot) {
    // The first HD picture ignores both the quality and the spacing rule.
    if (NV12Ptr pic = hd()) {
      s.hd_shot = true;
      s.best_q = std::max(s.best_q, q);
      s.last_ns = now_ns;
      *hd_pic = std::move(pic);
      return true;
    }
  }
  if (q < 1.25f * s.best_q || now_ns - s.last_ns < kSpacingNs) return false;
  if (s.hd_shot) {
    *hd_pic = hd();
    if (!*hd_pic && q < 2 * s.best_q) return false;
  }
  s.best_q = q;
  s.last_ns = now_ns;
  return true;
}

bool YoungTrackWantsHD(const TrackMap& tracks, int64_t now_ns) {
  return std::any_of(tracks.begin(), tracks.end(), [&](const auto& kv) {
    const TrackState& st = kv.second;
    return st.life.started && !st.settle.silent && !st.snap.hd_shot && now_ns - st.life.started_at_ns < kYoungNs;
  });
}

}  // namespace tavrel::vision::pipeline
