// The JSON messages of the pairing listener, shared byte for byte with the
// phone app. Byte-string fields travel as unpadded base64url text.
//
// Writing produces keys in the fixed order below. Reading is strict: unknown
// keys, trailing data and wrong JSON types are refused with json::DecodeError,
// a byte string that is not unpadded base64url with Error(kNotBase64Url).
// Missing keys and JSON null read as empty values; which sizes are acceptable
// is the pairing protocol's check, not the reader's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace tavrel::pairing {

inline constexpr Sentinel kNotBase64Url{"pairing: not unpadded base64url"};

using base::Bytes;

// Strict reading of one byte-string value: null reads as empty, any other
// non-string is a json::DecodeError. Writing is base::Base64UrlEncode.
Bytes BytesFromJson(const json::Json& value);

struct StartResponse {
  Bytes session;  // 16 random bytes
  Bytes salt;     // SRP salt of the current code, 32 bytes
  Bytes b;        // PAD(B), 384 bytes; key "B"
  int64_t attempts_left = 0;

  std::string ToJson() const;
  static StartResponse Parse(std::string_view text);
};

struct VerifyRequest {
  Bytes session;
  Bytes a;   // key "A", 384 bytes
  Bytes m1;  // key "M1", 32 bytes

  std::string ToJson() const;
  static VerifyRequest Parse(std::string_view text);
};

struct VerifyResponse {
  Bytes m2;  // key "M2", 32 bytes

  std::string ToJson() const;
  static VerifyResponse Parse(std::string_view text);
};

// A sealed message; `session` is left out of the JSON when empty.
struct Box {
  Bytes session;
  Bytes box;

  std::string ToJson() const;
  static Box Parse(std::string_view text);
};

struct AppHello {
  Bytes owner_public_key;   // uncompressed P-256 point, 65 bytes
  Bytes owner_cert;         // DER certificate holding that key
  std::string device_name;  // 1 to 64 characters
  Bytes tls_seen;           // SHA-256 of the pairing listener's certificate
  Bytes owner_account_key;  // optional; left out when empty
  std::string account_id;   // required with owner_account_key; left out when empty

  std::string ToJson() const;
  static AppHello Parse(std::string_view text);
};

struct WorkerHello {
  std::string worker_id;
  Bytes worker_public_key;  // Ed25519, 32 bytes
  Bytes worker_tls_cert;    // DER
  std::string name;
  int64_t api_port = 0;

  std::string ToJson() const;
  static WorkerHello Parse(std::string_view text);
};

}  // namespace tavrel::pairing
