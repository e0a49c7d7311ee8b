// Share grants and revocations as the owner hands them in: verified against
// the owner's keys, checked to be addressed to this hub, and stored with a
// strict version order (the worker's grant routes, sharing.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "sharing/grant.h"

namespace tavrel::worker {

// A document longer than this is refused before it is decoded.
inline constexpr size_t kMaxGrantDocument = 32'768;
inline constexpr size_t kMaxActiveGrants = 50;

// The refusal of a grant or revocation: the reply's status and code (also
// its text). Any other error on the way is a store failure.
class GrantError : public Error {
 public:
  GrantError(int status, const std::string& code) : Error(code, "grant_error"), status_(status), code_(code) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

// Verifies the document with each key in turn: a signature that does not
// verify moves on to the next key, a malformed document ends the search
// with its error. Throws Error(sharing::kBadSignature) when no key (or none
// at all) verifies it, Error(sharing::kMalformed) for a malformed document.
sharing::Grant ParseGrantWith(std::string_view document, const std::vector<base::Bytes>& keys);
sharing::Revocation ParseRevocationWith(std::string_view document, const std::vector<base::Bytes>& keys);

}  // namespace tavrel::worker
