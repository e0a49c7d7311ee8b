// Hex and base64 in the forms the system exchanges: lower-case hex, standard
// base64 with padding, and unpadded URL-safe base64. Decoders are strict:
// any character outside the alphabet, wrong padding or stray bits yield
// std::nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::base {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string HexEncode(std::span<const uint8_t> data);
// Accepts upper- and lower-case digits; an odd length is refused.
std::optional<Bytes> HexDecode(std::string_view text);

std::string Base64Encode(std::span<const uint8_t> data);
std::optional<Bytes> Base64Decode(std::string_view text);

// Standard base64 without padding (RFC 4648 section 3.2), the form values
// sealed at rest are stored in: any "=" is refused like a stray character.
std::string Base64RawEncode(std::span<const uint8_t> data);
std::optional<Bytes> Base64RawDecode(std::string_view text);
// How many bytes Base64RawDecode gives for a text of text_size characters,
// if it decodes; nothing for a size no text of the form has (4k+1).
std::optional<size_t> Base64RawDecodedSize(size_t text_size);
// Base64RawDecode's bytes written straight into out, which must be
// Base64RawDecodedSize long: no buffer of its own. False, out then holding
// anything, where Base64RawDecode gives nothing or out is of another size.
bool Base64RawDecodeTo(std::string_view text, std::span<uint8_t> out);

std::string Base64UrlEncode(std::span<const uint8_t> data);
std::optional<Bytes> Base64UrlDecode(std::string_view text);

}  // namespace tavrel::base
