#include "provider/rtsp/auth.h"

#include <openssl/evp.h>

#include <cstdio>

#include "base/encoding.h"
#include "base/ids.h"
#include "provider/rtsp/text.h"

namespace tavrel::provider::rtsp {
namespace {

std::string Hash(const std::string& algorithm, std::string_view data) {
  const EVP_MD* md = algorithm.starts_with("sha-256") ? EVP_sha256() : EVP_md5();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return base::HexEncode({out, len});
}

std::string Quote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\r' || c == '\n') continue;  // never let a value start a header line
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

AuthChallenge ParseAuthChallenge(std::string_view header) {
  AuthChallenge c;
  std::string_view s = Trim(header);
  size_t sp = s.find_first_of(" \t");
  c.scheme = Lower(s.substr(0, sp));
  if (sp == std::string_view::npos) return c;
  s = s.substr(sp + 1);
  while (!s.empty()) {
    s = Trim(s);
    if (!s.empty() && s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = Lower(Trim(s.substr(0, eq)));
    s = Trim(s.substr(eq + 1));
    std::string value;
    if (!s.empty() && s[0] == '"') {
      size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i];
      }
      s = i < s.size() ? s.substr(i + 1) : std::string_view{};
    } else {
      size_t comma = s.find(',');
      value = std::string(Trim(s.substr(0, comma)));
      s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma);
    }
    if (!key.empty()) c.params[key] = value;
  }
  return c;
}

bool Authenticator::Accept(const std::vector<std::string>& www_authenticate) {
  if (!HasCredentials()) return false;
  AuthChallenge best;
  for (const std::string& h : www_authenticate) {
    AuthChallenge c = ParseAuthChallenge(h);
    if (c.scheme == "digest" && c.params.count("nonce")) {
      std::string alg = Lower(c.params.count("algorithm") ? c.params["algorithm"] : "md5");
      if (alg != "md5" && alg != "md5-sess" && alg != "sha-256" && alg != "sha-256-sess") continue;
      // Prefer SHA-256 over MD5 when both are offered.
      if (best.scheme != "digest" || alg.starts_with("sha-256")) best = std::move(c);
    } else if (c.scheme == "basic" && best.scheme.empty()) {
      best = std::move(c);
    }
  }
  if (best.scheme.empty()) return false;
  chosen_ = std::move(best);
  nonce_count_ = 0;
  return true;
}

std::string Authenticator::Header(std::string_view method, std::string_view uri) {
  if (chosen_.scheme == "basic") {
    const std::string pair = user_ + ":" + password_;
    return "Basic " + base::Base64Encode(base::AsBytes(pair));
  }
  if (chosen_.scheme != "digest") return "";
  auto param = [&](const char* k) { return chosen_.params.count(k) ? chosen_.params.at(k) : std::string(); };
  const std::string realm = param("realm"), nonce = param("nonce"), opaque = param("opaque");
  const std::string alg = Lower(param("algorithm").empty() ? "md5" : param("algorithm"));
  // qop is a list ("auth,auth-int"); only "auth" is answered with a qop.
  bool qop_auth = false;
  const std::string qop = param("qop");  // the view below must not outlive it
  for (std::string_view q = qop; !q.empty();) {
    size_t comma = q.find(',');
    if (Lower(Trim(q.substr(0, comma))) == "auth") qop_auth = true;
    q = comma == std::string_view::npos ? std::string_view{} : q.substr(comma + 1);
  }
  const std::string cnonce = base::HexEncode(base::RandomBytes(8));
  std::string ha1 = Hash(alg, user_ + ":" + realm + ":" + password_);
  if (alg.ends_with("-sess")) ha1 = Hash(alg, ha1 + ":" + nonce + ":" + cnonce);
  const std::string ha2 = Hash(alg, std::string(method) + ":" + std::string(uri));
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", ++nonce_count_);
  const std::string response = qop_auth ? Hash(alg, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                        : Hash(alg, ha1 + ":" + nonce + ":" + ha2);
  std::string h = "Digest username=" + Quote(user_) + ", realm=" + Quote(realm) + ", nonce=" + Quote(nonce) +
                  ", uri=" + Quote(uri) + ", response=" + Quote(response);
  if (!param("algorithm").empty()) h += ", algorithm=" + param("algorithm");
  if (!opaque.empty()) h += ", opaque=" + Quote(opaque);
  if (qop_auth) h += ", qop=auth, nc=" + std::string(nc) + ", cnonce=" + Quote(cnonce);
  return h;
}

}  // namespace tavrel::provider::rtsp
