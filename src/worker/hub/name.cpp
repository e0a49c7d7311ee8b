#include "worker/hub/name.h"

namespace tavrel::worker {

std::string DisplayName(std::string_view stored, std::string_view hostname) {
  if (!stored.empty()) return std::string(stored);
  constexpr std::string_view kLocal = ".local";
  if (hostname.size() > kLocal.size() && hostname.ends_with(kLocal)) hostname.remove_suffix(kLocal.size());
  if (!hostname.empty()) return std::string(hostname);
  return "Mini PC";
}

}  // namespace tavrel::worker
