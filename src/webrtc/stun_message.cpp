#include "webrtc/stun_message.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstring>

#include "base/big_endian.h"
#include "base/ids.h"

namespace tavrel::webrtc {
namespace {

using base::Get16;
using base::Get32;
using base::Put16;
using base::Put32;

constexpr size_t kIntegritySize = 20;
constexpr uint32_t kFingerprintXor = 0x5354554e;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The STUN header's method and class bits are interleaved (RFC 8489 §5).
uint16_t TypeOf(StunMethod method, StunClass cls) {
  auto m = static_cast<uint16_t>(method);
  auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                               ((c & 2) << 7));
}

// HMAC-SHA1 over the message up to `end`, with the header's length field
// set as if the message ended `length_end` bytes in.
std::array<uint8_t, kIntegritySize> Hmac(std::span<const uint8_t> key, std::span<const uint8_t> raw, size_t end,
                                         size_t length_end) {
  uint8_t header[kStunHeaderSize];
  std::memcpy(header, raw.data(), kStunHeaderSize);
  Put16(header + 2, static_cast<uint16_t>(length_end - kStunHeaderSize));
  // The MAC algorithm is fetched once; a context per call keeps this safe
  // on any thread.
  static EVP_MAC* const kHmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  std::array<uint8_t, kIntegritySize> mac{};
  size_t len = 0;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(kHmac);
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, header, kStunHeaderSize);
  EVP_MAC_update(ctx, raw.data() + kStunHeaderSize, end - kStunHeaderSize);
  EVP_MAC_final(ctx, mac.data(), &len, mac.size());
  EVP_MAC_CTX_free(ctx);
  return mac;
}

}  // namespace

bool StunMessage::LooksLikeStun(std::span<const uint8_t> b) {
  return b.size() >= kStunHeaderSize && (b[0] & 0xC0) == 0 && Get32(b.data() + 4) == kStunMagicCookie;
}

std::optional<StunMessage> StunMessage::Parse(std::span<const uint8_t> b) {
  if (!LooksLikeStun(b) || b.size() > 0xFFFF + kStunHeaderSize) return std::nullopt;
  size_t length = Get16(b.data() + 2);
  if (length % 4 != 0 || kStunHeaderSize + length != b.size()) return std::nullopt;

  StunMessage m;
  uint16_t type = Get16(b.data());
  m.method_ = static_cast<StunMethod>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.class_ = static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.transaction_id_.data(), b.data() + 8, 12);
  m.raw_.assign(b.begin(), b.end());

  size_t pos = kStunHeaderSize;
  bool after_integrity = false;
  while (pos < b.size()) {
    if (b.size() - pos < 4) return std::nullopt;
    uint16_t attr_type = Get16(b.data() + pos);
    uint16_t attr_len = Get16(b.data() + pos + 2);
    size_t padded = (static_cast<size_t>(attr_len) + 3) & ~size_t{3};
    if (b.size() - pos - 4 < padded) return std::nullopt;
    if (attr_type == stun_attr::kFingerprint) {
      if (attr_len != 4 || pos + 8 != b.size()) return std::nullopt;
      uint32_t want = Crc32(b.first(pos)) ^ kFingerprintXor;
      if (Get32(b.data() + pos + 4) != want) return std::nullopt;
    } else if (attr_type == stun_attr::kMessageIntegrity && !after_integrity) {
      if (attr_len != kIntegritySize) return std::nullopt;
      m.integrity_offset_ = pos;
      after_integrity = true;
    } else if (after_integrity) {
      // Anything between MESSAGE-INTEGRITY and FINGERPRINT is not covered by
      // the integrity check and so is ignored.
      pos += 4 + padded;
      continue;
    }
    m.attrs_.push_back({attr_type, static_cast<uint16_t>(pos + 4), attr_len});
    pos += 4 + padded;
  }
  return m;
}

const StunMessage::Attr* StunMessage::Find(uint16_t type) const {
  for (const auto& a : attrs_) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<std::span<const uint8_t>> StunMessage::Value(uint16_t type) const {
  const Attr* a = Find(type);
  if (!a) return std::nullopt;
  return std::span<const uint8_t>(raw_).subspan(a->offset, a->length);
}

std::optional<std::string_view> StunMessage::Text(uint16_t type) const {
  auto v = Value(type);
  if (!v) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v->data()), v->size());
}

std::optional<uint32_t> StunMessage::Uint32(uint16_t type) const {
  auto v = Value(type);
  if (!v || v->size() != 4) return std::nullopt;
  return Get32(v->data());
}

std::optional<uint64_t> StunMessage::Uint64(uint16_t type) const {
  auto v = Value(type);
  if (!v || v->size() != 8) return std::nullopt;
  return static_cast<uint64_t>(Get32(v->data())) << 32 | Get32(v->data() + 4);
}

std::optional<TransportAddress> StunMessage::XorAddress(uint16_t type) const { return Address(type, true); }

std::optional<TransportAddress> StunMessage::PlainAddress(uint16_t type) const { return Address(type, false); }

