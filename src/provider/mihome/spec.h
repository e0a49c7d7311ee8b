// A device model's MIoT specification: its services, their properties (with
// format, access rights and value lists) and actions, as the public
// specification service describes them and as the cache files keep them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::provider::mihome {

struct SpecValue {
  int64_t value = 0;
  std::string description;
};

struct SpecProperty {
  int64_t iid = 0;
  std::string type, format;
  std::vector<std::string> access;
  std::vector<SpecValue> value_list;
  // The access entries joined with "," contain "read".
  bool Readable() const;
};

struct SpecAction {
  int64_t iid = 0;
  std::string type;
};

struct SpecService {
  int64_t iid = 0;
  std::string type;
  std::vector<SpecProperty> properties;
  std::vector<SpecAction> actions;
  // The first property or action whose type names it; null when none.
  const SpecProperty* Property(std::string_view name) const;
  const SpecAction* Action(std::string_view name) const;
};

struct Spec {
  std::string model, type;
  int64_t fetched_at = 0;  // Unix seconds
  std::vector<SpecService> services;
  // The first service whose type names it; null when none.
  const SpecService* Service(std::string_view name) const;
};

// The name inside a type URN: its fourth ":"-separated field; a type with
// fewer fields is its own name.
std::string_view SpecName(std::string_view type);

// A specification from JSON (the service's answer or a cache file); unknown
// keys are ignored. Throws json::DecodeError for wrong types. A parser of
// outside bytes.
Spec ParseSpec(std::string_view text);
// The cache file's JSON.
std::string DumpSpec(const Spec& spec);

// The released-instances index: model → type of the highest version (the
// first listed wins a tie). Throws json::DecodeError.
std::vector<std::pair<std::string, std::string>> ParseSpecIndex(std::string_view text);

// The cache file name of a model: "/" becomes "_", then only letters,
// digits, ".", "_" and "-" are allowed and ".." nowhere; nullopt for a
// model that cannot name a file (it is then kept in memory only).
std::optional<std::string> SpecFileName(std::string_view model);

}  // namespace tavrel::provider::mihome
