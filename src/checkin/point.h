// The check-in point: a place where household members check in, by presence
// on some cameras, by crossing a door (two zones of one camera, or two
// cameras) or by being seen in a zone; its greeting; the validation that
// turns an API body into a point, and the questions the check-in code asks
// of a point. Whether cameras, zones and groups exist on this hub is the
// caller's to check. Pure; any thread.
//
// Every refusal is kErrInvalid ("checkin: invalid: <message>", errors.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/zone.h"
#include "rules/schedule.h"

namespace tavrel::checkin {

inline constexpr size_t kMaxCameras = 16;
inline constexpr size_t kMaxGroups = 16;
inline constexpr int64_t kMaxDedupeMinutes = 1440;
inline constexpr int64_t kMaxGreetCooldown = 1440;
inline constexpr size_t kMaxPointName = 64;

// What a point says when it checks someone in.
struct Greet {
  bool enabled = false;
  std::string text = {};  // empty: the language's default text
  std::string lang = {};  // empty: the hub's speech language
  std::string output = {};
  std::string kind = {};
  int64_t cooldown_minutes = 0;
  std::optional<int64_t> volume = std::nullopt;

  // Fills the defaults (output "camera", kind "in", cooldown 10) and checks
  // the greeting as the speaker action it becomes. Throws kErrInvalid.
  void Normalize();
  // Kind "out" greets only "out"; "both" every kind; "in" (and anything
  // else) "in" and "seen".
  bool Takes(std::string_view checkin_kind) const;
  // cooldown_minutes in milliseconds, at least one minute.
  int64_t CooldownMs() const;

  bool operator==(const Greet&) const = default;
};

// The default text of a language ("en" for any other).
std::string_view DefaultGreeting(std::string_view lang);

// A point; an empty text stands for JSON null in the optional ids.
struct Point {
  std::string id = {};
  std::string name = {};
  std::string did = {};
  std::vector<std::string> cameras = {};
  std::string method = {};   // presence, door, zone
  std::string zone_id = {};  // derived from zones
  std::map<std::string, std::string> zones = {};
  std::string direction = {};  // in, out, both, any
  std::string zone_outside_id = {}, zone_inside_id = {};
  std::string outside_did = {}, inside_did = {};
  std::string gesture = {};          // off, toggle
  std::string gesture_zone_id = {};  // derived from gesture_zones
  std::map<std::string, std::string> gesture_zones = {};
  std::vector<std::string> groups = {};
  std::optional<rules::Schedule> schedule = std::nullopt;  // none: always
  int64_t dedupe_minutes = 0;
  int64_t created_at_ms = 0;
  std::optional<Greet> greet = std::nullopt;

  // Fills defaults and derived fields of a point read from storage,
  // possibly written by an older version (only did and zone_id).
  void Normalize();
  // Whether a known person of one of groups, seen by the camera at at_ms,
  // makes a "seen" check-in here: a zone point without a zone on that
  // camera whose schedule holds the time.
  bool Accepts(std::string_view did, const std::vector<std::string>& groups, int64_t at_ms,
               const base::Zone& zone) const;
  // The camera is one of cameras (or, with none, did).
  bool Watches(std::string_view did) const;
  // The point's tracking zone on the camera: its entry in zones, or, when
  // zones is empty, zone_id when the camera is did; empty when none. The
  // same of gesture_zones and gesture_zone_id.
  std::string ZoneOn(const std::string& camera) const;
  std::string GestureZoneOn(const std::string& camera) const;
  // Watches, or is one of the two door cameras.
  bool OnCamera(std::string_view did) const;
  bool TwoCamera() const { return !outside_did.empty() && !inside_did.empty(); }
  // "in" takes only "in", "out" only "out", "both" and "any" every kind.
  bool Takes(std::string_view checkin_kind) const;

  bool operator==(const Point&) const = default;
};

// The body of point creation and change; every member optional. A JSON
// null counts as absent.
struct PointInput {
  std::optional<std::string> name, did, method, zone_id, direction;
  std::optional<std::vector<std::string>> cameras;
  std::optional<std::map<std::string, std::string>> zones, gesture_zones;
  std::optional<std::string> zone_outside_id, zone_inside_id, outside_did, inside_did;
  std::optional<std::string> gesture, gesture_zone_id;
  std::optional<std::vector<std::string>> groups;
  std::optional<json::Json> schedule;  // checked by FromInput
  std::optional<int64_t> dedupe_minutes;
  std::optional<Greet> greet;
};

// A request body: strict (unknown members and wrong types throw
// json::DecodeError); the three gesture members a client may send back
// are read and dropped.
PointInput ParsePointInput(const json::Json& body);

// Builds and checks a whole point (15 checks, first failure answers).
// Throws kErrInvalid.
Point FromInput(std::string id, int64_t created_ms, const PointInput& in);

// The point's JSON, every key present (empty ids as null).
json::OrderedJson PointJSON(const Point& p);
// A stored definition, read leniently (unknown keys ignored, null as
// absent) and not normalised. Throws json::DecodeError for text that is not
// such an object or a member of the wrong type.
Point DecodePoint(std::string_view text);

}  // namespace tavrel::checkin
