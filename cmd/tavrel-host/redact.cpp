#include "redact.h"

#include <array>

#include "base/text.h"

namespace tavrel::host {
namespace {

// "token" also catches "pass_token". The last three are headers and
// settings a log line may quote with their values.
constexpr std::array<std::string_view, 6> kSecretWords{
    "token", "password", "setup code:", "authorization", "cookie", "secret"};

bool Secretive(std::string_view line) {
  const std::string lower = base::Lower(line);
  for (auto w : kSecretWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string Redact(std::string_view log) {
  std::string out;
  out.reserve(log.size());
  while (!log.empty()) {
    const size_t nl = log.find('\n');
    const size_t len = nl == std::string_view::npos ? log.size() : nl + 1;
    const std::string_view line = log.substr(0, len);
    out += Secretive(line) ? std::string_view("[line removed]\n") : line;
    log.remove_prefix(len);
  }
  return out;
}

}  // namespace tavrel::host
