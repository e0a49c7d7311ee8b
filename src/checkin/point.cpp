#include "checkin/point.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "camid/camid.h"
#include "checkin/errors.h"
#include "checkin/names.h"
#include "rules/errors.h"
#include "rules/rule.h"
#include "rules/rule_json.h"
#include "rules/validate.h"

namespace tavrel::checkin {
namespace {

using json::Json;
using json::OrderedJson;

// Reads the members of one object strictly (unknown members refused) or
// leniently (ignored); null reads as absent either way.
class Members {
 public:
  Members(const Json& v, bool strict, std::string_view what) : v_(v), strict_(strict) {
    if (!v.is_object()) throw json::DecodeError(fmt::format("json: {} must be an object", what));
  }
  template <typename T>
  void Read(std::string_view key, std::optional<T>& out) {
    if (strict_) seen_.emplace(key);
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return;
    out = Convert<T>(*it, key);
  }
  const Json* Raw(std::string_view key) {
    if (strict_) seen_.emplace(key);
    auto it = v_.find(key);
    return it == v_.end() || it->is_null() ? nullptr : &*it;
  }
  void Finish() const {
    if (!strict_) return;
    for (const auto& [key, _] : v_.items()) {
      if (!seen_.contains(key)) throw json::DecodeError("json: unknown field \"" + key + "\"");
    }
  }

  template <typename T>
  T Convert(const Json& v, std::string_view key) const;

 private:
  const Json& v_;
  bool strict_;
  std::set<std::string, std::less<>> seen_;
};

template <typename T>
T Members::Convert(const Json& v, std::string_view key) const {
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) throw json::DecodeError(fmt::format("json: {} must be a list", key));
    T out;
    for (const auto& item : v) out.push_back(json::AsString(item, key));
    return out;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!v.is_object()) throw json::DecodeError(fmt::format("json: {} must be an object", key));
    T out;
    for (const auto& [k, item] : v.items()) out.emplace(k, json::AsString(item, key));
    return out;
  } else {
    return json::Convert<T>(v, key);
  }
}

Greet ReadGreet(const Json& v, bool strict) {
  Members m(v, strict, "greet");
  std::optional<bool> enabled;
  std::optional<std::string> text, lang, output, kind;
  std::optional<int64_t> cooldown, volume;
  m.Read("enabled", enabled);
  m.Read("text", text);
  m.Read("lang", lang);
  m.Read("output", output);
  m.Read("kind", kind);
  m.Read("cooldown_minutes", cooldown);
  m.Read("volume", volume);
  m.Finish();
  return Greet{.enabled = enabled.value_or(false),
               .text = text.value_or(""),
               .lang = lang.value_or(""),
               .output = output.value_or(""),
               .kind = kind.value_or(""),
               .cooldown_minutes = cooldown.value_or(0),
               .volume = volume};
}

OrderedJson GreetJSON(const Greet& g) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = g.enabled;
  if (!g.text.empty()) j["text"] = g.text;
  if (!g.lang.empty()) j["lang"] = g.lang;
  j["output"] = g.output;
  j["kind"] = g.kind;
  j["cooldown_minutes"] = g.cooldown_minutes;
  if (g.volume) j["volume"] = *g.volume;
  return j;
}

OrderedJson OrNull(const std::string& s) { return s.empty() ? OrderedJson(nullptr) : OrderedJson(s); }

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::optional<std::string> NormalDid(std::string_view id) {
  auto [normal, ok] = camid::Normalize(id);
  if (!ok) return std::nullopt;
  return normal;
}

// A camera -> zone map of the input: checked and normalised when present,
// else {did: single} when the single id is given, else empty.
std::map<std::string, std::string> ZoneMap(const std::optional<std::map<std::string, std::string>>& given,
                                           const std::optional<std::string>& single, const Point& p,
                                           std::string_view what) {
  std::map<std::string, std::string> out;
  if (given) {
    for (const auto& [camera, zone] : *given) {
      auto did = NormalDid(camera);
      if (!did || !Contains(p.cameras, *did)) {
        throw Invalid(fmt::format("{} names a camera that is not one of cameras", what));
      }
      if (!rules::ValidDetectionZoneID(zone)) throw Invalid(fmt::format("{} holds a malformed zone", what));
      out[*did] = zone;
    }
  } else if (single) {
    out[p.did] = *single;
  }
  return out;
}

