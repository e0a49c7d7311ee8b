// A lock's definition as stored in its row (JSON), the body that creates or
// changes a lock, and the sealing of the secret header values of its own
// actions.
//
// A lock watches one object (a box or a polygon on the camera picture) or
// one zone of one camera. The row (store::StoredLock) holds the definition
// as JSON text; this file reads and writes that text. Plain values and pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "rules/rule.h"
#include "rules/secrets.h"

namespace tavrel::locks {

inline constexpr size_t kMaxLocksPerCamera = 16;
inline constexpr size_t kMaxNameChars = 64;  // code points
inline constexpr size_t kMaxClassBytes = 32;
inline constexpr int64_t kMaxCooldownSeconds = 86400;
inline constexpr size_t kMaxActions = 8;
inline constexpr double kDefaultDistanceM = 0.5;
inline constexpr int64_t kDefaultOccludedSeconds = 10;

struct Loitering {
  bool enabled = false;
  int64_t seconds = 0;
  bool operator==(const Loitering&) const = default;
};

struct Occluded {
  bool enabled = false;
  int64_t seconds = 0;
  bool operator==(const Occluded&) const = default;
};

// What the lock reports. Zero values here; DefaultTriggers for a new lock.
struct Triggers {
  bool moved = false;
  bool removed = false;
  bool entered = false;
  bool touched = false;
  Loitering loitering{};
  Occluded occluded{};
  std::optional<double> distance_m{};  // none = null (shown and used as 0.5)
  bool operator==(const Triggers&) const = default;
};

// moved, removed, touched on; loitering off at 5 s; occluded off at 10 s;
// distance 0.5 m.
Triggers DefaultTriggers();

// The stored definition; members written in this order. Zero values here
// (what a definition that does not decode shows); Defaults for a new lock.
struct LockDef {
  std::string name{};
  std::string kind{};                // "object" or "zone"
  json::Json shape{};                // null when none
  std::optional<std::string> cls{};  // JSON "class"; none = null
  Triggers triggers{};
  std::string sensitivity{};  // "low", "medium" or "high"
  bool include_family = false;
  std::optional<std::vector<std::string>> exclude_group_ids{};  // left out when none
  json::Json schedule{};                                        // null when none
  int64_t cooldown_seconds = 0;
  std::vector<rules::Action> actions{};  // secret values in the clear here
  std::string created_from{};            // "drawn" or "detection"
  bool own_reference = false;            // left out when false
  bool operator==(const LockDef&) const = default;
};

// The triggers member as stored, members in order, a null distance as null.
json::OrderedJson TriggersJson(const Triggers& triggers);

// The definition a new lock starts from: default triggers, sensitivity
// "medium", schedule {"mode":"always"}, cooldown 120 s, no actions,
// created_from "drawn"; no name, kind or shape.
LockDef Defaults();

// The body of a create, of each element of a batch, and of a change. Every
// member is optional and null counts as absent; shape, triggers and
// schedule are kept as raw JSON for Apply to read.
struct LockInput {
  std::optional<std::string> from_detection{};
  std::optional<std::string> capture_id{};
  std::optional<std::string> name{};
  std::optional<std::string> kind{};
  std::optional<json::Json> shape{};
  std::optional<std::string> cls{};  // JSON "class"
  std::optional<json::Json> triggers{};
  std::optional<std::string> sensitivity{};
  std::optional<bool> include_family{};
  std::optional<std::vector<std::string>> exclude_group_ids{};
  std::optional<json::Json> schedule{};
  std::optional<bool> armed{};
  std::optional<int64_t> cooldown_seconds{};
  std::optional<std::vector<rules::Action>> actions{};
  bool operator==(const LockInput&) const = default;
};

// Reads a request body strictly: an unknown member of the body or of an
// action, or a member of the wrong type, throws json::DecodeError (the
// request decoder answers it).
LockInput ParseInput(const json::Json& body);

// The definition JSON with the actions' secret values as they are in def
// (no sealing): for tests and for comparing shapes and actions.
std::string MarshalPlain(const LockDef& def);
// The definition JSON to store: every secret value of the actions that is
// not sealed yet is sealed, bound to the lock id in the place of a rule id.
std::string Marshal(const LockDef& def, std::string_view lock_id, const rules::Secrets& secrets);

// Reads a stored definition leniently (unknown members ignored, a member of
// the wrong type refused) and opens its sealed values with the lock id;
// a value that does not open (no sealer, another lock's, damaged) reads as
// the mask. Values stored in the clear read unchanged. Throws
// json::DecodeError.
LockDef Decode(std::string_view stored, std::string_view lock_id, const rules::Secrets* secrets);

// The same without the actions (left empty) and so without secrets: for
// the monitor's records, which never run them.
LockDef DecodeWithoutActions(std::string_view stored);

// True when the stored definition holds a secret value neither empty nor
// sealed (written before sealing): it is to be written again, as
// Marshal(Decode(stored, id, &secrets), id, secrets). Never decode without
// the sealer for that: sealed values would read as the mask and the mask
// be sealed in their place. False for text that does not decode.
bool HasPlainSecret(std::string_view stored);

// The actions with secret values masked, as the lock view shows them.
std::vector<rules::Action> MaskedActions(const std::vector<rules::Action>& actions);

// On a change, puts the stored secret values back into the new actions
// where they send a stored value's mask unchanged (same position, kind and
// url, same header name).
void KeepSecrets(std::vector<rules::Action>& next, const std::vector<rules::Action>& stored);

}  // namespace tavrel::locks
