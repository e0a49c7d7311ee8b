// The signing of Mi Home cloud calls: a fresh nonce per call, the signed
// nonce derived from the session secret (ssecurity), RC4 with the first
// 1024 key-stream bytes dropped, and the SHA-1 signature over the method,
// the call's path and its form values. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace tavrel::xiaomi {

inline constexpr size_t kNonceSize = 12;

// 8 random bytes, then the whole minutes since 1970 as 4 big-endian bytes.
base::Bytes GenNonce(int64_t now_ms);
// SHA-256 of ssecurity followed by the nonce.
base::Bytes GenSignedNonce(std::span<const uint8_t> ssecurity, std::span<const uint8_t> nonce);
// RC4 keyed with the signed nonce, 1024 key-stream bytes dropped, applied to
// data; its own inverse. Every call starts a fresh key stream.
base::Bytes Crypt(std::span<const uint8_t> signed_nonce, std::span<const uint8_t> data);
// Base64 of SHA-1 of "METHOD&path&data=<data>[&rc4_hash__=<h>]&<base64 signed nonce>".
std::string GenSignature64(std::string_view method, std::string_view path,
                           const std::map<std::string, std::string>& values, std::span<const uint8_t> signed_nonce);

// The form of one signed call: _nonce, data, rc4_hash__ and signature, the
// values encrypted with the signed nonce.
std::map<std::string, std::string> SignForm(std::string_view path, std::string_view data,
                                            std::span<const uint8_t> ssecurity, std::span<const uint8_t> nonce);

}  // namespace tavrel::xiaomi