void CheckMethod(Point& p, const PointInput& in) {
  const bool door_zone = !p.zone_outside_id.empty() || !p.zone_inside_id.empty();
  const bool door_cameras = p.TwoCamera();
  if (in.method) {
    p.method = *in.method;
  } else if (!p.zones.empty()) {
    p.method = "zone";
  } else if (door_zone || door_cameras) {
    p.method = "door";
  } else {
    p.method = "presence";
  }
  if (p.method == "door") {
    if (!p.zones.empty()) throw Invalid("a door point takes zone_outside_id and zone_inside_id, not zone_id");
    if (p.cameras.size() > 1) throw Invalid("a door watches one camera, or outside_did and inside_did");
    if (door_zone) {
      if (door_cameras) throw Invalid("a door is two zones of one camera or two cameras, not both");
      if (p.zone_outside_id.empty() || p.zone_inside_id.empty() || p.zone_outside_id == p.zone_inside_id) {
        throw Invalid("a door needs two different zones: zone_outside_id and zone_inside_id");
      }
    } else if (!door_cameras) {
      throw Invalid("a door needs zone_outside_id and zone_inside_id, or outside_did and inside_did");
    }
  } else if (p.method == "zone") {
    if (door_zone || door_cameras) throw Invalid("door zones and cameras need method door");
  } else if (p.method == "presence") {
    if (!p.zones.empty() || door_zone || door_cameras || p.direction != "any") {
      throw Invalid("a presence point takes no zones, door cameras or direction");
    }
  } else {
    throw Invalid("method must be presence, door or zone");
  }
}

}  // namespace

std::string_view DefaultGreeting(std::string_view lang) {
  return lang == "vi" ? "Ch\xc3\xa0o {{person}}" : "Hello {{person}}";
}

void Greet::Normalize() {
  if (output.empty()) output = "camera";
  if (kind.empty()) kind = "in";
  if (kind != "in" && kind != "out" && kind != "both") throw Invalid("greet.kind must be in, out or both");
  if (cooldown_minutes == 0) cooldown_minutes = 10;
  if (cooldown_minutes < 1 || cooldown_minutes > kMaxGreetCooldown) {
    throw Invalid(fmt::format("greet.cooldown_minutes must be 1 to {}", kMaxGreetCooldown));
  }
  rules::Action speak{.kind = "speaker",
                      .mode = "speak",
                      .text = text.empty() ? std::string(DefaultGreeting(lang)) : text,
                      .lang = lang.empty() ? "en" : lang,
                      .volume = volume,
                      .output = output};
  try {
    rules::ValidateAction(speak, false);
  } catch (const Error& e) {
    throw Invalid("greet: " + rules::ValidationMessage(e));
  }
}

bool Greet::Takes(std::string_view checkin_kind) const {
  if (kind == "out") return checkin_kind == "out";
  if (kind == "both") return true;
  return checkin_kind == "in" || checkin_kind == "seen";
}

