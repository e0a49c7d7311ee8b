// One HTTP GET of a release file, bounded in size and time.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

namespace tavrel::release {

inline constexpr int64_t kManifestLimit = 1 << 20;        // 1 MiB
inline constexpr int64_t kArtifactLimit = int64_t{1} << 29;  // 512 MiB

// The body of url, at most `limit` bytes. Only https is fetched, and plain
// http when allowed (redirects included); the whole transfer is bounded by
// 600 s and by stop. Throws UpdateError "bad_url", "unreachable" (transport
// failure or cancellation), "http_<status>" for any status but 200, or
// "too_large".
std::string Download(std::string_view url, bool allow_http, int64_t limit, std::stop_token stop = {});

}  // namespace tavrel::release
