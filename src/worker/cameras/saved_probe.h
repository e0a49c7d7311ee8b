// What a capability probe confirmed on a camera, kept as JSON in the
// store's meta table under "capabilities_probe:" and the camera id. A later
// probe never takes back an earlier confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "provider/provider.h"

namespace tavrel::worker {

struct SavedProbe {
  int64_t at = 0;  // Unix seconds of the last save
  bool talk_verified = false;
  std::optional<provider::Talk> talk;
  bool ptz_verified = false;
  std::optional<provider::Ptz> ptz;
};

// The saved text read back; nothing for text that is empty, not JSON or
// not of this shape (a damaged value counts as no probe). Never throws.
std::optional<SavedProbe> ParseSavedProbe(std::string_view text);
json::Json SavedProbeJson(const SavedProbe& p);

// The saved probe after a report: each part the report verified replaces
// the saved one; the rest stays.
SavedProbe MergeProbe(std::optional<SavedProbe> saved, const provider::ProbeReport& report, int64_t now_s);

// The capabilities after the probe: verified talk and motor win over the
// provider's answer (also when they found nothing), and the source
// becomes "probe" when either was verified. Sound is never a probe's.
provider::Capabilities ApplyProbe(provider::Capabilities caps, const std::optional<SavedProbe>& saved);

}  // namespace tavrel::worker
