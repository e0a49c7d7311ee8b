#include "release/manifest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "release/version.h"

#ifndef TAVREL_RELEASE_KEY
#define TAVREL_RELEASE_KEY ""
#endif

namespace tavrel::release {
namespace {

using json::Json;
using json::OrderedJson;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool VerifyEd25519(const PublicKey& key, std::span<const uint8_t> message, std::span<const uint8_t> sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return pkey && ctx && sig.size() == 64 &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// Reads the artifact's keys from r; the caller finishes r.
Artifact ReadArtifact(json::ObjectReader& r) {
  Artifact a;
  a.url = r.Optional<std::string>("url").value_or("");
  a.size = r.Optional<int64_t>("size").value_or(0);
  a.sha256 = r.Optional<std::string>("sha256").value_or("");
  a.signature = r.Optional<std::string>("signature").value_or("");
  return a;
}

OrderedJson ArtifactJson(const Artifact& a) {
  OrderedJson j;
  j["url"] = a.url;
  j["size"] = a.size;
  j["sha256"] = a.sha256;
  j["signature"] = a.signature;
  return j;
}

// Newer servers may add keys: the manifest is signed, so what this program
// does not know it ignores rather than refuses.
Manifest ReadManifest(std::string_view text) {
  json::ObjectReader r(json::Parse(text));
  Manifest m;
  m.version = r.Optional<std::string>("version").value_or("");
  m.min_version = r.Optional<std::string>("min_version").value_or("");
  m.notes = r.Optional<std::string>("notes").value_or("");
  m.released = r.Optional<std::string>("released").value_or("");
  m.notes_vi = r.Optional<std::string>("notes_vi").value_or("");
  if (auto arts = r.Raw("artifacts")) {
    if (!arts->is_object()) throw json::DecodeError("json: artifacts is not an object");
    for (const auto& [platform, value] : arts->items()) {
      json::ObjectReader ar(value);
      m.artifacts[platform] = ReadArtifact(ar);
    }
  }
  if (auto insts = r.Raw("installers")) {
    if (!insts->is_object()) throw json::DecodeError("json: installers is not an object");
    for (const auto& [name, value] : insts->items()) {
      json::ObjectReader ir(value);
      Installer in{ReadArtifact(ir), ir.Optional<std::string>("file").value_or(""),
                   ir.Optional<std::string>("min_os").value_or("")};
      m.installers[name] = std::move(in);
    }
  }
  return m;
}

}  // namespace

std::string_view BuiltInKeyText() { return TAVREL_RELEASE_KEY; }

bool HasReleaseKey() {
  try {
    Key(BuiltInKeyText());
    return true;
  } catch (const UpdateError&) {
    return false;
  }
}

PublicKey Key(std::string_view text) {
  text = base::Trim(text);
  auto bytes = base::Base64Decode(text);
  PublicKey key;
  if (!bytes || bytes->size() != key.size()) Fail(kNoReleaseKey);
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

void Artifact::Check(std::span<const uint8_t> bytes, const PublicKey& key) const {
  if (static_cast<int64_t>(bytes.size()) != size) Fail(kBadSize);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  if (!base::EqualFold(base::HexEncode(digest), sha256)) Fail(kBadHash);
  auto sig = base::Base64Decode(signature);
  if (!sig || !VerifyEd25519(key, bytes, *sig)) Fail(kBadSignature);
}

Artifact Manifest::Pick(std::string_view running, std::string_view platform) const {
  if (!Newer(version, running)) Fail(kNotNewer);
  if (!min_version.empty() && Newer(min_version, running)) {
    throw UpdateError(std::string(kMinVersion), std::string(kMinVersion) + ": update to " + min_version + " first");
  }
  auto it = artifacts.find(std::string(platform));
  if (it == artifacts.end() || it->second.url.empty()) Fail(kNoArtifact);
  return it->second;
}

std::string Manifest::ToJson() const {
  OrderedJson j;
  j["version"] = version;
  j["min_version"] = min_version;
  if (!notes.empty()) j["notes"] = notes;
  if (!released.empty()) j["released"] = released;
  OrderedJson arts = OrderedJson::object();
  for (const auto& [platform, a] : artifacts) arts[platform] = ArtifactJson(a);
  j["artifacts"] = arts;
  if (!notes_vi.empty()) j["notes_vi"] = notes_vi;
  if (!installers.empty()) {
    OrderedJson insts = OrderedJson::object();
    for (const auto& [name, in] : installers) {
      OrderedJson ij = ArtifactJson(in.artifact);
      ij["file"] = in.file;
      if (!in.min_os.empty()) ij["min_os"] = in.min_os;
      insts[name] = ij;
    }
    j["installers"] = insts;
  }
  return json::Dump(j);
}

Manifest Manifest::Parse(std::string_view text) {
  Manifest m;
  try {
    m = ReadManifest(text);
  } catch (const json::DecodeError&) {
    Fail(kBadEnvelope);
  }
  if (!ParseVersion(m.version) || (!m.min_version.empty() && !ParseVersion(m.min_version))) Fail(kBadEnvelope);
  return m;
}

Manifest Open(std::string_view envelope, const PublicKey& key) {
  std::string payload_text, signature_text;
  try {
    json::ObjectReader r(json::Parse(envelope));
    payload_text = r.Optional<std::string>("payload").value_or("");
    signature_text = r.Optional<std::string>("signature").value_or("");
    r.Finish();
  } catch (const json::DecodeError&) {
    Fail(kBadEnvelope);
  }
  if (payload_text.empty()) Fail(kBadEnvelope);
  auto payload = base::Base64Decode(payload_text);
  auto signature = base::Base64Decode(signature_text);
  if (!payload || !signature) Fail(kBadEnvelope);
  if (!VerifyEd25519(key, *payload, *signature)) Fail(kBadSignature);

  return Manifest::Parse(base::AsText(*payload));
}

}  // namespace tavrel::release
