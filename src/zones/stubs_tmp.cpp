#include "zones/incident.h"
#include "zones/watch_match.h"
#include "zones/zone_presets.h"
#include "zones/zone_secrets.h"
#include "zones/zone_validate.h"

namespace tavrel::zones {
json::OrderedJson RuleScheduleJson(const RuleSchedule&) { return {}; }
RuleSchedule RuleScheduleFromJson(const json::Json&) { return {}; }
json::OrderedJson WatchRuleJson(const WatchRule&) { return {}; }
WatchRule WatchRuleFromJson(const json::Json&) { return {}; }
std::pair<std::vector<vision::geom::Point>, std::string> Binding::LineParts() const { return {pts, side}; }
ZoneDef ZoneDef::WithLines() const { return *this; }
ZoneInput ParseZoneInput(const json::Json&) { return {}; }
ZoneInput ParseZoneInput(std::string_view) { return {}; }
json::OrderedJson ZoneDefJson(const ZoneDef&) { return {}; }
std::string ZoneDefText(const ZoneDef&) { return {}; }
ZoneDef ZoneDefFromJson(std::string_view) { return {}; }
std::string NewZoneID(std::string_view prefix) { return std::string(prefix); }
bool ValidZoneID(std::string_view) { return false; }
bool ValidIncidentID(std::string_view) { return false; }
ZoneDef ZoneDefFrom(const ZoneDef*, const ZoneInput&, ZoneLookups&) { return {}; }
std::vector<WatchRule> WatchRulesFrom(const json::Json&, const std::vector<WatchRule>*, const ZoneDef&, ZoneLookups&) {
  return {};
}
void CheckActions(std::string_view, std::vector<rules::Action>&) {}
void CheckLabels(std::string_view, const std::optional<std::vector<std::string>>&, std::span<const std::string_view>) {}
bool UniqueAccounts(const std::vector<std::string>&) { return false; }
std::string TrimInvalid(const std::exception& e) { return e.what(); }
BindingLine ParseBindingLine(std::string_view, std::string_view) { return {}; }
std::string RuntimeText(const Runtime&) { return "{}"; }
Runtime DecodeRuntime(std::string_view, bool*) { return {}; }
StateSource ScheduleState(const ZoneSchedule&, int64_t, const base::Zone&) { return {}; }
ZoneState ZoneStateAt(const std::optional<Override>&, const std::vector<Duty>&, int64_t, const base::Zone&,
                      const ZoneDef&) {
  return {};
}
MatchResult Match(const ZoneDef&, const WatchRule&, const TrackFacts&) { return {}; }
bool RuleActive(const ZoneDef&, const Runtime&, const WatchRule&, int64_t, const base::Zone&) { return false; }
WatchRule DefaultRule(const ZoneDef&) { return {}; }
std::vector<rules::Action> Flat(const ZoneDef&) { return {}; }
ZoneDef WithFlat(const ZoneDef& def, const std::vector<rules::Action>&) { return def; }
ZoneDef Masked(const ZoneDef& def) { return def; }
bool HasMaskedSecret(const ZoneDef&) { return false; }
void KeepSecrets(ZoneDef&, const ZoneDef&) {}
std::string SealZone(std::string_view, const ZoneDef&, const rules::Secrets&) { return {}; }
ZoneDef OpenZone(std::string_view, std::string_view, const rules::Secrets*) { return {}; }
std::vector<ZonePreset> ZonePresets() { return {}; }
json::OrderedJson ZonePresetJson(const ZonePreset&) { return {}; }
json::OrderedJson ZonePresetsReply() { return {}; }
void Incident::RebuildIndex() {}
Incident Incident::Clone() const { return *this; }
std::string IncidentText(const Incident&) { return {}; }
store::StoredIncident IncidentRow(const Incident&) { return {}; }
Incident DecodeIncident(const store::StoredIncident&) { return {}; }
Incident DecodeIncident(std::string_view) { return {}; }
json::Json IncidentJSON(const Incident&, const std::optional<IncidentViewer>&) { return {}; }
}  // namespace tavrel::zones
