#include "live/rtc_errors.h"

#include "live/errors.h"
#include "live/scrub.h"

namespace tavrel::live {

StreamError::StreamError(std::string code, const std::string& cause)
    : Error(code + ": " + cause, "live.StreamError"), code_(std::move(code)), cause_(cause) {}

Error BadRequest(std::string_view message) { return Error::Detailed(kErrBadRequest, ": " + std::string(message)); }

std::string StreamErrorCode(const std::exception_ptr& error) {
  bool codecs = false;
  for (std::exception_ptr e = error; e;) {
    try {
      std::rethrow_exception(e);
    } catch (const StreamError& s) {
      return s.code();
    } catch (const std::exception& x) {
      if (IsSentinel(x, kErrCodecsNotMatched)) codecs = true;
      e = nullptr;
      try {
        std::rethrow_if_nested(x);
      } catch (...) {
        e = std::current_exception();
      }
    } catch (...) {
      e = nullptr;
    }
  }
  return std::string(codecs ? kCodeCodecs : kCodeCameraOffline);
}

std::string ViewerMessage(const std::exception_ptr& error) {
  if (!error) return "";
  return RedactAddrs(Scrub(error));
}

}  // namespace tavrel::live
