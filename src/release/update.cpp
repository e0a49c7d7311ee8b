#include "release/update.h"

#include <algorithm>

#include "base/encoding.h"

#include "release/download.h"

namespace tavrel::release {

FetchResult Fetch(std::string_view url, bool allow_http, const PublicKey& key, std::string_view running,
                  std::string_view platform, std::stop_token stop) {
  FetchResult result{Open(Download(url, allow_http, kManifestLimit, std::move(stop)), key), {}, {}};
  try {
    result.artifact = result.manifest.Pick(running, platform);
  } catch (const UpdateError& e) {
    result.refused = e;
  }
  return result;
}

int64_t DownloadLimit(const Artifact& artifact) { return std::clamp<int64_t>(artifact.size, 0, kArtifactLimit); }

Marker Stage(const Artifact& artifact, const StageInputs& in, std::stop_token stop) {
  std::string program = Download(artifact.url, in.allow_http, DownloadLimit(artifact), std::move(stop));
  artifact.Check(base::AsBytes(program), in.key);
  return Apply(base::AsBytes(program), in);
}

Marker Apply(std::span<const uint8_t> program, const StageInputs& in) {
  // The marker goes first: if the process dies before the swap, the next
  // start finds a marker for a version that is not running and drops it;
  // after the swap, the new version's starts are counted as trials.
  Marker m{in.from, in.to, in.exe.string(), PreviousPath(in.exe).string(), in.now_ms, 0};
  WriteMarker(in.data_dir, m);
  try {
    Install(in.exe, program, in.hook);
  } catch (...) {
    RemoveMarker(in.data_dir);
    throw;
  }
  return m;
}

}  // namespace tavrel::release
