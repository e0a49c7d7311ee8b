#include "release/download.h"

#include <curl/curl.h>

#include <boost/url/parse.hpp>

#include <memory>

#include "release/errors.h"

namespace tavrel::release {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
  CURL* curl;
  int64_t limit;
  std::stop_token stop;
  std::string body;
  long status = 0;  // set when a non-200 status stopped the body
  bool too_large = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t->status = status;
    return 0;
  }
  if (static_cast<int64_t>(t->body.size() + n) > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Scheme and host check before any connection is made.
void CheckUrl(std::string_view url, bool allow_http) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->encoded_host().empty()) Fail(kBadUrl);
  std::string_view scheme = parsed->scheme();
  if (scheme != "https" && !(allow_http && scheme == "http")) Fail(kBadUrl);
}

}  // namespace

std::string Download(std::string_view url, bool allow_http, int64_t limit, std::stop_token stop) {
  CheckUrl(url, allow_http);
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, CurlFree> curl(initialised ? curl_easy_init() : nullptr);
  if (!curl) Fail(kUnreachable);

  Transfer t{curl.get(), limit, std::move(stop), {}, 0, false};
  std::string text(url);
  const char* protocols = allow_http ? "http,https" : "https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, text.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (t.too_large) Fail(kTooLarge);
  long status = t.status;
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && status != 200) throw UpdateError("http_" + std::to_string(status));
  if (rc != CURLE_OK) Fail(kUnreachable);
  return std::move(t.body);
}

}  // namespace tavrel::release
