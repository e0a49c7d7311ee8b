#include "fetch_error.h"

#include <algorithm>
#include <array>
#include <sstream>

#include "base/text.h"

namespace tavrel::host {
namespace {

bool HasAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

ApiError FetchError(std::string_view text, std::string_view failure) {
  std::string_view rest = text;
  if (rest.starts_with("models: ")) rest.remove_prefix(8);
  std::string asset;
  std::string detail(text);
  if (const size_t at = rest.find(": "); at != std::string_view::npos) {
    const std::string_view first = rest.substr(0, at);
    // A first part with a blank or a slash is a sentence or a path, not a
    // catalogue name.
    if (first.find_first_of(" /") == std::string_view::npos) {
      asset = first;
      detail = rest.substr(at + 2);
    }
  }
  static constexpr std::pair<std::string_view, const char*> kNetwork[] = {
      {"no_route", "offline"},
      {"refused", "server_refused"},
      {"reset", "server_reset"},
      {"timeout", "server_timeout"},
  };
  const std::string lower = base::Lower(detail);
  std::string code = "fetch_failed";
  if (auto it = std::find_if(std::begin(kNetwork), std::end(kNetwork), [&](auto& n) { return n.first == failure; });
      it != std::end(kNetwork)) {
    code = it->second;
  } else if (HasAny(lower, {"checksum mismatch", "sha-256"})) {
    code = "bad_hash";
  } else if (HasAny(lower, {"no space left", "not enough space", "disk full"})) {
    code = "no_space";
  }
  return ApiError(code, asset.empty() ? detail : asset + ": " + detail);
}

std::string FFmpegVersion(std::string_view output) {
  std::istringstream words{std::string(output.substr(0, output.find('\n')))};
  std::array<std::string, 3> w;
  if (!(words >> w[0] >> w[1] >> w[2]) || w[0] != "ffmpeg") return "";
  std::string v = w[2].substr(0, w[2].find('-'));
  if (v.starts_with("n")) v.erase(0, 1);
  return v;
}

}  // namespace tavrel::host
