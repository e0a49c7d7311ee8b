// One HTTP request as a handler sees it.
//
// The server fills the head, the connection facts and the body (read up to
// the limit the handler chose for the route before the handler runs); the
// mux adds the route key and the path values. A request belongs to the one
// thread that serves it.
#pragma once

#include <any>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "httpserver/headers.h"

namespace tavrel::httpserver {

// Reading a body that went past the route's limit.
inline constexpr Sentinel kBodyTooLarge{"http: request body too large"};

class Request {
 public:
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent
  std::string path;    // the target before "?", still escaped
  std::string query;   // the target after "?", escaped; may be rewritten
  Headers headers;
  bool keep_alive = true;

  // The peer: "ip:port" for TCP, "" for other sockets.
  std::string remote;
  // The uncompressed EC point of the client certificate's key; empty when
  // the connection carries no certificate.
  base::Bytes client_key;
  // Fires when the client goes (closes or resets the connection, or the
  // server closes it) or the server shuts down; a long handler stops on it.
  std::stop_token stop;

  // Set by the mux: the matched route key ("GET /v1/status"), "" for none.
  std::string route;

  // The body. Throws Error(kBodyTooLarge) when the client sent more than
  // the route allows.
  const std::string& Body() const;
  void SetBody(std::string body, bool too_large);
  bool BodyTooLarge() const { return body_too_large_; }

  // The value of the path wildcard {name}, "" when the route has none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  // The first value of a query key, or nothing.
  std::optional<std::string> QueryValue(std::string_view key) const;

  // Per-request values that steps before the handler hand on (the caller's
  // credential, a share viewer), one per type.
  template <typename T>
  void SetValue(T value) {
    values_[typeid(T)] = std::move(value);
  }
  template <typename T>
  const T* Value() const {
    auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::string body_;
  bool body_too_large_ = false;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace tavrel::httpserver
