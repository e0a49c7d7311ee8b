// The secret header values of a zone's HTTP actions. A zone holds action
// lists in two places, its own and each watch rule's; masking, keeping and
// sealing all work on the flat list (the zone's own actions, then each
// rule's in rule order), sealed as the actions of one rule whose id is the
// zone id, bound to positions in that list.
//
// Pure functions over copies; the sealer (rules::Secrets) is read-only and
// shared. The stored definition never holds a secret value in the clear.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rules/rule.h"
#include "rules/secrets.h"
#include "zones/restricted_zone.h"

namespace tavrel::zones {

// Sealing left a secret value in the clear: the write must fail.
inline constexpr Sentinel kErrNotSealed{"zones: a secret would be stored in the clear"};

std::vector<rules::Action> Flat(const ZoneDef& def);
// A copy whose action lists are replaced, in the flattening order, by the
// items of flat; positions beyond its end keep their actions.
ZoneDef WithFlat(const ZoneDef& def, const std::vector<rules::Action>& flat);
// A copy with secret values masked (the zone views show only this).
ZoneDef Masked(const ZoneDef& def);
// Any header value of any action holds the mask.
bool HasMaskedSecret(const ZoneDef& def);
// Puts stored secrets back where next sends their mask unchanged: the
// zone's own actions against the stored zone's, each rule's against the
// stored rule of the same id; same position, kind and url.
void KeepSecrets(ZoneDef& next, const ZoneDef& stored);

// The definition text to store, secret values sealed under the zone id.
// Throws tavrel::Error when sealing fails (kErrNotSealed when a value would
// stay in the clear): nothing is to be stored then.
std::string SealZone(std::string_view zone_id, const ZoneDef& def, const rules::Secrets& secrets);

// A stored definition as the worker uses it: lines parsed, sealed values
// opened (a value that does not open reads as the mask; without a sealer
// every sealed value does). Throws json::DecodeError only.
ZoneDef OpenZone(std::string_view zone_id, std::string_view text, const rules::Secrets* secrets);

}  // namespace tavrel::zones
