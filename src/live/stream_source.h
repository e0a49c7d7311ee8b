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
#include "live/rtc_errors.h"  // StreamError, one type for every layer

namespace tavrel::live {

class Stream;

// A session's source: the shared stream of a camera for a quality ("hd" or
// "sd"); throws (a StreamError where the code is known) when there is none.
using StreamSource = std::function<std::shared_ptr<Stream>(const std::string& did, const std::string& quality)>;

// The viewer error code of a stream failure: a StreamError's code; "codecs"
// for a codec mismatch; "camera_offline" otherwise. Never empty.
std::string StreamErrorCode(const std::exception& e);

}  // namespace tavrel::live
