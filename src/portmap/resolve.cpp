#include "portmap/resolve.h"

#include <charconv>

#include "base/error.h"
#include "base/resolve.h"

namespace tavrel::portmap {

std::optional<uint16_t> ParsePort(std::string_view text) {
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return port;
}

std::vector<Address> ResolveHost(const Ctx& ctx, const std::string& host, Family family) {
  CheckCtx(ctx);
  std::vector<Address> out;
  if (const auto literal = ParseIp(host)) {
    if (literal->is_v4() == (family == Family::kV4)) out.push_back(*literal);
    return out;
  }
  try {
    const auto found =
        base::Resolve(ctx, host, family == Family::kV4 ? base::ResolveFamily::kV4 : base::ResolveFamily::kV6);
    for (const Address& a : found) out.push_back(family == Family::kV4 ? Unmap(a) : a);
  } catch (const Error&) {
    CheckCtx(ctx);  // a stop or the deadline, else the name did not resolve
  }
  return out;
}

}  // namespace tavrel::portmap
