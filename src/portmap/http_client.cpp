#include "portmap/http_client.h"

#include <memory>

#include "httpclient/request.h"

namespace tavrel::portmap {
namespace {

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  HttpResponse Do(const Ctx& ctx, const HttpRequest& req) override {
    CheckCtx(ctx);
    httpclient::Request r;
    r.method = req.method;
    r.url = req.url;
    for (const auto& [name, value] : req.headers) r.headers.push_back(name + ": " + value);
    if (req.method == "POST") r.body = req.body;
    r.operation = "portmap: http " + req.method + " " + req.url;
    r.timeout = timeout_;
    r.stop = ctx.stop();
    // httpclient keeps its deadline on the steady clock.
    if (const auto left = ctx.Remaining()) r.deadline = std::chrono::steady_clock::now() + *left;
    // What was read up to the cap is the body.
    r.max_reply = req.max_body;
    r.protocols = httpclient::Protocols::kHttp;
    r.use_proxy = false;  // the router is on the home network
    try {
      httpclient::Reply reply = httpclient::Send(r);
      return {reply.status, std::move(reply.body)};
    } catch (const httpclient::TransportError& e) {
      if (e.stopped()) ThrowCtx(ctx);
      throw;
    }
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlClient>(timeout);
}

}  // namespace tavrel::portmap
