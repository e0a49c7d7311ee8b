// The training frames of a displayed event as a harvest gives them: frame
// ids, the signature of what a harvest was made from, the harvest meta
// stored beside its frames, and the view read back from the store.
//
// Pure functions over values (LoadHarvest reads the store); any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "store/training.h"
#include "worker/frames/clip_parts.h"
#include "worker/people/person_reading.h"
#include "worker/people/person_track.h"
#include "worker/people/skeleton_record.h"

namespace tavrel::worker {

// "frm_" and the first 16 hex digits of the SHA-256 of "<track id>|<ms>".
std::string FrameID(std::string_view track_id, int64_t ms);

// 24 hex digits of the SHA-256 of what the harvest is made from: whether a
// pose estimator and a face gate are available, the clip parts, and every
// track's id, end, path length, face item and own picture moment.
std::string HarvestSig(bool pose, bool gate, std::span<const ClipPart> parts, std::span<const PersonTrack> tracks);

struct HarvestStats {
  int64_t decoded = 0;                       // clip frames taken for reading
  int64_t looked = 0;                        // person reads attempted
  int64_t kept = 0;                          // frames stored
  std::map<std::string, int64_t> dropped{};  // reason -> count
  std::map<std::string, int64_t> views{};    // view class -> clean frames stored
  int64_t ms = 0;
};

struct HarvestFrame {
  std::string id{};
  std::string track_id{};
  int64_t ts_ms = 0;
  FrameMeta m{};
};

struct HarvestView {
  std::string state = "no_clip";                              // ready, no_clip
  std::map<std::string, std::vector<HarvestFrame>> tracks{};  // track id -> frames
  std::map<std::string, Walk> walks{};                        // track id -> walk
  HarvestStats stats{};
  bool partial = false;
};

// {"walks" (left out when empty), "stats"}.
std::string HarvestMetaText(const std::map<std::string, Walk>& walks, const HarvestStats& stats);
struct HarvestMeta {
  std::map<std::string, Walk> walks{};
  HarvestStats stats{};
};
// Nothing unless the text is such an object with every stats key and
// every walk well formed. Never throws.
std::optional<HarvestMeta> ParseHarvestMeta(std::string_view text);

// The stored harvest as a view: its frames (those whose meta parses) by
// track, its stats and walks (empty when the meta does not parse). Throws
// the store's error.
HarvestView LoadHarvest(store::Store& s, std::string_view event_id, const store::Harvest& row);

}  // namespace tavrel::worker