std::optional<TransportAddress> StunMessage::Address(uint16_t type, bool xored) const {
  auto v = Value(type);
  if (!v || v->size() < 4) return std::nullopt;
  const uint8_t* p = v->data();
  uint8_t family = p[1];
  size_t ip_size = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (ip_size == 0 || v->size() != 4 + ip_size) return std::nullopt;
  uint8_t pad[16] = {};
  if (xored) {
    Put32(pad, kStunMagicCookie);
    std::memcpy(pad + 4, transaction_id_.data(), 12);
  }
  TransportAddress a;
  a.v6 = family == 2;
  a.port = static_cast<uint16_t>(Get16(p + 2) ^ (xored ? kStunMagicCookie >> 16 : 0));
  for (size_t i = 0; i < ip_size; ++i) a.ip[i] = p[4 + i] ^ pad[i];
  return a;
}

std::optional<StunErrorCode> StunMessage::ErrorCode() const {
  auto v = Value(stun_attr::kErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  int cls = (*v)[2] & 0x07;
  int number = (*v)[3];
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return StunErrorCode{cls * 100 + number, std::string(reinterpret_cast<const char*>(v->data() + 4), v->size() - 4)};
}

bool StunMessage::CheckIntegrity(std::span<const uint8_t> key) const {
  if (integrity_offset_ == 0) return false;
  auto mac = Hmac(key, raw_, integrity_offset_, integrity_offset_ + 4 + kIntegritySize);
  return CRYPTO_memcmp(mac.data(), raw_.data() + integrity_offset_ + 4, kIntegritySize) == 0;
}

StunBuilder::StunBuilder(StunMethod method, StunClass message_class, const StunTransactionId& id) {
  out_.resize(kStunHeaderSize);
  Put16(out_.data(), TypeOf(method, message_class));
  Put32(out_.data() + 4, kStunMagicCookie);
  std::memcpy(out_.data() + 8, id.data(), id.size());
}

StunBuilder& StunBuilder::Add(uint16_t type, std::span<const uint8_t> value) {
  size_t pos = out_.size();
  out_.resize(pos + 4 + ((value.size() + 3) & ~size_t{3}), 0);
  Put16(out_.data() + pos, type);
  Put16(out_.data() + pos + 2, static_cast<uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(out_.data() + pos + 4, value.data(), value.size());
  return *this;
}

StunBuilder& StunBuilder::AddText(uint16_t type, std::string_view value) {
  return Add(type, {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

StunBuilder& StunBuilder::AddFlag(uint16_t type) { return Add(type, {}); }

StunBuilder& StunBuilder::AddUint32(uint16_t type, uint32_t value) {
  uint8_t b[4];
  Put32(b, value);
  return Add(type, b);
}

StunBuilder& StunBuilder::AddUint64(uint16_t type, uint64_t value) {
  uint8_t b[8];
  Put32(b, static_cast<uint32_t>(value >> 32));
  Put32(b + 4, static_cast<uint32_t>(value));
  return Add(type, b);
}

StunBuilder& StunBuilder::AddXorAddress(uint16_t type, const TransportAddress& address) {
  uint8_t pad[16];
  Put32(pad, kStunMagicCookie);
  std::memcpy(pad + 4, out_.data() + 8, 12);
  uint8_t b[20] = {0, static_cast<uint8_t>(address.v6 ? 2 : 1)};
  Put16(b + 2, static_cast<uint16_t>(address.port ^ (kStunMagicCookie >> 16)));
  for (size_t i = 0; i < address.IpSize(); ++i) b[4 + i] = address.ip[i] ^ pad[i];
  return Add(type, {b, 4 + address.IpSize()});
}

StunBuilder& StunBuilder::AddErrorCode(int code, std::string_view reason) {
  std::vector<uint8_t> b(4 + reason.size());
  b[2] = static_cast<uint8_t>(code / 100);
  b[3] = static_cast<uint8_t>(code % 100);
  std::memcpy(b.data() + 4, reason.data(), reason.size());
  return Add(stun_attr::kErrorCode, b);
}

void StunBuilder::SetLength() { Put16(out_.data() + 2, static_cast<uint16_t>(out_.size() - kStunHeaderSize)); }

std::vector<uint8_t> StunBuilder::Finish(std::span<const uint8_t> integrity_key, bool fingerprint) {
  if (!integrity_key.empty()) {
    size_t end = out_.size();
    auto mac = Hmac(integrity_key, out_, end, end + 4 + kIntegritySize);
    Add(stun_attr::kMessageIntegrity, mac);
  }
  if (fingerprint) {
    size_t end = out_.size();
    out_.resize(end + 8);
    SetLength();
    Put16(out_.data() + end, stun_attr::kFingerprint);
    Put16(out_.data() + end + 2, 4);
    Put32(out_.data() + end + 4, Crc32(std::span(out_).first(end)) ^ kFingerprintXor);
  }
  SetLength();
  return std::move(out_);
}

StunTransactionId NewStunTransactionId() {
  StunTransactionId id;
  base::RandomBytes(id.data(), id.size());
  return id;
}

std::vector<uint8_t> StunLongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  std::string text;
  text.append(username).append(":").append(realm).append(":").append(password);
  std::vector<uint8_t> key(16);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), key.data(), &len, EVP_md5(), nullptr);
  return key;
}

}  // namespace tavrel::webrtc
