// The review of one person's gallery samples: each sample's coverage
// bucket, readable flags from its judging, its rounded face consistency and
// a poor mark; the count per bucket of the guided step table; and the
// buckets still missing, as a guided session should collect them.
//
// Pure functions on the caller's values; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/json_writer.h"
#include "vision/gallery/sample.h"
#include "vision/skeleton/geometry.h"

namespace tavrel::samplereview {

// A row of the step table, or "face_up", "face_down", "gait" (counted
// nowhere); empty when the sample has no bucket.
std::string BucketOf(const gallery::Sample& s);

// At most one flag from the judging reason, then "rejected" and
// "low_quality" (an accepted face below quality 0.3).
std::vector<std::string> FlagsOf(const gallery::Sample& s);

struct SampleView {
  gallery::Sample sample;
  std::optional<std::string> bucket{};  // null when none
  std::optional<float> consistency{};   // two decimals; null when none
  std::vector<std::string> flags{};
  bool poor = false;
  std::optional<skeleton::Overlay> skeleton{};  // filled by the people API
};
// The sample's keys, then "bucket", "consistency", "flags", "poor" and,
// when set, "skeleton".
void to_json(json::Json& j, const SampleView& v);
// The same value written straight, byte for byte what Dump of to_json's
// tree writes: for lists of hundreds of samples. Without v.skeleton, a
// skeleton_json that is not empty is written as the "skeleton" member: an
// overlay's OverlayJson, kept by a caller that shows the same overlays on
// every list.
void WriteView(json::Writer& w, const SampleView& v, std::string_view skeleton_json = {});
// The text WriteView writes for the overlay as the "skeleton" member.
std::string OverlayJson(const skeleton::Overlay& o);

// One row of the step table.
struct Coverage {
  std::string key;
  std::string type;
  int count = 0;
  int need = 0;
  bool done = false;
  bool essential = false;
};
void to_json(json::Json& j, const Coverage& c);

struct Review {
  std::vector<SampleView> samples;  // input order
  std::vector<Coverage> coverage;   // table order
  std::vector<std::string> poor_ids;

  // The keys of the rows not done, through guided::RideAlong.
  std::vector<std::string> Missing() const;
};

// consistency: FaceConsistency of the person; face_reject: the gallery's
// threshold.
// The samples move into the views.
Review Of(std::vector<gallery::Sample> samples, const std::map<std::string, float>& consistency, float face_reject);

}  // namespace tavrel::samplereview
