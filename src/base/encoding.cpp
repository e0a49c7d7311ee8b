#include "base/encoding.h"

#include <array>
#include <cstdint>

#include "base/base64_blocks.h"

namespace tavrel::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Encode64(std::span<const uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Each character's six bits shifted to each of the four places of a
// group, or kBad (above any group's 24 bits) for one outside the alphabet:
// a group is the OR of four lookups, checked once a text.
constexpr uint32_t kBad = uint32_t{1} << 24;
struct Values {
  std::array<std::array<uint32_t, 256>, 4> at{};
  bool standard = false;  // the alphabet DecodeBase64Blocks knows
};
constexpr Values ValuesOf(const char* alphabet) {
  Values v{};
  v.standard = alphabet[62] == '+' && alphabet[63] == '/';
  for (auto& place : v.at) place.fill(kBad);
  for (int place = 0; place < 4; ++place) {
    for (int i = 0; i < 64; ++i) v.at[place][static_cast<uint8_t>(alphabet[i])] = uint32_t(i) << (18 - 6 * place);
  }
  return v;
}
constexpr Values kStdValues = ValuesOf(kStd);
constexpr Values kUrlValues = ValuesOf(kUrl);

// The decoded size of an unpadded text of n characters; nothing for 4k+1.
std::optional<size_t> DecodedSize(size_t n) {
  const size_t rest = n % 4;
  if (rest == 1) return std::nullopt;
  return n / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

// Without a branch a group: sealed embeddings are decoded by the thousand
// when the unknown faces are loaded. The text is unpadded and out holds
// exactly its DecodedSize.
bool DecodeTo(std::string_view text, const Values& value, uint8_t* o) {
  const size_t rest = text.size() % 4;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const auto& at = value.at;
  uint32_t seen = 0;
  if (value.standard) {
    bool bad = false;
    const size_t done = DecodeBase64Blocks(in, text.size(), o, bad);
    if (bad) return false;
    text.remove_prefix(done);
    in += done;
    o += done / 4 * 3;
  }
  for (size_t g = text.size() / 4; g > 0; --g, in += 4, o += 3) {
    const uint32_t v = at[0][in[0]] | at[1][in[1]] | at[2][in[2]] | at[3][in[3]];
    seen |= v;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (rest > 0) {
    const uint32_t v = at[0][in[0]] | at[1][in[1]] | (rest == 3 ? at[2][in[2]] : 0);
    seen |= v;
    // Leftover bits must be zero so each byte string has exactly one encoding.
    if ((v & (rest == 2 ? 0xffffu : 0xffu)) != 0) return false;
    o[0] = static_cast<uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<uint8_t>(v >> 8);
  }
  return (seen & kBad) == 0;
}

std::optional<Bytes> Decode64(std::string_view text, const Values& value, bool padded) {
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  const auto size = DecodedSize(text.size());
  if (!size) return std::nullopt;
  Bytes out(*size);
  if (!DecodeTo(text, value, out.data())) return std::nullopt;
  return out;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

std::optional<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data) { return Encode64(data, kStd, true); }
std::optional<Bytes> Base64Decode(std::string_view text) { return Decode64(text, kStdValues, true); }
std::string Base64RawEncode(std::span<const uint8_t> data) { return Encode64(data, kStd, false); }
std::optional<Bytes> Base64RawDecode(std::string_view text) { return Decode64(text, kStdValues, false); }
std::optional<size_t> Base64RawDecodedSize(size_t text_size) { return DecodedSize(text_size); }
bool Base64RawDecodeTo(std::string_view text, std::span<uint8_t> out) {
  return DecodedSize(text.size()) == out.size() && DecodeTo(text, kStdValues, out.data());
}
std::string Base64UrlEncode(std::span<const uint8_t> data) { return Encode64(data, kUrl, false); }
std::optional<Bytes> Base64UrlDecode(std::string_view text) { return Decode64(text, kUrlValues, false); }

}  // namespace tavrel::base
