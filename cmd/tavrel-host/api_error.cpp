#include "api_error.h"

namespace tavrel::host {

ApiError::ApiError(std::string code, std::string message, int64_t retry_after)
    : Error(message.empty() ? code : code + ": " + message, "host.apiError"),
      code_(std::move(code)),
      message_(std::move(message)),
      retry_after_(retry_after) {}

ApiError NotRunning() { return ApiError("not_running", ""); }

ApiError InvalidRequest(std::string message) { return ApiError("invalid_request", std::move(message)); }

}  // namespace tavrel::host
