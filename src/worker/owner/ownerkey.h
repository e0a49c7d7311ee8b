// Owner keys: the forms the owner's P-256 keys must have, the owner account
// key and id kept in the meta table, and the credential a client key holds.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "store/store.h"
#include "worker/hub/principal.h"

namespace tavrel::worker {

inline constexpr std::string_view kOwnerAccountKeyMeta = "owner_account_key";
inline constexpr std::string_view kOwnerAccountIdMeta = "owner_account_id";

// 65 bytes, first byte 4, a point of P-256: the form of every owner key.
bool ValidAccountKey(std::span<const uint8_t> key);

// [A-Za-z0-9_-]{1,128}: a cloud account id.
bool ValidAccountId(std::string_view id);

// A byte string sent as standard or URL-safe base64, padded or not (owner
// key bodies). Throws json::DecodeError for a non-string, more than 4096
// characters ("base64url value too long") or text of neither alphabet.
base::Bytes AnyBase64(const json::Json& value);

// The owner's cloud account: never changed once published; a change
// publishes a new record.
struct OwnerAccount {
  base::Bytes key;  // uncompressed P-256 point
  std::string id;
};

// The meta values of an account, or of none (both empty).
std::vector<std::pair<std::string, std::string>> OwnerAccountMeta(const OwnerAccount* account);

// The stored account; none when no key is stored. Throws the store's error,
// or "worker: stored owner account key is unreadable".
std::shared_ptr<const OwnerAccount> LoadOwnerAccount(store::Store& store);

std::string_view CredentialName(Credential c);  // "device", "account", "registered", ""

// The keys of the owner's listed devices (owner_devices.h), asked on every
// handshake and request. Any thread.
class RegisteredKeys {
 public:
  virtual ~RegisteredKeys() = default;
  // Whether the key is listed; false when the list cannot be read.
  virtual bool Registered(std::span<const uint8_t> key) const = 0;
  // The listed keys in list order; none when the list cannot be read.
  virtual std::vector<base::Bytes> Keys() const = 0;
};

// The owner's keys as published: read without locks on every handshake and
// request, replaced whole by their writers.
class OwnerKeys {
 public:
  std::shared_ptr<const base::Bytes> Device() const { return device_.load(); }
  std::shared_ptr<const OwnerAccount> Account() const { return account_.load(); }
  void PublishDevice(std::shared_ptr<const base::Bytes> key) { device_.store(std::move(key)); }
  void PublishAccount(std::shared_ptr<const OwnerAccount> account) { account_.store(std::move(account)); }
  // The listed devices; set once before any check, outlives this.
  void SetRegistered(const RegisteredKeys* registered) { registered_ = registered; }

  // The credential of a client key, each comparison in constant time. None
  // while no device key is published: an unpaired hub has no owner at all.
  Credential Of(std::span<const uint8_t> key) const;

  // The keys a share document may be signed with, in the order they are
  // tried: the device key (only while paired), the account key, then every
  // listed device's key.
  std::vector<base::Bytes> Signers() const;

 private:
  const RegisteredKeys* registered_ = nullptr;
  std::atomic<std::shared_ptr<const base::Bytes>> device_;
  std::atomic<std::shared_ptr<const OwnerAccount>> account_;
};

}  // namespace tavrel::worker
