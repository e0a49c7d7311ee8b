// The HTTP client the UPnP calls go through. The default one has an overall
// time-out per request and follows no redirects: a redirect answer is handed
// back as it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "portmap/context.h"

namespace tavrel::portmap {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // At most this many bytes of the answer's body are read; the rest is
  // dropped unread.
  size_t max_body = 65536;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Throws tavrel::Error on transport failures and on a finished ctx. Any
  // thread may call; implementations are safe to share.
  virtual HttpResponse Do(const Ctx& ctx, const HttpRequest& request) = 0;
};

// A libcurl client, plain HTTP only, with `timeout` for each whole request.
std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout);

}  // namespace tavrel::portmap
