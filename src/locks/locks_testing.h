// Helpers of the lock tests: a sealer with a fixed key and stored rows
// built from definition bodies.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "locks/apply.h"
#include "locks/definition.h"
#include "rules/secrets.h"
#include "store/locks.h"

namespace tavrel::locks {

inline const rules::Secrets& TestSecrets() {
  static const std::array<uint8_t, 32> key{1, 2, 3, 4, 5, 6, 7, 8, 9};
  static const rules::Secrets secrets(key);
  return secrets;
}

// A lock row of the camera whose definition is Defaults() with body applied.
inline store::StoredLock RowOf(const std::string& id, const std::string& did, const std::string& body,
                               bool armed = true) {
  LockDef def = Defaults();
  Apply(def, ParseInput(json::Json::parse(body)));
  store::StoredLock row;
  row.id = id;
  row.did = did;
  row.definition = Marshal(def, id, TestSecrets());
  row.armed = armed;
  row.state = "unknown";
  row.state_since = 1000;
  row.created_ms = 1000;
  return row;
}

inline constexpr char kBoxLock[] =
    R"({"name":"Bike","kind":"object","shape":{"box":{"x":0.1,"y":0.2,"w":0.3,"h":0.4}}})";

}  // namespace tavrel::locks
