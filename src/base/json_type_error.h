// A member of the wrong JSON type, named by its path from the decoded
// object: the strict readers of API bodies that answer the member they
// could not read (lock triggers, zone shapes) throw this form of
// json::DecodeError.
#pragma once

#include <string>
#include <utility>

#include "base/json.h"

namespace tavrel::json {

class TypeError : public DecodeError {
 public:
  // path: member names joined by "." and list positions as "[i]", such as
  // "loitering.seconds" or "include[2]".
  explicit TypeError(std::string path) : DecodeError("json: wrong type for " + path), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tavrel::json
