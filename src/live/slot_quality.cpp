#include "live/slot_quality.h"

#include <algorithm>

namespace tavrel::live {

int ViewTier(const SlotView& view) {
  if (view.visible.has_value() && !*view.visible) return kTierPaused;
  return view.selected ? kTierHD : kTierSD;
}

int TrackTier(int tier, bool track) { return track && tier == kTierKeyframes ? kTierPaused : tier; }

Effective EffectiveQuality(const std::string& requested, const SlotView& tile, int bw_tier, bool track,
                           const std::string& current) {
  std::string kept = current.empty() ? "sd" : current;
  if (requested == "sd") return {"sd", "", ""};
  if (requested == "keyframe") return {"sd", "keyframe", ""};
  if (requested == "paused") return {kept, "paused", ""};
  if (requested != "auto") return {"hd", "", ""};
  int v = ViewTier(tile);
  int t = TrackTier(std::max(v, bw_tier), track);
  std::string reason = v < t ? "bandwidth" : v > 0 ? "view" : "";
  switch (t) {
    case kTierHD: return {"hd", "", reason};
    case kTierSD: return {"sd", "", reason};
    case kTierKeyframes: return {"sd", "keyframe", reason};
    default: return {kept, "paused", reason};
  }
}

int ApplyCase(const ApplyInput& in) {
  bool paused = in.want.mode == "paused";
  if (paused && in.was_paused && in.same_camera && in.state == "paused" && !in.force) return 1;
  if (paused) return 2;
  bool running = in.state == "starting" || in.state == "live" || in.state == "stalled";
  const std::string& shown = in.pending.empty() ? in.quality : in.pending;
  if (!in.was_paused && in.same_camera && running &&
      ((!in.force && in.want.quality == shown) || in.fallback_waits)) {
    return 3;
  }
  if (!in.force && !in.was_paused && in.same_camera && in.bridge_has_quality) return 4;
  return 5;
}

bool SlotQuality::Retarget(std::string quality, const std::optional<SlotView>& view) {
  if (quality.empty()) quality = "hd";
  bool plain_before = requested.empty() || requested == "hd" || requested == "sd";
  bool force = (quality == "hd" || quality == "sd") && !view && plain_before;
  requested = quality;
  if (view) tile = *view;
  if (quality != "auto") bw_tier = 0;
  return force;
}

void SlotQuality::Refresh(SlotState& s, const std::string& fallback) const {
  s.requested = requested == "hd" || requested == "sd" ? "" : requested;
  s.mode = mode == "keyframe" ? "keyframe" : "";
  s.reason = reason.empty() ? fallback : reason;
}

std::optional<AutoSlotView> SlotQuality::Auto(const std::string& did, bool track, int64_t bitrate) const {
  if (requested != "auto") return std::nullopt;
  int view = ViewTier(tile);
  return AutoSlotView{.did = did,
                      .view = view,
                      .tier = TrackTier(std::max(view, bw_tier), track),
                      .selected = tile.selected,
                      .track = track,
                      .h = tile.h,
                      .bitrate = bitrate};
}

int64_t RetryDelayMs(int fails) {
  return std::min<int64_t>(300'000, int64_t{30'000} << std::min(fails, 8));
}

}  // namespace tavrel::live
