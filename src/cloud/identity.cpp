#include "cloud/identity.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "platform/dataprotect.h"

namespace tavrel::cloud {
namespace {

// Member of identity.json holding the seed sealed by the machine's data
// protection; `private_key` (the bare seed) is still read for files written
// before sealing.
constexpr std::string_view kSealedMember = "sealed_private_key";
constexpr std::string_view kPlainMember = "private_key";
// Binds the sealed seed to its purpose.
constexpr std::string_view kEntropy = "tavrel-identity";

std::string Sha256Hex(std::string_view data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  return base::HexEncode(digest);
}

[[noreturn]] void Corrupt(const std::filesystem::path& path) {
  throw Error(fmt::format("tavrel: identity {} is corrupt", path.string()));
}

// Why a sealed seed did not open, with what to do: never "corrupt", since
// removing the file would change the worker id and break every pairing and
// the cloud link.
[[noreturn]] void Unopened(const std::filesystem::path& path, const Error& cause) {
  std::string_view advice = "cannot be opened";
  if (cause.Is(platform::kErrNoMachineKey)) {
    advice = "is sealed under a machine key that is missing; restore that key file";
  } else if (cause.Is(platform::kErrForeignMachineKey)) {
    advice = "is sealed under a machine key of another account; run the hub as the account that owns it";
  } else if (cause.Is(platform::kErrUnprotect)) {
    advice = "was sealed under another machine key; restore the key it was sealed under";
  }
  throw Wrap(fmt::format("tavrel: identity {} {} (keep the identity file: a new one changes the worker id and "
                         "breaks every pairing and the cloud link)",
                         path.string(), advice),
             cause);
}

base::Bytes SeedFromFile(const std::filesystem::path& path, const std::string& text, const platform::DataProtector& protector) {
  json::Json doc;
  try {
    doc = json::Parse(text);
  } catch (const json::DecodeError& e) {
    throw Wrap(fmt::format("tavrel: identity {}", path.string()), e);
  }
  if (!doc.is_object()) Corrupt(path);
  std::optional<base::Bytes> seed;
  if (auto it = doc.find(kSealedMember); it != doc.end() && it->is_string()) {
    auto sealed = base::Base64UrlDecode(it->get<std::string>());
    if (!sealed || sealed->size() != platform::SealedSize(32)) Corrupt(path);
    try {
      seed = protector.Unprotect(*sealed, kEntropy);
    } catch (const Error& e) {
      Unopened(path, e);
    }
  } else if (auto plain = doc.find(kPlainMember); plain != doc.end() && plain->is_string()) {
    seed = base::Base64UrlDecode(plain->get<std::string>());
  }
  if (!seed || seed->size() != 32) Corrupt(path);
  return *seed;
}

}  // namespace

struct Identity::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

Identity::Identity(std::span<const uint8_t> seed) : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  size_t len = public_key_.size();
  if (key_->pkey == nullptr || EVP_PKEY_get_raw_public_key(key_->pkey, public_key_.data(), &len) != 1) {
    throw Error("tavrel: identity: cannot derive the key pair");
  }
  worker_id_ = base::WorkerId(base::AsText(public_key_));
}

Identity::~Identity() = default;

std::shared_ptr<const Identity> Identity::FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 32) throw Error("tavrel: identity seed must be 32 bytes");
  return std::shared_ptr<const Identity>(new Identity(seed));
}

std::shared_ptr<const Identity> Identity::LoadOrCreate(const std::filesystem::path& path, const platform::DataProtector& protector) {
  if (auto text = base::ReadFile(path)) return FromSeed(SeedFromFile(path, *text, protector));

  auto seed = base::RandomBytes(32);
  json::Json doc = {{std::string(kSealedMember), base::Base64UrlEncode(protector.Protect(seed, kEntropy))}};
  base::MakeParentDir(path);
  if (!base::CreateFileAtomic(path, json::Dump(doc))) {
    throw Error(fmt::format("tavrel: identity {} already exists", path.string()));
  }
  return FromSeed(seed);
}

std::string Identity::KeyFingerprint() const {
  std::string hex = Sha256Hex(base::AsText(public_key_)).substr(0, 16);
  return fmt::format("{}-{}-{}-{}", hex.substr(0, 4), hex.substr(4, 4), hex.substr(8, 4), hex.substr(12, 4));
}

base::Bytes Identity::Sign(std::span<const uint8_t> message) const {
  base::Bytes sig(64);
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) throw Error("tavrel: identity: signing failed");
  return sig;
}

std::string Identity::AuthHeader(std::string_view method, std::string_view escaped_path, int64_t now_ms) const {
  std::string nonce = base::Base64UrlEncode(base::RandomBytes(16));
  std::string ts = std::to_string(now_ms / 1000);
  std::string text = fmt::format("{}{}\n{}\n{}\n{}\n{}", kRequestSigningLabel, worker_id_, ts, nonce, method,
                                 escaped_path);
  std::string sig = base::Base64UrlEncode(Sign(base::AsBytes(text)));
  return fmt::format("TavRel-Worker id={},ts={},nonce={},sig={}", worker_id_, ts, nonce, sig);
}

std::string Identity::SignAnswer(std::string_view session_id, std::string_view sdp) const {
  std::string text = fmt::format("{}{}\n{}", kAnswerSigningLabel, session_id, Sha256Hex(sdp));
  return base::Base64UrlEncode(Sign(base::AsBytes(text)));
}

}  // namespace tavrel::cloud
