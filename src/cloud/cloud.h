// The signed HTTPS client of the hub's cloud service.
//
// Every request carries the identity's Authorization header. A Cloud is
// immutable after construction and safe to use from many threads; requests
// share one connection pool. Nothing here retries: callers keep their own
// schedules.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/lan.h"

namespace tavrel::httpclient {
class Pool;
}

namespace tavrel::cloud {

class Identity;

// The cloud service answered with a status of 300 or more (redirects too:
// they are never followed).
class CloudError : public ReplyError {
 public:
  CloudError(int status, std::string code, std::string message);
};

// A transport failure (connect, TLS, time-out); its text names the operation
// and the underlying error but never the URL.
class CloudTransportError : public Error {
 public:
  explicit CloudTransportError(const std::string& message) : Error(message, "cloud.CloudTransportError") {}
};

inline constexpr Sentinel kDifferentWorker{"tavrel: cloud linked a different worker id"};

struct CloudLink {
  std::string url;
  std::string worker_id;
  std::string account_id;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Announcement {
  std::string name;
  std::string version;
  std::vector<Endpoint> local;
  bool pairing = false;
  std::string key_fingerprint;
};

struct DevicePush {
  std::string thumb;
  std::string pic;
  std::optional<int64_t> badge;
  bool skip = false;
};

struct Notification {
  std::string category;
  std::string event_id;
  std::string loc_key;
  std::vector<std::string> loc_args;
  std::string title_loc_key;
  std::vector<std::string> title_loc_args;
  std::string title;
  std::string body;
  std::vector<std::string> recipients;
  std::string level;
  bool silent = false;
  std::string kind;
  std::string camera;
  std::string thread_id;
  std::string collapse_id;
  std::string lock_id;
  std::optional<double> relevance;
  int64_t repeat = 0;
  std::optional<bool> owner;
  std::map<std::string, DevicePush> per_device;
};

struct CloudOptions {
  // Plain http is for development only; the default refuses it.
  bool allow_http = false;
  // Extra trust anchors (PEM file) besides the system's; tests use it.
  std::string ca_file;
};

class Cloud {
 public:
  // Trailing "/" are removed; the URL needs a host and the scheme https (or
  // http when allowed). Throws "tavrel: bad cloud url \"<url>\"".
  Cloud(std::string_view base_url, std::shared_ptr<const Identity> identity, CloudOptions options = {});
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // The base URL as the client prints it: no trailing "/".
  const std::string& BaseUrl() const { return base_; }
  const Identity& identity() const { return *identity_; }
  bool Secure() const { return secure_; }
  // The escaped path of "<base path>/v1/<path>", cleaned of double slashes
  // and dot segments.
  std::string EscapedPath(std::string_view path) const;
  // scheme://host[:port] of the base URL.
  std::string Origin() const;
  const CloudOptions& options() const { return options_; }

  // One signed request under /v1. Returns the reply body (at most 1 MiB is
  // read) for a status below 300; throws CloudError, CloudTransportError.
  std::string Do(std::string_view method, std::string_view path, std::string_view content_type,
                 const std::optional<std::string>& body) const;

  CloudLink Link(std::string_view link_token, std::string_view name) const;
  // The ICE servers and how long they may be used.
  std::pair<std::vector<IceServer>, std::chrono::seconds> Ice() const;
  void Announce(Announcement announcement) const;
  void Notify(const Notification& notification) const;
  void Unlink() const;

 private:
  std::string base_;
  std::string base_path_;
  std::string origin_;
  bool secure_ = true;
  std::shared_ptr<const Identity> identity_;
  CloudOptions options_;
  std::unique_ptr<httpclient::Pool> pool_;
};

// The error text for logs: a transport error without its URL, anything else
// as it is.
std::string RedactError(const std::exception& e);

}  // namespace tavrel::cloud
