// Errors of live sessions as viewers see them: a StreamError carries the
// short code a viewer's page understands ("camera_offline", "codecs", ...),
// StreamErrorCode finds the code of any error, and ViewerMessage gives a
// text with secrets and addresses taken out. Raw lower-layer texts never
// reach a viewer.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::live {

// A session request that is malformed; callers answer "invalid_request".
inline constexpr Sentinel kErrBadRequest{"tavrel: bad session request"};
inline constexpr Sentinel kErrSessionClosed{"tavrel: session closed"};

// Viewer codes.
inline constexpr std::string_view kCodeCameraOffline = "camera_offline";
inline constexpr std::string_view kCodeCameraNotFound = "camera_not_found";
inline constexpr std::string_view kCodeCodecs = "codecs";
inline constexpr std::string_view kCodeNotSignedIn = "xiaomi_not_signed_in";
inline constexpr std::string_view kCodeBusy = "busy";

// "<code>: <cause>"; the code travels with the error to the viewer.
class StreamError : public Error {
 public:
  StreamError(std::string code, const std::string& cause);
  const std::string& code() const { return code_; }
  const std::string& cause() const { return cause_; }

 private:
  std::string code_;
  std::string cause_;
};

// "tavrel: bad session request: <message>", testing as kErrBadRequest.
Error BadRequest(std::string_view message);

// The code of a StreamError in the error or the exceptions nested in it;
// else "codecs" for a stream's codec mismatch; else "camera_offline".
std::string StreamErrorCode(const std::exception_ptr& error);
// The error's text fit for a viewer: Scrub, then RedactAddrs; empty for none.
std::string ViewerMessage(const std::exception_ptr& error);

}  // namespace tavrel::live
