// RTSP authentication (RFC 2617/7616 as cameras use it): Digest with MD5,
// MD5-sess or SHA-256 and qop "auth", and Basic. Credentials are sent only
// after the server has challenged, never up front, and Basic only when the
// server offers nothing better. Not thread-safe: one per connection.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::provider::rtsp {

struct AuthChallenge {
  std::string scheme;  // lower case: "digest", "basic", ...
  std::map<std::string, std::string> params;  // keys lower case, values unquoted
};

// One WWW-Authenticate value; an unusable text gives an empty scheme.
AuthChallenge ParseAuthChallenge(std::string_view header);

class Authenticator {
 public:
  Authenticator(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

  bool HasCredentials() const { return !user_.empty() || !password_.empty(); }
  // Takes the WWW-Authenticate values of a 401 reply; false when none can be
  // answered (no credentials, or only unknown schemes).
  bool Accept(const std::vector<std::string>& www_authenticate);
  // The Authorization value for a request; empty before any challenge.
  std::string Header(std::string_view method, std::string_view uri);

 private:
  std::string user_, password_;
  AuthChallenge chosen_;
  unsigned nonce_count_ = 0;
};

}  // namespace tavrel::provider::rtsp
