// What the live-view sessions give the stream layer and its users: the
// session's source of streams and the failure that carries a viewer error
// code. The sessions themselves are built elsewhere; these are the shapes
// both sides agree on.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::live {

class Stream;

// A stream failure carrying a short viewer error code ("camera_offline",
// "camera_not_found", "xiaomi_not_signed_in", ...). Wrap keeps only the
// sentinel and kind of an error, so callers throw a StreamError where the
// code is decided.
class StreamError : public Error {
 public:
  StreamError(std::string code, const std::string& message) : Error(message, "stream_error"), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// A session's source: the shared stream of a camera for a quality ("hd" or
// "sd"); throws (a StreamError where the code is known) when there is none.
using StreamSource = std::function<std::shared_ptr<Stream>(std::string_view camera_id, std::string_view quality)>;

// The viewer error code of a stream failure: a StreamError's code; "codecs"
// for a codec mismatch; "camera_offline" otherwise. Never empty.
std::string StreamErrorCode(const std::exception& e);

}  // namespace tavrel::live
