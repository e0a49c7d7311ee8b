// Fuzz entry point: untrusted bytes read as a restricted-zone body, checked,
// sealed as the store keeps it and opened again. Reading fails only with a
// decoding error or a zone refusal; a stored definition opens to the same
// definition, and stored again reads back the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "rules/secrets.h"
#include "zones/zone_def_testing.h"
#include "zones/zone_secrets.h"
#include "zones/zone_validate.h"

using namespace tavrel;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const rules::Secrets secrets(std::vector<uint8_t>(32, 3));
  static constexpr char kZone[] = "rzn_0123456789abcdef";
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  zones::ZoneDef def;
  try {
    zones::testing::FakeLookups lookups = zones::testing::LimitLookups();
    def = zones::ZoneDefFrom(nullptr, zones::ParseZoneInput(body), lookups);
  } catch (const zones::ZoneDefError& e) {
    Check(!e.Msg().empty());
    return 0;
  } catch (const json::DecodeError&) {
    return 0;
  }
  const std::string stored = zones::SealZone(kZone, def, secrets);
  const zones::ZoneDef opened = zones::OpenZone(kZone, stored, &secrets);
  Check(opened == def.WithLines());
  Check(opened.did_zones.size() == def.did_zones.size());
  for (size_t i = 0; i < def.did_zones.size(); ++i) Check(opened.did_zones[i].pts == def.did_zones[i].pts);
  Check(!rules::HasPlainSecret(zones::Flat(zones::ZoneDefFromJson(stored))));
  Check(zones::ZoneDefText(zones::Masked(opened)) == zones::ZoneDefText(zones::Masked(def)));
  return 0;
}
