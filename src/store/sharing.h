// Sharing tables: camera groups, the grants viewers hold, the log of who
// watched what, the hub's deny-list of grants and the device names seen
// with each grant.
//
// The store keeps rows and answers queries; who may watch is the caller's
// decision. See store.h for threading and errors.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "store/store.h"

namespace tavrel::store {

inline constexpr Sentinel kErrTooManyGroups{"store: too many camera groups"};

struct CameraGroup {
  std::string id = {};
  std::string name = {};
  std::vector<std::string> cameras = {};  // dids, ordered by did when read
  int64_t created_ms = 0;
};

struct StoredGrant {
  std::string id = {};
  std::string account_id = {};
  std::string share_id = {};  // empty for a local grant
  uint32_t version = 0;
  base::Bytes account_key = {};
  std::string blob = {};   // the signed grant, base64url
  int64_t not_after = 0;   // Unix seconds; 0 never
  std::string state = {};  // active, revoked
  int64_t issued_ms = 0;
  int64_t received_ms = 0;
};

struct ViewEntry {
  int64_t id = 0;
  std::string grant_id = {};
  std::string account_id = {};
  std::string did = {};
  std::string session = {};
  int64_t start_ms = 0;
  int64_t end_ms = 0;  // 0 while the view is open
};

// Empty ids filter nothing. The cursor applies only with a cursor_id > 0.
// At most limit rows; none for a limit below 1.
struct ViewLogFilter {
  std::string grant_id = {};
  std::string did = {};
  int64_t cursor_ms = 0;
  int64_t cursor_id = 0;
  int64_t limit = 0;
};

struct GrantDevice {
  std::string name = {};
  int64_t last_seen_ms = 0;
};

// The grants a withdrawn share moved to "revoked". When the update failed,
// update_error holds its failure and ids still names every grant that was
// active, so the caller can close their viewers anyway.
struct RevokedShare {
  std::vector<std::string> ids = {};
  std::exception_ptr update_error = nullptr;
};

// Ordered by name (ASCII case ignored), then id; cameras ordered by did.
std::vector<CameraGroup> CameraGroups(Store& s);
CameraGroup GetCameraGroup(Store& s, std::string_view id);  // kErrNotFound
// Writes the group and replaces its members (duplicates collapse); an
// existing id keeps its created_ms. kErrNameTaken when another group has
// the name, ASCII case ignored; nothing changes then.
void PutCameraGroup(Store& s, const CameraGroup& g);
// PutCameraGroup of a new group, counted in the same transaction so that
// concurrent adds never pass the limit: kErrTooManyGroups when max_groups
// groups exist.
void AddCameraGroup(Store& s, const CameraGroup& g, int64_t max_groups);
void DeleteCameraGroup(Store& s, std::string_view id);  // kErrNotFound
int64_t CountCameraGroups(Store& s);
// Distinct members of the groups, ordered by did.
std::vector<std::string> GroupCameras(Store& s, const std::vector<std::string>& group_ids);

// The row in any state. kErrNotFound.
StoredGrant GetGrant(Store& s, std::string_view id);
// Active grants, of one account unless account_id is empty; ordered by
// received_ms, then id.
std::vector<StoredGrant> Grants(Store& s, std::string_view account_id);
// Inserts, or replaces every column of an existing id.
void PutGrant(Store& s, const StoredGrant& g);
// Revokes the share's active grants at now_ms (received_ms).
RevokedShare RevokeShare(Store& s, std::string_view share_id, int64_t now_ms);
// Deletes every grant, block and device name, one table after another.
void ClearGrants(Store& s);

// Inserts an open view; returns its row id.
int64_t StartView(Store& s, std::string_view grant_id, std::string_view account_id, std::string_view did,
                  std::string_view session, int64_t start_ms);
// Ends an open view; an ended one keeps its first end.
void EndView(Store& s, int64_t id, int64_t end_ms);
// Ends every open view at end_ms, then deletes views started before
// cutoff_ms.
void EndAllViews(Store& s, int64_t end_ms, int64_t cutoff_ms);
// Newest first by (start_ms, id).
std::vector<ViewEntry> ViewLog(Store& s, const ViewLogFilter& f);

// Whether the grant is on the deny-list. Throws when the question cannot be
// answered: callers must then deny, never treat the grant as allowed.
bool GrantBlocked(Store& s, std::string_view grant_id);
// Blocking keeps the first blocked time; unblocking an unblocked grant is
// no error.
void SetGrantBlocked(Store& s, std::string_view grant_id, bool blocked, int64_t now_ms);
// Records the name (checked by the caller) and keeps the grant's 10 most
// recently seen names.
void SeenDevice(Store& s, std::string_view grant_id, std::string_view name, int64_t now_ms);
// Most recently seen first.
std::vector<GrantDevice> GrantDevices(Store& s, std::string_view grant_id);

}  // namespace tavrel::store
