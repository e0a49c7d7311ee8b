// The owner's further devices (a tablet, a second phone): listed with their
// P-256 keys in the meta value "owner_devices", each counting as the owner
// ("registered") on the API listener while the hub is paired.
//
// Threads: any. Edits of the list (Put, Remove, Clear) run one at a time,
// each reading, editing and writing the stored list under one lock; the key
// cache that every handshake reads has its own lock and is dropped after
// every stored change.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "store/store.h"
#include "worker/hub/errors.h"
#include "worker/owner/ownerkey.h"

namespace tavrel::worker {

inline constexpr std::string_view kOwnerDevicesMeta = "owner_devices";
inline constexpr std::string_view kOwnerEmailMeta = "owner_account_email";
inline constexpr size_t kMaxOwnerDevices = 20;

struct OwnerDevice {
  std::string id;    // DeviceId of the key
  std::string name;  // 1 to 64 characters, trimmed
  base::Bytes key;   // uncompressed P-256 point
  int64_t added_ms = 0;
};

// The first 8 bytes of the key's SHA-256 as 16 lower-case hex digits.
std::string DeviceId(std::span<const uint8_t> key);

// The stored value: "" for an empty list, else a JSON array with keys in
// standard base64. Decode throws kErrDevicesUnreadable.
std::string EncodeOwnerDevices(const std::vector<OwnerDevice>& devices);
std::vector<OwnerDevice> DecodeOwnerDevices(std::string_view text);

class OwnerDeviceList final : public RegisteredKeys {
 public:
  // The store outlives the list.
  explicit OwnerDeviceList(store::Store& store) : store_(store) {}

  // The stored list in the order of addition. Throws the store's error or
  // kErrDevicesUnreadable.
  std::vector<OwnerDevice> Load() const;
  // Lists the key with the name, or renames the listed device of that key
  // (keeping its added_ms). Returns whether it was new. Throws
  // kErrTooManyDevices, kErrDevicesUnreadable or the store's error; the
  // stored list is then unchanged.
  bool Put(std::span<const uint8_t> key, std::string_view name, int64_t now_ms);
  // Removes the device with exactly that id, keeping the others' order, and
  // returns it. Throws store::kErrNotFound, kErrDevicesUnreadable or the
  // store's error.
  OwnerDevice Remove(std::string_view id);
  // Stores the empty list and an empty owner e-mail in one transaction;
  // returns the devices that were listed (none when the old list did not
  // decode). Throws the store's error.
  std::vector<OwnerDevice> Clear();

  bool Registered(std::span<const uint8_t> key) const override;
  std::vector<base::Bytes> Keys() const override;

 private:
  // Builds the cache when missing; false when the list cannot be read.
  bool CachedLocked() const;
  void DropCache();

  store::Store& store_;
  std::mutex edit_mu_;  // serialises the read-edit-write of the stored list
  mutable std::mutex cache_mu_;
  mutable std::optional<std::vector<base::Bytes>> cache_;  // guarded by cache_mu_
};

}  // namespace tavrel::worker
