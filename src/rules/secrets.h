// Secret values of rules sealed at rest: AES-256-GCM under a key derived
// from the store's providers key, each value bound to its rule, action index
// and header name (a url query value: "?" and its name). Secret values are
// those of headers with secret names, and url query values so named. In memory and on the API values are plain
// (the API masks them, rule.h); only the stored definition holds them sealed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule.h"

namespace tavrel::rules {

// Keeps this use of the providers key apart from its others. Stored
// definitions depend on it: never change it.
inline constexpr char kSecretsLabel[] = "tavrel-rules-secrets-1";
static_assert(sizeof(kSecretsLabel) == 23, "the label is 23 bytes with its zero byte");

inline constexpr std::string_view kSealedPrefix = "sealed.v1.";

// Read-only after construction; shared by every task that stores or loads
// rules.
class Secrets {
 public:
  // Throws "rules: secrets key must be 32 bytes" for any other length.
  explicit Secrets(std::span<const uint8_t> key);
  ~Secrets();
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;

  // The stored definition: secret values sealed with fresh nonces (values
  // already sealed stay); the caller's rule is not changed.
  std::string Marshal(const Rule& rule) const;

  // Seals in place every secret value of the actions not sealed yet, bound
  // to owner_id (a rule id; a lock id for a lock's own actions), the
  // action's position and the header or query name. Marshal's sealing.
  void SealActions(std::vector<Action>& actions, std::string_view owner_id) const;

  // "sealed.v1." + base64 (no padding) of nonce, ciphertext and tag.
  std::string Seal(std::string_view plain, std::string_view aad) const;
  // The plain text, or nothing when the value does not open.
  std::optional<std::string> Open(std::string_view sealed, std::string_view aad) const;

 private:
  uint8_t key_[32];
};

// A stored definition: the row id (when not empty) replaces the id inside;
// sealed values open with the sealer, or read as the mask when they cannot
// (no sealer, wrong key, damaged, moved). Throws only json::DecodeError.
Rule Unmarshal(std::string_view text, std::string_view row_id, const Secrets* secrets);

// Opens in place the sealed values of actions sealed for owner_id; a value
// that does not open reads as the mask, values in the clear stay.
void OpenActions(std::vector<Action>& actions, std::string_view owner_id, const Secrets* secrets);

// True when a secret value of some action is non-empty and not sealed.
bool HasPlainSecret(const Rule& rule);
bool HasPlainSecret(const std::vector<Action>& actions);

}  // namespace tavrel::rules
