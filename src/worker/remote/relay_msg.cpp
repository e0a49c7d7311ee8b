#include "worker/remote/relay_msg.h"

#include <openssl/sha.h>


#include "base/encoding.h"
#include "base/json.h"

namespace tavrel::worker {
namespace {

bool NonceOK(std::string_view s) {
  if (s.size() < 16 || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

RelayMsg DecodeRelayMsg(std::string_view text) {
  if (text.empty() || text.size() > kMaxRelayMsgBytes) throw Error(kErrRelayMsg);
  RelayMsg m;
  try {
    // json::Parse refuses anything but white space after the value, and
    // the reader refuses keys nobody asked for.
    json::ObjectReader r(json::Parse(text));
    m.v = r.Required<int64_t>("v");
    m.op = r.Required<std::string>("op");
    m.worker_id = r.Required<std::string>("worker_id");
    m.id = r.Optional<std::string>("id");
    m.did = r.Optional<std::string>("did");
    m.minutes = r.Optional<int64_t>("minutes");
    m.ts = r.Required<int64_t>("ts");
    m.nonce = r.Required<std::string>("nonce");
    r.Finish();
  } catch (const std::exception&) {
    throw Error(kErrRelayMsg);
  }
  if (m.v != 1 || !NonceOK(m.nonce)) throw Error(kErrRelayMsg);
  return m;
}

std::string RelaySignedText(std::string_view worker_id, std::string_view account_id, std::string_view msg) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), digest);
  std::string out(kRelaySignLabel);
  out.append(worker_id).append("\n").append(account_id).append("\n");
  out += base::HexEncode(digest);
  return out;
}

bool ReplayTable::Fresh(const std::string& key, int64_t until_ms, int64_t now_ms) {
  std::lock_guard lock(mu_);
  while (!by_until_.empty() && by_until_.begin()->first < now_ms) {
    until_.erase(by_until_.begin()->second);
    by_until_.erase(by_until_.begin());
  }
  if (until_.contains(key)) return false;
  // Every entry left still guards a signature that holds: forgetting one
  // would let its replay through, so the new message is refused instead.
  if (until_.size() >= capacity_) return false;
  until_.emplace(key, until_ms);
  by_until_.emplace(until_ms, key);
  return true;
}

size_t ReplayTable::Size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

}  // namespace tavrel::worker
