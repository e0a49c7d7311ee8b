#include "zones/zone_presets.h"

#include <optional>

namespace tavrel::zones {
namespace {

using json::OrderedJson;

OrderedJson Notify(std::string_view level) { return OrderedJson{{"kind", "notify"}, {"level", level}}; }
// A time-sensitive push, then a pin of the picture.
OrderedJson Both() { return OrderedJson::array({Notify("time_sensitive"), OrderedJson{{"kind", "pin"}}}); }

OrderedJson Rule(OrderedJson objects, std::string_view condition, std::string_view schedule, OrderedJson actions,
                 int64_t repeat) {
  return OrderedJson{{"objects", std::move(objects)},
                     {"condition", {{"kind", condition}}},
                     {"schedule", schedule},
                     {"actions", std::move(actions)},
                     {"repeat_seconds", repeat}};
}

OrderedJson AnyPeople() { return OrderedJson{{"people", {{"who", "any"}}}}; }

OrderedJson Template(OrderedJson window, int64_t repeat, std::optional<int64_t> grace, OrderedJson rules) {
  OrderedJson t{{"enabled", true},
                {"schedule", {{"open", OrderedJson::array({std::move(window)})}, {"exceptions", OrderedJson::array()}}},
                {"min_seconds", 2},
                {"repeat_seconds", repeat}};
  if (grace) t["recognition_grace_seconds"] = *grace;
  t["rules"] = std::move(rules);
  return t;
}

OrderedJson Window(std::string_view from, std::string_view to) { return OrderedJson{{"from", from}, {"to", to}}; }

}  // namespace

std::vector<ZonePreset> ZonePresets() {
  const OrderedJson day = Window("06:00", "22:00");
  const OrderedJson workdays{{"days", OrderedJson::array({1, 2, 3, 4, 5})}, {"from", "07:00"}, {"to", "19:00"}};
  OrderedJson gate_objects = AnyPeople();
  gate_objects["vehicles"] = OrderedJson::object();
  return {
      {"pool_after_hours", true,
       Template(day, 60, 4,
                OrderedJson::array({Rule(AnyPeople(), "enter", "closed", Both(), 60),
                                    Rule(AnyPeople(), "occupied_at_close", "closed",
                                         OrderedJson::array({Notify("time_sensitive")}), 60)}))},
      {"storeroom_after_hours", false,
       Template(workdays, 120, std::nullopt, OrderedJson::array({Rule(AnyPeople(), "enter", "closed", Both(), 120)}))},
      {"back_gate_night", true,
       Template(day, 60, std::nullopt, OrderedJson::array({Rule(gate_objects, "enter", "closed", Both(), 60)}))},
      {"garden_animals", false,
       Template(Window("00:00", "00:00"), 0, std::nullopt,
                OrderedJson::array({Rule(OrderedJson{{"animals", {{"labels", OrderedJson::array({"dog", "cat"})}}}},
                                         "enter", "always", OrderedJson::array({Notify("normal")}), 0)}))},
  };
}

OrderedJson ZonePresetJson(const ZonePreset& preset) {
  return OrderedJson{{"id", preset.id},
                     {"name_loc_key", "zone.preset." + preset.id + ".name"},
                     {"description_loc_key", "zone.preset." + preset.id + ".description"},
                     {"siren", preset.siren},
                     {"template", preset.template_body}};
}

OrderedJson ZonePresetsReply() {
  OrderedJson items = OrderedJson::array();
  for (const auto& p : ZonePresets()) items.push_back(ZonePresetJson(p));
  return OrderedJson{{"items", std::move(items)}, {"next", nullptr}};
}

}  // namespace tavrel::zones