int64_t Greet::CooldownMs() const { return std::max<int64_t>(cooldown_minutes, 1) * 60'000; }

void Point::Normalize() {
  if (method.empty()) method = "zone";
  if (gesture.empty()) gesture = "off";
  if (cameras.empty() && !did.empty()) cameras = {did};
  // An older point names its one zone only by zone_id.
  if (zones.empty() && !zone_id.empty() && !did.empty()) zones[did] = zone_id;
  if (gesture_zones.empty() && !gesture_zone_id.empty() && !did.empty()) gesture_zones[did] = gesture_zone_id;
  zone_id.clear();
  gesture_zone_id.clear();
  if (!cameras.empty()) {
    did = cameras.front();
    if (auto it = zones.find(did); it != zones.end()) zone_id = it->second;
    if (auto it = gesture_zones.find(did); it != gesture_zones.end()) gesture_zone_id = it->second;
  }
}

bool Point::Watches(std::string_view camera) const {
  return Contains(cameras, camera) || (cameras.empty() && camera == did);
}

namespace {

std::string ZoneOf(const std::map<std::string, std::string>& zones, const std::string& single, const std::string& did,
                   const std::string& camera) {
  if (!zones.empty()) {
    const auto it = zones.find(camera);
    return it == zones.end() ? "" : it->second;
  }
  return camera == did ? single : "";
}

}  // namespace

std::string Point::ZoneOn(const std::string& camera) const { return ZoneOf(zones, zone_id, did, camera); }

std::string Point::GestureZoneOn(const std::string& camera) const {
  return ZoneOf(gesture_zones, gesture_zone_id, did, camera);
}

bool Point::OnCamera(std::string_view camera) const {
  return Watches(camera) || (TwoCamera() && (camera == outside_did || camera == inside_did));
}

bool Point::Takes(std::string_view checkin_kind) const {
  if (direction == "in") return checkin_kind == "in";
  if (direction == "out") return checkin_kind == "out";
  return true;
}

bool Point::Accepts(std::string_view camera, const std::vector<std::string>& person_groups, int64_t at_ms,
                    const base::Zone& zone) const {
  if (method != "zone" || !Watches(camera)) return false;
  // Zone points with a zone on the camera check in from track crossings.
  if (!ZoneOn(std::string(camera)).empty()) return false;
  if (!rules::Contains(schedule, at_ms, zone)) return false;
  return std::any_of(person_groups.begin(), person_groups.end(), [&](const auto& g) { return Contains(groups, g); });
}

PointInput ParsePointInput(const Json& body) {
  Members m(body, true, "the body");
  PointInput in;
  m.Read("name", in.name);
  m.Read("did", in.did);
  m.Read("method", in.method);
  m.Read("zone_id", in.zone_id);
  m.Read("direction", in.direction);
  m.Read("cameras", in.cameras);
  m.Read("zones", in.zones);
  m.Read("gesture_zones", in.gesture_zones);
  m.Read("zone_outside_id", in.zone_outside_id);
  m.Read("zone_inside_id", in.zone_inside_id);
  m.Read("outside_did", in.outside_did);
  m.Read("inside_did", in.inside_did);
  m.Read("gesture", in.gesture);
  m.Read("gesture_zone_id", in.gesture_zone_id);
  m.Read("groups", in.groups);
  if (const Json* s = m.Raw("schedule")) in.schedule = *s;
  m.Read("dedupe_minutes", in.dedupe_minutes);
  if (const Json* g = m.Raw("greet")) in.greet = ReadGreet(*g, true);
  // Shown with a point and sent back by clients: accepted, never used.
  std::optional<bool> available;
  std::optional<std::string> reason;
  m.Read("gesture_available", available);
  m.Read("gesture_unavailable_reason", reason);
  m.Raw("gesture_unavailable_detail");
  m.Finish();
  return in;
}

Point FromInput(std::string id, int64_t created_ms, const PointInput& in) {
  Point p{.id = std::move(id), .direction = "any", .gesture = "off", .dedupe_minutes = 5, .created_at_ms = created_ms};
  p.groups = in.groups.value_or(std::vector<std::string>{});
  p.zone_id = in.zone_id.value_or("");
  p.zone_outside_id = in.zone_outside_id.value_or("");
  p.zone_inside_id = in.zone_inside_id.value_or("");
  p.gesture_zone_id = in.gesture_zone_id.value_or("");
  // 1
  if (!in.name || !ValidName(*in.name, kMaxPointName)) throw Invalid("name must be 1 to 64 characters");
  p.name = *in.name;
  // 2
  for (auto [given, out, key] : {std::tuple{&in.outside_did, &p.outside_did, "outside_did"},
                                 std::tuple{&in.inside_did, &p.inside_did, "inside_did"}}) {
    if (!*given) continue;
    auto did = NormalDid(**given);
    if (!did) throw Invalid(fmt::format("{} is malformed", key));
    *out = *did;
  }
  // 3
  if (in.outside_did.has_value() != in.inside_did.has_value()) throw Invalid("outside_did and inside_did go together");
  if (p.TwoCamera() && p.outside_did == p.inside_did) {
    throw Invalid("outside_did and inside_did must be different cameras");
  }
  // 4
  if (in.cameras) {
    if (in.cameras->empty() || in.cameras->size() > kMaxCameras) {
      throw Invalid(fmt::format("cameras must hold 1 to {} cameras", kMaxCameras));
    }
    for (const auto& c : *in.cameras) {
      auto did = NormalDid(c);
      if (!did || Contains(p.cameras, *did)) throw Invalid("cameras holds a malformed or repeated camera");
      p.cameras.push_back(*did);
    }
  } else if (in.did) {
    auto did = NormalDid(*in.did);
    if (!did) throw Invalid("did is required");
    p.cameras = {*did};
  } else if (p.TwoCamera()) {
    p.cameras = {p.inside_did};
  } else {
    throw Invalid("did is required");
  }
  p.did = p.cameras.front();
  // 5
  if (p.TwoCamera() && (p.cameras.size() != 1 || (p.did != p.outside_did && p.did != p.inside_did))) {
    throw Invalid("did must be outside_did or inside_did");
  }
  // 6
  p.zones = ZoneMap(in.zones, in.zone_id, p, "zones");
  p.gesture_zones = ZoneMap(in.gesture_zones, in.gesture_zone_id, p, "gesture_zones");
  // 7
  if (in.direction) {
    const std::string& d = *in.direction;
    if (d != "in" && d != "out" && d != "both" && d != "any") throw Invalid("direction must be in, out, both or any");
    p.direction = d;
  }
  // 8
  for (auto [given, key] :
       {std::pair{&in.zone_id, "zone_id"}, std::pair{&in.zone_outside_id, "zone_outside_id"},
        std::pair{&in.zone_inside_id, "zone_inside_id"}, std::pair{&in.gesture_zone_id, "gesture_zone_id"}}) {
    if (*given && !rules::ValidDetectionZoneID(**given)) throw Invalid(fmt::format("{} is malformed", key));
  }
  // 9
  CheckMethod(p, in);
  // 10
  if (in.gesture) {
    if (*in.gesture != "off" && *in.gesture != "toggle") throw Invalid("gesture must be off or toggle");
    p.gesture = *in.gesture;
  }
  // 11
  if (p.groups.empty() || p.groups.size() > kMaxGroups) {
    throw Invalid(fmt::format("groups must hold 1 to {} groups", kMaxGroups));
  }
  for (size_t i = 0; i < p.groups.size(); ++i) {
    const auto& g = p.groups[i];
    if (!rules::ValidGroupID(g) || std::find(p.groups.begin(), p.groups.begin() + i, g) != p.groups.begin() + i) {
      throw Invalid("groups holds a malformed or repeated id");
    }
  }
  // 12
  if (in.schedule) {
    try {
      p.schedule = rules::ScheduleFromJson(*in.schedule, true);
      rules::Validate(*p.schedule);
    } catch (const std::exception&) {
      throw Invalid("schedule is not valid");
    }
  }
  // 13
  if (in.dedupe_minutes) {
    if (*in.dedupe_minutes < 0 || *in.dedupe_minutes > kMaxDedupeMinutes) {
      throw Invalid(fmt::format("dedupe_minutes must be 0 to {}", kMaxDedupeMinutes));
    }
    p.dedupe_minutes = *in.dedupe_minutes;
  }
  // 14
  if (in.greet) {
    p.greet = *in.greet;
    p.greet->Normalize();
  }
  // 15. The single ids now live in the maps; a map given empty keeps them out.
  p.zone_id.clear();
  p.gesture_zone_id.clear();
  p.Normalize();
  return p;
}

OrderedJson PointJSON(const Point& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["did"] = p.did;
  j["cameras"] = p.cameras;
  j["method"] = p.method;
  j["zone_id"] = OrNull(p.zone_id);
  j["zones"] = OrderedJson(p.zones);
  j["direction"] = p.direction;
  j["zone_outside_id"] = OrNull(p.zone_outside_id);
  j["zone_inside_id"] = OrNull(p.zone_inside_id);
  j["outside_did"] = OrNull(p.outside_did);
  j["inside_did"] = OrNull(p.inside_did);
  j["gesture"] = p.gesture;
  j["gesture_zone_id"] = OrNull(p.gesture_zone_id);
  j["gesture_zones"] = OrderedJson(p.gesture_zones);
  j["groups"] = p.groups;
  j["schedule"] = p.schedule ? rules::ScheduleToJson(*p.schedule) : OrderedJson(nullptr);
  j["dedupe_minutes"] = p.dedupe_minutes;
  j["created_at_ms"] = p.created_at_ms;
  j["greet"] = p.greet ? GreetJSON(*p.greet) : OrderedJson(nullptr);
  return j;
}

Point DecodePoint(std::string_view text) {
  const Json v = json::Parse(text);
  Members m(v, false, "a point");
  Point p;
  const auto text_of = [&](std::string_view key, std::string& out) {
    std::optional<std::string> got;
    m.Read(key, got);
    out = got.value_or("");
  };
  std::optional<std::vector<std::string>> cameras, groups;
  std::optional<std::map<std::string, std::string>> zones, gesture_zones;
  std::optional<int64_t> dedupe, created;
  text_of("id", p.id);
  text_of("name", p.name);
  text_of("did", p.did);
  m.Read("cameras", cameras);
  text_of("method", p.method);
  text_of("zone_id", p.zone_id);
  m.Read("zones", zones);
  text_of("direction", p.direction);
  text_of("zone_outside_id", p.zone_outside_id);
  text_of("zone_inside_id", p.zone_inside_id);
  text_of("outside_did", p.outside_did);
  text_of("inside_did", p.inside_did);
  text_of("gesture", p.gesture);
  text_of("gesture_zone_id", p.gesture_zone_id);
  m.Read("gesture_zones", gesture_zones);
  m.Read("groups", groups);
  if (const Json* s = m.Raw("schedule")) p.schedule = rules::ScheduleFromJson(*s, false);
  m.Read("dedupe_minutes", dedupe);
  m.Read("created_at_ms", created);
  if (const Json* g = m.Raw("greet")) p.greet = ReadGreet(*g, false);
  p.cameras = cameras.value_or(std::vector<std::string>{});
  p.zones = zones.value_or(std::map<std::string, std::string>{});
  p.gesture_zones = gesture_zones.value_or(std::map<std::string, std::string>{});
  p.groups = groups.value_or(std::vector<std::string>{});
  p.dedupe_minutes = dedupe.value_or(0);
  p.created_at_ms = created.value_or(0);
  return p;
}

}  // namespace tavrel::checkin
