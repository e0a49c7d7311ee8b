#include "zones/zone_secrets.h"

#include <functional>
#include <iterator>
#include <numeric>
#include <tuple>

namespace tavrel::zones {
namespace {

rules::Rule AsRule(std::vector<rules::Action> actions) {
  rules::Rule r;
  r.actions = std::move(actions);
  return r;
}

}  // namespace

std::vector<rules::Action> Flat(const ZoneDef& def) {
  std::vector<rules::Action> flat = def.actions;
  for (const WatchRule& rule : def.rules) flat.insert(flat.end(), rule.actions.begin(), rule.actions.end());
  return flat;
}

ZoneDef WithFlat(const ZoneDef& def, const std::vector<rules::Action>& flat) {
  ZoneDef out = def;
  size_t next = 0;
  auto refill = [&](std::vector<rules::Action>& list) {
    for (auto& a : list) {
      if (next < flat.size()) a = flat[next];
      ++next;
    }
  };
  refill(out.actions);
  for (WatchRule& rule : out.rules) refill(rule.actions);
  return out;
}

ZoneDef Masked(const ZoneDef& def) {
  // Each action is masked alone, so the lists are masked where they are.
  ZoneDef out = def;
  rules::MaskActions(out.actions);
  for (WatchRule& rule : out.rules) rules::MaskActions(rule.actions);
  return out;
}

bool HasMaskedSecret(const ZoneDef& def) { return rules::HasMaskedSecret(AsRule(Flat(def))); }

void KeepSecrets(ZoneDef& next, const ZoneDef& stored) {
  auto keep = [](std::vector<rules::Action>& actions, const std::vector<rules::Action>& old) {
    rules::Rule n = AsRule(std::move(actions));
    rules::KeepSecrets(n, AsRule(old));
    actions = std::move(n.actions);
  };
  keep(next.actions, stored.actions);
  for (WatchRule& rule : next.rules) {
    for (const WatchRule& old : stored.rules) {
      if (!rule.id.empty() && old.id == rule.id) keep(rule.actions, old.actions);
    }
  }
}

std::string SealZone(std::string_view zone_id, const ZoneDef& def, const rules::Secrets& secrets) {
  std::vector<rules::Action> flat = Flat(def);
  secrets.SealActions(flat, zone_id);
  // The sealer is trusted to seal every secret; a definition is still
  // never written with one in the clear.
  if (rules::HasPlainSecret(flat)) throw Error(kErrNotSealed);
  return ZoneDefText(WithFlat(def, flat));
}

ZoneDef OpenZone(std::string_view zone_id, std::string_view text, const rules::Secrets* secrets) {
  ZoneDef def = ZoneDefFromJson(text);
  for (Binding& b : def.did_zones) std::tie(b.pts, b.side) = b.LineParts();
  // The flat list in place: each list's actions moved out and back.
  std::vector<rules::Action> flat;
  flat.reserve(def.actions.size() + std::transform_reduce(def.rules.begin(), def.rules.end(), size_t{0}, std::plus<>(),
                                                          [](const WatchRule& r) { return r.actions.size(); }));
  auto take = [&](std::vector<rules::Action>& list) { std::move(list.begin(), list.end(), std::back_inserter(flat)); };
  take(def.actions);
  for (WatchRule& rule : def.rules) take(rule.actions);
  rules::OpenActions(flat, zone_id, secrets);
  auto it = flat.begin();
  auto give = [&](std::vector<rules::Action>& list) {
    for (auto& a : list) a = std::move(*it++);
  };
  give(def.actions);
  for (WatchRule& rule : def.rules) give(rule.actions);
  return def;
}

}  // namespace tavrel::zones
