#include "cloud/cloud.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/version.h"
#include "httpclient/request.h"
#include "cloud/identity.h"

namespace tavrel::cloud {
namespace {

constexpr size_t kMaxReply = 1 << 20;
constexpr std::chrono::milliseconds kRequestTimeout{20'000};

[[noreturn]] void BadUrl(std::string_view url) { throw Error(fmt::format("tavrel: bad cloud url \"{}\"", url)); }

// Removes "." and ".." segments and empty segments from a decoded path.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

json::Json Without(json::Json j, std::initializer_list<const char*> empty_ok) {
  for (const char* key : empty_ok) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    bool empty = it->is_null() || (it->is_string() && it->get<std::string>().empty()) ||
                 (it->is_array() && it->empty()) || (it->is_object() && it->empty()) ||
                 (it->is_boolean() && !it->get<bool>()) || (it->is_number_integer() && it->get<int64_t>() == 0);
    if (empty) j.erase(it);
  }
  return j;
}

json::Json NotificationJson(const Notification& n) {
  json::Json per_device = json::Json::object();
  for (const auto& [device, push] : n.per_device) {
    json::Json d = {{"thumb", push.thumb}, {"pic", push.pic}, {"skip", push.skip}};
    if (push.badge) d["badge"] = *push.badge;
    per_device[device] = Without(std::move(d), {"thumb", "pic", "skip"});
  }
  json::Json j = {
      {"category", n.category},
      {"event_id", n.event_id},
      {"loc_key", n.loc_key},
      {"loc_args", n.loc_args},
      {"title_loc_key", n.title_loc_key},
      {"title_loc_args", n.title_loc_args},
      {"title", n.title},
      {"body", n.body},
      {"recipients", n.recipients},
      {"level", n.level},
      {"silent", n.silent},
      {"kind", n.kind},
      {"camera", n.camera},
      {"thread_id", n.thread_id},
      {"collapse_id", n.collapse_id},
      {"lock_id", n.lock_id},
      {"repeat", n.repeat},
      {"per_device", per_device},
  };
  if (n.relevance) j["relevance"] = *n.relevance;
  if (n.owner) j["owner"] = *n.owner;
  return Without(std::move(j), {"loc_args", "title_loc_key", "title_loc_args", "title", "body", "recipients", "level",
                                "silent", "kind", "camera", "thread_id", "collapse_id", "lock_id", "repeat",
                                "per_device"});
}

std::vector<std::string> IceUrls(const json::Json& urls) {
  if (urls.is_string()) return {urls.get<std::string>()};
  return json::Convert<std::vector<std::string>>(urls, "urls");
}

}  // namespace

CloudError::CloudError(int status, std::string code, std::string message)
    : ReplyError(code.empty() ? fmt::format("tavrel: cloud: http {}", status)
                              : fmt::format("tavrel: cloud: {}: {}", code, message),
                 "cloud.CloudError", status, code, message) {}

Cloud::Cloud(std::string_view base_url, std::shared_ptr<const Identity> identity, CloudOptions options)
    : identity_(std::move(identity)), options_(std::move(options)), pool_(std::make_unique<httpclient::Pool>()) {
  std::string_view trimmed = base_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed || parsed->host().empty() || parsed->has_query() || parsed->has_fragment()) BadUrl(base_url);
  std::string scheme = parsed->scheme();
  if (scheme == "https") {
    secure_ = true;
  } else if (scheme == "http" && options_.allow_http) {
    secure_ = false;
  } else {
    BadUrl(base_url);
  }
  base_ = std::string(trimmed);
  base_path_ = parsed->path();
  origin_ = scheme + "://" + std::string(parsed->encoded_host_and_port());
}

Cloud::~Cloud() = default;

std::string Cloud::EscapedPath(std::string_view path) const {
  boost::urls::url u;
  u.set_path(CleanPath(base_path_ + "/v1/" + std::string(path)));
  return std::string(u.encoded_path());
}

std::string Cloud::Origin() const { return origin_; }

