// The signed release manifest.
//
// The update address serves an envelope {"payload": base64 manifest JSON,
// "signature": base64 Ed25519 signature of the payload bytes}. The release
// key verifies the envelope and every artifact. Failures throw UpdateError
// with the codes of release/errors.h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "release/errors.h"

namespace tavrel::release {

using PublicKey = std::array<uint8_t, 32>;

// The key built into this program at build time (may be empty).
std::string_view BuiltInKeyText();

// Whether the built-in key is usable; without one every update fails with
// "no_release_key".
bool HasReleaseKey();

// The 32 key bytes of a base64 key text (white space around it ignored);
// UpdateError "no_release_key" for an empty or malformed text.
PublicKey Key(std::string_view text);

// The hub program for one platform.
struct Artifact {
  std::string url;
  int64_t size = 0;
  std::string sha256;     // 64 hex digits, any case
  std::string signature;  // standard base64 Ed25519 signature of the bytes

  // Throws "bad_size", "bad_hash" or "bad_signature" unless the downloaded
  // bytes are exactly this artifact, signed with key.
  void Check(std::span<const uint8_t> bytes, const PublicKey& key) const;
};

// An installer download; carried along, not used by the hub.
struct Installer {
  Artifact artifact;
  std::string file;
  std::string min_os;  // left out when empty
};

struct Manifest {
  std::string version;
  std::string min_version;  // empty: none
  std::string notes;
  std::string released;
  std::map<std::string, Artifact> artifacts;  // platform key ("windows/amd64") to program
  std::string notes_vi;
  std::map<std::string, Installer> installers;

  // The artifact to install on a hub running `running` on `platform`.
  // Throws "not_newer", "min_version: update to <v> first" (code
  // "min_version") or "no_artifact".
  Artifact Pick(std::string_view running, std::string_view platform) const;

  // The JSON form, keys in manifest order, empty optional keys left out.
  std::string ToJson() const;

  // Reads the manifest JSON of a verified payload. Keys this program does
  // not know are ignored. Throws "bad_envelope" for bad JSON, wrong types or
  // a version (or non-empty min_version) that does not parse.
  static Manifest Parse(std::string_view text);
};

// Verifies the envelope and reads the manifest inside. Throws "bad_envelope"
// (unknown keys, bad base64, empty payload, unreadable manifest or version)
// or "bad_signature".
Manifest Open(std::string_view envelope, const PublicKey& key);

}  // namespace tavrel::release
