// Share grants and revocations: compact binary documents signed with ECDSA
// P-256 by one of the owner's keys. The phone app, the cloud service and the
// hub produce and read exactly these bytes.
//
// A token is the body followed directly by the signature (64 bytes r || s,
// or ASN.1 DER), the whole as unpadded base64url, at most 16384 bytes
// decoded. Only canonical bodies are read: a body must encode back to the
// very bytes it came from. Failures throw Error(kMalformed) or
// Error(kBadSignature) (see sharing/errors.h). A grant that verifies is
// returned even when expired or outside its schedule: applying those, the
// block list and the stored version is the caller's job.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "sharing/errors.h"

namespace tavrel::sharing {

inline constexpr size_t kMaxTokenBytes = 16384;
inline constexpr size_t kMaxListEntries = 64;

// The closed set of permission names, in ascending order.
inline constexpr std::string_view kPermissions[] = {"alerts", "live",     "names", "notify",
                                                    "people", "playback", "rules", "settings"};

struct Grant {
  std::string id;                    // [A-Za-z0-9_-]{1,64}
  uint32_t version = 0;              // not 0
  std::string worker_id;             // 32 lower-case hex digits
  std::string account_id;            // the viewer's account, [A-Za-z0-9_-]{1,128}
  base::Bytes account_key;           // the viewer's uncompressed P-256 point
  std::vector<std::string> cameras;  // camera ids, strictly ascending, at most 64
  std::vector<std::string> groups;   // "cg_" + 16 hex, strictly ascending, at most 64
  std::vector<std::string> perms;    // from kPermissions, strictly ascending; holds "live"
  int64_t not_after = 0;             // Unix seconds; 0 = no end
  std::string schedule;              // empty or a valid schedule
  int64_t issued_at = 0;             // Unix seconds

  // The binary body after checking every rule; Error(kMalformed) otherwise.
  base::Bytes Body() const;
};

struct Revocation {
  std::string id;
  uint32_t version = 0;
  std::string worker_id;
  int64_t issued_at = 0;

  base::Bytes Body() const;
};

// Reads and verifies a grant token with one candidate key. The cameras come
// back in canonical form ("mihome:" dropped), without duplicates, sorted.
Grant ParseGrant(std::string_view token, std::span<const uint8_t> key);
Revocation ParseRevocation(std::string_view token, std::span<const uint8_t> key);

}  // namespace tavrel::sharing
