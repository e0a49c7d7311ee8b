#include "camid/camid.h"

namespace tavrel::camid {
namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ValidProvider(std::string_view provider) {
  if (provider.size() < 2 || provider.size() > 16 || !IsLower(provider[0])) return false;
  for (char c : provider) {
    if (!IsLower(c) && !IsDigit(c)) return false;
  }
  return true;
}

bool ValidLocalId(std::string_view local) {
  if (local.empty() || local.size() > 64) return false;
  // Local ids name folders under the data directory: "." and ".." would
  // not, so an id of dots only is refused.
  if (local.find_first_not_of('.') == std::string_view::npos) return false;
  for (char c : local) {
    bool ok = IsLower(c) || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::pair<std::string, bool> Normalize(std::string_view id) {
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return {std::string(id), ValidLocalId(id)};
  std::string_view provider = id.substr(0, colon);
  std::string_view local = id.substr(colon + 1);
  if (!ValidProvider(provider) || !ValidLocalId(local)) return {"", false};
  if (provider == kDefaultProvider) return {std::string(local), true};
  return {std::string(id), true};
}

std::pair<std::string, std::string> Split(std::string_view id) {
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return {std::string(kDefaultProvider), std::string(id)};
  return {std::string(id.substr(0, colon)), std::string(id.substr(colon + 1))};
}

std::optional<std::string> Canonical(std::string_view id) {
  auto [normal, valid] = Normalize(id);
  if (!valid) return std::nullopt;
  return normal;
}

}  // namespace tavrel::camid
