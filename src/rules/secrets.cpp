#include "rules/secrets.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/aes_gcm.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/text.h"
#include "rules/rule_json.h"

namespace tavrel::rules {
namespace {

// rule id, 0, action index, 0, lower-case header name.
std::string AdditionalData(std::string_view rule_id, size_t index, std::string_view name) {
  std::string aad(rule_id);
  aad += '\0';
  aad += std::to_string(index);
  aad += '\0';
  aad += base::Lower(name);
  return aad;
}

}  // namespace

Secrets::Secrets(std::span<const uint8_t> key) {
  if (key.size() != 32) throw Error("rules: secrets key must be 32 bytes");
  uint8_t input[sizeof(kSecretsLabel) + 32];
  std::memcpy(input, kSecretsLabel, sizeof(kSecretsLabel));
  std::memcpy(input + sizeof(kSecretsLabel), key.data(), key.size());
  bool ok = EVP_Digest(input, sizeof(input), key_, nullptr, EVP_sha256(), nullptr) == 1;
  OPENSSL_cleanse(input, sizeof(input));
  if (!ok) throw Error("rules: deriving the secrets key failed");
}

Secrets::~Secrets() { OPENSSL_cleanse(key_, sizeof(key_)); }

std::string Secrets::Seal(std::string_view plain, std::string_view aad) const {
  return std::string(kSealedPrefix) +
         base::Base64RawEncode(base::SealAesGcm(key_, base::AsBytes(plain), base::AsBytes(aad)));
}

std::optional<std::string> Secrets::Open(std::string_view sealed, std::string_view aad) const {
  if (!sealed.starts_with(kSealedPrefix)) return std::nullopt;
  auto raw = base::Base64RawDecode(sealed.substr(kSealedPrefix.size()));
  if (!raw) return std::nullopt;
  std::optional<base::Bytes> plain = base::OpenAesGcm(key_, *raw, base::AsBytes(aad));
  if (!plain) return std::nullopt;
  std::string text(base::AsText(*plain));
  OPENSSL_cleanse(plain->data(), plain->size());
  return text;
}

void Secrets::SealActions(std::vector<Action>& actions, std::string_view owner_id) const {
  for (size_t i = 0; i < actions.size(); ++i) {
    actions[i].url = MapSecretQuery(actions[i].url, [&](std::string_view name, std::string_view value) {
      if (value.starts_with(kSealedPrefix)) return std::string(value);
      return Seal(value, AdditionalData(owner_id, i, "?" + std::string(name)));
    });
    for (auto& [name, value] : actions[i].headers) {
      if (!SecretHeader(name) || value.starts_with(kSealedPrefix)) continue;
      value = Seal(value, AdditionalData(owner_id, i, name));
    }
  }
}

std::string Secrets::Marshal(const Rule& rule) const {
  Rule copy = rule;
  SealActions(copy.actions, copy.id);
  return rules::Marshal(copy);
}

void OpenActions(std::vector<Action>& actions, std::string_view owner_id, const Secrets* secrets) {
  for (size_t i = 0; i < actions.size(); ++i) {
    // A value that does not open reads as the mask.
    auto open = [&](std::string_view value, std::string_view name) {
      std::optional<std::string> plain;
      if (secrets != nullptr) plain = secrets->Open(value, AdditionalData(owner_id, i, name));
      return plain ? std::move(*plain) : std::string(kMask);
    };
    Action& a = actions[i];
    a.url = MapSecretQuery(a.url, [&](std::string_view name, std::string_view value) {
      return value.starts_with(kSealedPrefix) ? open(value, "?" + std::string(name)) : std::string(value);
    });
    for (auto& [name, value] : a.headers) {
      if (value.starts_with(kSealedPrefix)) value = open(value, name);
    }
  }
}

Rule Unmarshal(std::string_view text, std::string_view row_id, const Secrets* secrets) {
  Rule rule = Unmarshal(text);
  if (!row_id.empty()) rule.id = row_id;
  OpenActions(rule.actions, rule.id, secrets);
  return rule;
}

bool HasPlainSecret(const Rule& rule) { return HasPlainSecret(rule.actions); }

bool HasPlainSecret(const std::vector<Action>& actions) {
  for (const Action& a : actions) {
    bool plain_in_url = false;
    MapSecretQuery(a.url, [&](std::string_view, std::string_view value) {
      plain_in_url |= !value.empty() && !value.starts_with(kSealedPrefix);
      return std::string(value);
    });
    if (plain_in_url) return true;
    for (const auto& [name, value] : a.headers) {
      if (SecretHeader(name) && !value.empty() && !value.starts_with(kSealedPrefix)) return true;
    }
  }
  return false;
}

}  // namespace tavrel::rules
