#include "sharing/viewer.h"

#include <openssl/sha.h>

#include <charconv>
#include <initializer_list>
#include <optional>

#include "pairing/labels.h"
#include "sharing/signature.h"

namespace tavrel::sharing {
namespace {

std::string Sha256Hex(std::span<const uint8_t> data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return base::HexEncode(digest);
}

std::string Join(std::string_view label, std::initializer_list<std::string_view> fields) {
  std::string out(label);
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += '\n';
    out += f;
    first = false;
  }
  return out;
}

// A base-10 signed 64-bit integer with an optional leading sign.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

std::string OfferMessage(std::string_view session_id, std::string_view worker_id, int64_t unix_s,
                         std::string_view sdp) {
  std::string t = std::to_string(unix_s);
  std::string h = Sha256Hex(base::AsBytes(sdp));
  // Purpose labels keep a signature for one purpose useless for the other.
  return Join(pairing::kViewerOfferLabel, {session_id, worker_id, t, h});
}

std::string APIMessage(std::string_view session_id, std::string_view worker_id, int64_t unix_s,
                       std::string_view request_id, std::string_view method, std::string_view path,
                       std::span<const uint8_t> body) {
  std::string t = std::to_string(unix_s);
  std::string h = Sha256Hex(body);
  return Join(pairing::kViewerApiLabel, {session_id, worker_id, t, request_id, method, path, h});
}

ViewerSig ParseViewerSig(std::string_view text) {
  if (text.size() > kMaxViewerSigChars) throw Error(kMalformed);
  size_t dot1 = text.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) throw Error(kMalformed);
  std::string_view version = text.substr(0, dot1);
  std::string_view time = text.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sig = text.substr(dot2 + 1);
  if (version != "v1" || time.empty() || (time.size() > 1 && time[0] == '0')) throw Error(kMalformed);
  auto t = ParseInt(time);
  if (!t || *t < 0) throw Error(kMalformed);
  auto bytes = base::Base64UrlDecode(sig);
  if (!bytes) throw Error(kMalformed);
  return {*t, std::move(*bytes)};
}

void CheckViewerSig(std::string_view text, std::span<const uint8_t> key, int64_t now_ms,
                    const std::function<std::string(int64_t unix_s)>& message) {
  ViewerSig sig = ParseViewerSig(text);
  // Both sides are non-negative, so the differences cannot overflow.
  int64_t now_s = now_ms < 0 ? 0 : now_ms / 1000;
  int64_t off = now_s >= sig.unix_s ? now_s - sig.unix_s : sig.unix_s - now_s;
  if (off > kViewerSigWindowS) throw Error::Detailed(kBadSignature, ": time " + std::to_string(sig.unix_s) + " is off");
  if (!Verify(key, base::AsBytes(message(sig.unix_s)), sig.signature)) throw Error(kBadSignature);
}

}  // namespace tavrel::sharing
