#include "worker/owner/owner_devices.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/secret_equal.h"

namespace tavrel::worker {

std::string DeviceId(std::span<const uint8_t> key) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(key.data(), key.size(), digest);
  return base::HexEncode(std::span<const uint8_t>(digest, 8));
}

std::string EncodeOwnerDevices(const std::vector<OwnerDevice>& devices) {
  if (devices.empty()) return "";
  json::Json list = json::Json::array();
  for (const auto& d : devices) {
    list.push_back({{"id", d.id}, {"name", d.name}, {"key", base::Base64Encode(d.key)}, {"added_ms", d.added_ms}});
  }
  return json::Dump(list);
}

std::vector<OwnerDevice> DecodeOwnerDevices(std::string_view text) {
  if (text.empty()) return {};
  std::vector<OwnerDevice> devices;
  try {
    json::Json list = json::Parse(text);
    if (!list.is_array()) throw json::DecodeError("owner devices: not a list");
    for (const auto& item : list) {
      json::ObjectReader o(item);
      OwnerDevice d;
      d.id = o.Required<std::string>("id");
      d.name = o.Required<std::string>("name");
      auto key = base::Base64Decode(o.Required<std::string>("key"));
      d.added_ms = o.Required<int64_t>("added_ms");
      o.Finish();
      if (!key || !ValidAccountKey(*key)) throw json::DecodeError("owner devices: bad key");
      d.key = std::move(*key);
      devices.push_back(std::move(d));
    }
  } catch (const std::exception&) {
    throw Error(kErrDevicesUnreadable);
  }
  return devices;
}

std::vector<OwnerDevice> OwnerDeviceList::Load() const {
  return DecodeOwnerDevices(store_.Meta(kOwnerDevicesMeta));
}

bool OwnerDeviceList::Put(std::span<const uint8_t> key, std::string_view name, int64_t now_ms) {
  std::lock_guard lock(edit_mu_);
  std::vector<OwnerDevice> devices = Load();
  const std::string id = DeviceId(key);
  auto it = std::find_if(devices.begin(), devices.end(), [&](const OwnerDevice& d) { return d.id == id; });
  const bool added = it == devices.end();
  if (added) {
    if (devices.size() >= kMaxOwnerDevices) throw Error(kErrTooManyDevices);
    devices.push_back(OwnerDevice{id, std::string(name), base::Bytes(key.begin(), key.end()), now_ms});
  } else {
    it->name = std::string(name);
  }
  store_.SetMeta(kOwnerDevicesMeta, EncodeOwnerDevices(devices));
  DropCache();
  return added;
}

OwnerDevice OwnerDeviceList::Remove(std::string_view id) {
  std::lock_guard lock(edit_mu_);
  std::vector<OwnerDevice> devices = Load();
  auto it = std::find_if(devices.begin(), devices.end(), [&](const OwnerDevice& d) { return d.id == id; });
  if (it == devices.end()) throw Error(store::kErrNotFound);
  OwnerDevice removed = std::move(*it);
  devices.erase(it);
  store_.SetMeta(kOwnerDevicesMeta, EncodeOwnerDevices(devices));
  DropCache();
  return removed;
}

std::vector<OwnerDevice> OwnerDeviceList::Clear() {
  std::lock_guard lock(edit_mu_);
  std::vector<OwnerDevice> devices;
  try {
    devices = Load();
  } catch (const std::exception&) {
    // Clearing is what the owner change wants either way.
  }
  store_.SetMetas({{std::string(kOwnerDevicesMeta), ""}, {std::string(kOwnerEmailMeta), ""}});
  DropCache();
  return devices;
}

bool OwnerDeviceList::CachedLocked() const {
  if (cache_) return true;
  try {
    std::vector<base::Bytes> keys;
    for (auto& d : Load()) keys.push_back(std::move(d.key));
    cache_ = std::move(keys);
    return true;
  } catch (const std::exception& e) {
    // Deny by default: an unreadable list lists nobody.
    log::Warn("owner device list not read", {{"kind", KindOf(e)}});
    return false;
  }
}

bool OwnerDeviceList::Registered(std::span<const uint8_t> key) const {
  std::lock_guard lock(cache_mu_);
  if (!CachedLocked()) return false;
  bool found = false;
  // Every entry is compared, so the time taken tells nothing of where a key sits.
  for (const auto& k : *cache_) found = base::SecretEqual(k, key) || found;
  return found;
}

std::vector<base::Bytes> OwnerDeviceList::Keys() const {
  std::lock_guard lock(cache_mu_);
  if (!CachedLocked()) return {};
  return *cache_;
}

void OwnerDeviceList::DropCache() {
  std::lock_guard lock(cache_mu_);
  cache_.reset();
}

}  // namespace tavrel::worker
