#include "portmap/http_client.h"

#include <curl/curl.h>

#include <memory>

#include "base/error.h"

namespace tavrel::portmap {
namespace {

struct Transfer {
  const Ctx* ctx;
  size_t max_body;
  std::string body;
  bool capped = false;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = t->max_body - t->body.size();
  t->body.append(data, std::min(len, room));
  if (len > room) {
    t->capped = true;
    return 0;  // ends the transfer; what was read so far is the body
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
  }

  HttpResponse Do(const Ctx& ctx, const HttpRequest& req) override {
    ctx.Check();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw Error("portmap: http: cannot create a transfer");
    curl_slist* list = nullptr;
    for (const auto& [name, value] : req.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, curl_slist_free_all);

    Transfer t{&ctx, req.max_body, {}, false};
    auto timeout = timeout_;
    if (ctx.deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline() - Ctx::Clock::now());
      timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK) ctx.Throw();
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
      throw Error(std::string("portmap: http ") + req.method + " " + req.url + ": " + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return {static_cast<int>(status), std::move(t.body)};
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlClient>(timeout);
}

}  // namespace tavrel::portmap
