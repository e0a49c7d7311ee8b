// Cameras, manual cameras and the pairing row.
//
// Functions over a Store (see store.h for threading and errors). Single-row
// lookups that share their record's name carry a Get prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "store/store.h"

namespace tavrel::store {

struct Camera {
  std::string did = {};
  std::string name = {};
  std::string model = {};
  std::string mac = {};
  std::string ip = {};
  std::string region = {};
  std::string provider = {};
  bool enabled = false;
  std::string location = {};
  std::string quality = {};
  std::string custom_name = {};
  int64_t updated_at = 0;  // Unix seconds
  int64_t enabled_at = 0;  // Unix seconds; 0 never
  bool notify = true;

  const std::string& DisplayName() const { return custom_name.empty() ? name : custom_name; }
};

struct ManualCamera {
  std::string did = {};
  std::string provider = {};
  std::string name = {};
  std::string model = {};
  std::string connection = {};  // sealed by the provider; opaque here
  int64_t created_ms = 0;
  std::string brand = {};
};

struct Pairing {
  bool paired = false;
  base::Bytes salt = {};
  base::Bytes verifier = {};
  int64_t failed_total = 0;
  int64_t failed_streak = 0;
  int64_t locked_until = 0;  // Unix seconds
  int64_t last_attempt = 0;  // Unix ms
  base::Bytes owner_public_key = {};
  base::Bytes owner_cert = {};
  std::string owner_name = {};
  int64_t paired_at = 0;  // Unix seconds
};

// The owner's settings; an unset field keeps its value.
struct CameraUpdate {
  std::optional<bool> enabled = std::nullopt;
  std::optional<std::string> custom_name = std::nullopt;
  std::optional<std::string> location = std::nullopt;
  std::optional<std::string> quality = std::nullopt;
  std::optional<bool> notify = std::nullopt;
};

// Ordered by name (bytewise), then did.
std::vector<Camera> Cameras(Store& s);
Camera GetCamera(Store& s, std::string_view did);  // kErrNotFound

// Upserts the reported cameras (did, name, model, mac, ip, region; the
// owner's settings stay) and, unless partial, deletes the provider's
// cameras that were not reported. One transaction.
void SyncProviderCameras(Store& s, std::string_view provider, const std::vector<Camera>& cameras, bool partial,
                         int64_t now_s);
inline void SyncCameras(Store& s, const std::vector<Camera>& cameras, int64_t now_s) {
  SyncProviderCameras(s, "mihome", cameras, true, now_s);
}

// Applies the owner's settings; returns the updated camera. kErrNotFound.
Camera UpdateCamera(Store& s, std::string_view did, const CameraUpdate& update, int64_t now_s);

// Removes the provider's cameras, manual cameras and their locks. Locks
// that events or incidents still name are deleted softly (at now_ms); their
// open incidents are closed with "lock_deleted". One transaction; returns
// the incidents closed, as DeleteLock does.
std::vector<std::string> ClearProviderCameras(Store& s, std::string_view provider, int64_t now_ms);

// Ordered by created_ms, then did.
std::vector<ManualCamera> ManualCameras(Store& s, std::string_view provider);
ManualCamera GetManualCamera(Store& s, std::string_view did);  // kErrNotFound
// Inserts; an existing did keeps its provider and created_ms.
void PutManualCamera(Store& s, const ManualCamera& camera);
// Removes the manual camera, its locks (as ClearProviderCameras does) and
// its camera row; returns the incidents closed. kErrNotFound when there is
// no manual row.
std::vector<std::string> DeleteManualCamera(Store& s, std::string_view did, int64_t now_ms);

Pairing GetPairing(Store& s);
Pairing ReadPairing(Db& db);
// Read-modify-write of the pairing row in one transaction. update runs
// holding the store: it must only change the record. An exception from it
// rolls back and propagates unchanged (kErrAlreadyPaired). A paired record
// is stored without salt and verifier.
void UpdatePairing(Store& s, const std::function<void(Pairing&)>& update);
// The same, also setting meta keys in that transaction: a pairing and the
// settings it brings commit together or not at all.
void UpdatePairing(Store& s, const std::function<void(Pairing&)>& update,
                   const std::vector<std::pair<std::string, std::string>>& meta);

}  // namespace tavrel::store
