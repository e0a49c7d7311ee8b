// Fetching the manifest and staging an update.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "release/errors.h"
#include "release/install.h"
#include "release/manifest.h"
#include "release/marker.h"

namespace tavrel::release {

struct FetchResult {
  Manifest manifest;                   // verified
  std::optional<Artifact> artifact;    // this platform's program, when an update applies
  std::optional<UpdateError> refused;  // otherwise why not: not_newer, min_version, no_artifact
};

// Downloads (at most 1 MiB) and opens the manifest at url, and picks the
// artifact for `platform` over `running`. Throws UpdateError when the
// manifest cannot be had or does not verify.
FetchResult Fetch(std::string_view url, bool allow_http, const PublicKey& key, std::string_view running,
                  std::string_view platform, std::stop_token stop = {});

struct StageInputs {
  bool allow_http = false;
  PublicKey key{};
  fs::path exe;       // the program file to replace
  fs::path data_dir;  // where the marker goes
  std::string from;   // the running version
  std::string to;     // the version being installed
  int64_t now_ms = 0;
  StepHook hook;      // tests only
};

// Downloads the artifact (its size, at most 512 MiB), checks it, writes the
// marker and installs the program. Returns the marker. On any failure the
// program is unchanged and no marker is left.
Marker Stage(const Artifact& artifact, const StageInputs& in, std::stop_token stop = {});

// How many bytes Stage accepts for an artifact: its declared size, capped
// at 512 MiB so that no larger program can ever be staged.
int64_t DownloadLimit(const Artifact& artifact);

// The marker and install steps of Stage for bytes already checked.
Marker Apply(std::span<const uint8_t> program, const StageInputs& in);

}  // namespace tavrel::release
