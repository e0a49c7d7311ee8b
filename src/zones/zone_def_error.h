// The refusal of a restricted-zone body: one user-facing message, answered
// 422 invalid_request as it stands. Every check of a zone definition, of its
// watch rules and of its action lists throws this and nothing else.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrel::zones {

class ZoneDefError : public Error {
 public:
  explicit ZoneDefError(const std::string& msg) : Error(msg, "zones.ZoneDefError") {}
  std::string Msg() const { return what(); }
};

}  // namespace tavrel::zones
