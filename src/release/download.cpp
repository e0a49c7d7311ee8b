#include "release/download.h"

#include <boost/url/parse.hpp>

#include "httpclient/request.h"
#include "release/errors.h"

namespace tavrel::release {
namespace {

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
  httpclient::Request req;
  req.url = std::string(url);
  req.operation = "release: download";
  req.timeout = std::chrono::seconds(600);
  req.stop = std::move(stop);
  req.max_reply = static_cast<size_t>(limit);
  // A failed answer's body is of no use: it is left unread.
  req.body_of_200_only = true;
  req.protocols = allow_http ? httpclient::Protocols::kHttpOrHttps : httpclient::Protocols::kHttps;
  req.max_redirects = 10;
  httpclient::Reply reply;
  try {
    reply = httpclient::Send(req);
  } catch (const httpclient::TransportError&) {
    Fail(kUnreachable);
  }
  if (reply.capped) Fail(kTooLarge);
  if (reply.status != 200) throw UpdateError("http_" + std::to_string(reply.status));
  return std::move(reply.body);
}

}  // namespace tavrel::release
