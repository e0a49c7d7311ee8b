#include "sharing/grant.h"

#include <algorithm>

#include "base/ids.h"
#include "camid/camid.h"
#include "sharing/schedule.h"
#include "sharing/signature.h"

namespace tavrel::sharing {
namespace {

constexpr std::string_view kGrantMagic = "tavrel-grant-v1\n";
constexpr std::string_view kRevokeMagic = "tavrel-revoke-v1\n";
// Numbers above 2^62 are refused by the reader, so they never come near the
// sign bit.
constexpr uint64_t kMaxNumber = uint64_t{1} << 62;

[[noreturn]] void Malformed() { throw Error(kMalformed); }

void Require(bool ok) {
  if (!ok) Malformed();
}

bool IdChars(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool ValidWorkerId(std::string_view s) { return base::IsId(s, "", 32); }

template <typename Pred>
bool AscendingList(const std::vector<std::string>& list, Pred valid) {
  if (list.size() > kMaxListEntries) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!valid(list[i]) || (i > 0 && !(list[i - 1] < list[i]))) return false;
  }
  return true;
}

bool Has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

class Writer {
 public:
  explicit Writer(std::string_view magic) { out_.assign(magic.begin(), magic.end()); }
  void U16(uint16_t v) { Be(v, 2); }
  void U32(uint32_t v) { Be(v, 4); }
  void I64(int64_t v) { Be(static_cast<uint64_t>(v), 8); }
  void Str(std::string_view s) {
    U16(static_cast<uint16_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void List(const std::vector<std::string>& list) {
    U16(static_cast<uint16_t>(list.size()));
    for (const auto& s : list) Str(s);
  }
  base::Bytes Take() { return std::move(out_); }

 private:
  void Be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  base::Bytes out_;
};

// Reads fields in order; running past the end is malformed.
class Reader {
 public:
  Reader(std::span<const uint8_t> data, std::string_view magic) : data_(data) {
    Require(data.size() >= magic.size() && base::AsText(data.first(magic.size())) == magic);
    pos_ = magic.size();
  }
  uint16_t U16() { return static_cast<uint16_t>(Be(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Be(4)); }
  int64_t I64() {
    uint64_t v = Be(8);
    Require(v <= kMaxNumber);
    return static_cast<int64_t>(v);
  }
  std::string Str() {
    size_t n = U16();
    Need(n);
    std::string s(base::AsText(data_.subspan(pos_, n)));
    pos_ += n;
    return s;
  }
  std::vector<std::string> List() {
    size_t n = U16();
    Require(n <= kMaxListEntries);
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(Str());
    return out;
  }
  std::span<const uint8_t> Body() const { return data_.first(pos_); }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }

 private:
  void Need(size_t n) const { Require(data_.size() - pos_ >= n); }
  uint64_t Be(int n) {
    Need(static_cast<size_t>(n));
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | data_[pos_++];
    return v;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

base::Bytes DecodeToken(std::string_view token) {
  // The encoded form of the largest token, checked before decoding anything.
  Require(token.size() <= (kMaxTokenBytes * 4 + 2) / 3);
  auto bytes = base::Base64UrlDecode(token);
  Require(bytes.has_value() && bytes->size() <= kMaxTokenBytes);
  return std::move(*bytes);
}

// Canonical body and valid signature, or the matching error.
void CheckSigned(const Reader& r, const base::Bytes& encoded, std::span<const uint8_t> key) {
  Require(std::equal(encoded.begin(), encoded.end(), r.Body().begin(), r.Body().end()));
  if (!Verify(key, r.Body(), r.Rest())) throw Error(kBadSignature);
}

}  // namespace

base::Bytes Grant::Body() const {
  auto valid_camera = [](const std::string& id) { return camid::Normalize(id).second; };
  auto valid_group = [](const std::string& g) { return base::IsId(g, "cg_", 16); };
  auto valid_perm = [](const std::string& p) {
    return std::find(std::begin(kPermissions), std::end(kPermissions), p) != std::end(kPermissions);
  };
  Require(IdChars(id, 64) && version != 0 && ValidWorkerId(worker_id) && IdChars(account_id, 128));
  Require(AscendingList(cameras, valid_camera) && AscendingList(groups, valid_group) &&
          AscendingList(perms, valid_perm));
  Require(not_after >= 0 && issued_at >= 0 && (schedule.empty() || ValidSchedule(schedule)));
  Require(!cameras.empty() || !groups.empty());
  Require(Has(perms, "live") && (!Has(perms, "people") || Has(perms, "names")));
  Require(ValidPublicKey(account_key));

  Writer w(kGrantMagic);
  w.Str(id);
  w.U32(version);
  w.Str(worker_id);
  w.Str(account_id);
  w.Str(base::AsText(account_key));
  w.List(cameras);
  w.List(groups);
  w.List(perms);
  w.I64(not_after);
  w.Str(schedule);
  w.I64(issued_at);
  return w.Take();
}

base::Bytes Revocation::Body() const {
  Require(IdChars(id, 64) && version != 0 && ValidWorkerId(worker_id) && issued_at >= 0);
  Writer w(kRevokeMagic);
  w.Str(id);
  w.U32(version);
  w.Str(worker_id);
  w.I64(issued_at);
  return w.Take();
}

Grant ParseGrant(std::string_view token, std::span<const uint8_t> key) {
  base::Bytes data = DecodeToken(token);
  Reader r(data, kGrantMagic);
  Grant g;
  g.id = r.Str();
  g.version = r.U32();
  g.worker_id = r.Str();
  g.account_id = r.Str();
  std::string account_key = r.Str();
  g.account_key.assign(account_key.begin(), account_key.end());
  g.cameras = r.List();
  g.groups = r.List();
  g.perms = r.List();
  g.not_after = r.I64();
  g.schedule = r.Str();
  g.issued_at = r.I64();
  CheckSigned(r, g.Body(), key);

  std::vector<std::string> cameras;
  for (const auto& id : g.cameras) {
    std::string canonical = camid::Normalize(id).first;
    if (!Has(cameras, canonical)) cameras.push_back(std::move(canonical));
  }
  std::sort(cameras.begin(), cameras.end());
  g.cameras = std::move(cameras);
  return g;
}

Revocation ParseRevocation(std::string_view token, std::span<const uint8_t> key) {
  base::Bytes data = DecodeToken(token);
  Reader r(data, kRevokeMagic);
  Revocation v;
  v.id = r.Str();
  v.version = r.U32();
  v.worker_id = r.Str();
  v.issued_at = r.I64();
  CheckSigned(r, v.Body(), key);
  return v;
}

}  // namespace tavrel::sharing