std::string Cloud::Do(std::string_view method, std::string_view path, std::string_view content_type,
                      const std::optional<std::string>& body) const {
  const std::string escaped = EscapedPath(path);
  httpclient::Request req;
  req.method = std::string(method);
  req.url = origin_ + escaped;
  req.headers = {"Authorization: " + identity_->AuthHeader(method, escaped, base::SystemClock().NowMs())};
  if (body) {
    req.headers.push_back("Content-Type: " + std::string(content_type));
    req.body = *body;
  }
  req.operation = fmt::format("tavrel: cloud: {} {}", method, escaped);
  req.timeout = kRequestTimeout;
  // A reply cut at the cap is decoded as far as it was read.
  req.max_reply = kMaxReply;
  req.protocols = secure_ ? httpclient::Protocols::kHttps : httpclient::Protocols::kHttp;
  req.ca_file = options_.ca_file;
  req.user_agent = std::string("tavrel/") + kVersion;
  req.pool = pool_.get();
  httpclient::Reply reply;
  try {
    reply = httpclient::Send(req);
  } catch (const httpclient::TransportError& e) {
    throw CloudTransportError(req.operation + ": " + e.detail());
  }
  if (reply.status >= 300) {
    std::string code, message;
    try {
      auto doc = json::Parse(reply.body);
      const auto& err = doc.at("error");
      code = json::AsString(err.at("code"), "code");
      message = err.contains("message") ? json::AsString(err.at("message"), "message") : "";
    } catch (const std::exception&) {
      code.clear();
      message.clear();
    }
    throw CloudError(reply.status, std::move(code), std::move(message));
  }
  return std::move(reply.body);
}

CloudLink Cloud::Link(std::string_view link_token, std::string_view name) const {
  json::Json req = {{"link_token", link_token},
                    {"public_key", base::Base64UrlEncode(identity_->PublicKey())},
                    {"name", name},
                    {"version", kVersion}};
  auto reply = json::Parse(Do("POST", "/workers/link", "application/json", json::Dump(req)));
  std::string worker_id = reply.contains("worker_id") ? json::AsString(reply["worker_id"], "worker_id") : "";
  std::string account_id = reply.contains("account_id") ? json::AsString(reply["account_id"], "account_id") : "";
  if (worker_id != identity_->WorkerId()) throw Error(kDifferentWorker);
  return {base_, worker_id, account_id};
}

std::pair<std::vector<IceServer>, std::chrono::seconds> Cloud::Ice() const {
  auto reply = json::Parse(Do("GET", "/ice", "", std::nullopt));
  std::vector<IceServer> servers;
  if (auto it = reply.find("ice_servers"); it != reply.end() && !it->is_null()) {
    if (!it->is_array()) throw json::DecodeError("json: field \"ice_servers\" is not a list");
    for (const auto& s : *it) {
      IceServer server;
      if (s.contains("urls") && !s["urls"].is_null()) server.urls = IceUrls(s["urls"]);
      if (s.contains("username")) server.username = json::AsString(s["username"], "username");
      if (s.contains("credential")) server.credential = json::AsString(s["credential"], "credential");
      if (!server.urls.empty()) servers.push_back(std::move(server));
    }
  }
  int64_t ttl = reply.contains("ttl") ? json::AsInt64(reply["ttl"], "ttl") : 0;
  return {std::move(servers), std::chrono::seconds(std::max<int64_t>(ttl, 0))};
}

void Cloud::Announce(Announcement a) const {
  json::Json local = json::Json::array();
  for (const auto& e : a.local) local.push_back({{"ip", e.ip}, {"port", e.port}});
  json::Json body = {{"public_key", base::Base64UrlEncode(identity_->PublicKey())},
                     {"name", a.name},
                     {"version", a.version},
                     {"local", local},
                     {"pairing", a.pairing}};
  if (!a.key_fingerprint.empty()) body["key_fingerprint"] = a.key_fingerprint;
  Do("POST", "/workers/announce", "application/json", json::Dump(body));
}

void Cloud::Notify(const Notification& n) const {
  Do("POST", "/notify", "application/json", json::Dump(NotificationJson(n)));
}

void Cloud::Unlink() const { Do("POST", "/workers/unlink", "", std::nullopt); }

std::string RedactError(const std::exception& e) {
  if (dynamic_cast<const CloudTransportError*>(&e) != nullptr) {
    // "tavrel: cloud: <METHOD> <path>: <error>" -> "<METHOD>: <error>"
    std::string_view text = e.what();
    constexpr std::string_view prefix = "tavrel: cloud: ";
    if (text.substr(0, prefix.size()) == prefix) {
      text.remove_prefix(prefix.size());
      auto space = text.find(' ');
      auto colon = text.find(": ");
      if (space != std::string_view::npos && colon != std::string_view::npos && space < colon) {
        return std::string(text.substr(0, space)) + std::string(text.substr(colon));
      }
    }
  }
  return e.what();
}

}  // namespace tavrel::cloud
