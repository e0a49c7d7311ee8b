// Fuzz entry point: untrusted bytes read as a stored zone incident record.
// Decoding fails only with a decoding error; the one-pass reader, when it
// reads the bytes, gives the general reader's record; a decoded record
// written and read again is the same record, and its reply builds in every
// form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "zones/incident.h"

using namespace tavrel;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<zones::Incident> scanned = zones::ScanIncident(text);
  zones::Incident first;
  try {
    first = zones::ParseIncident(text);
  } catch (const json::DecodeError&) {
    Check(!scanned);
    return 0;
  }
  Check(!scanned || *scanned == first);
  Check(zones::DecodeIncident(text) == first);
  const std::string written = zones::IncidentText(first);
  const zones::Incident second = zones::DecodeIncident(written);
  Check(second == first);
  Check(zones::IncidentText(second) == written);
  Check(first.Clone() == first);
  for (const auto& viewer : {std::optional<zones::IncidentViewer>{}, std::optional<zones::IncidentViewer>{{false}},
                             std::optional<zones::IncidentViewer>{{true}}}) {
    const json::Json reply = zones::IncidentJSON(first, viewer);
    Check(reply.is_object() && reply["tracks"].size() == first.tracks.size());
  }
  return 0;
}
