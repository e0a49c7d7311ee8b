// "host:port" texts and name resolution.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "portmap/addr.h"
#include "portmap/context.h"

namespace tavrel::portmap {

using base::SplitHostPort;

// A decimal 16-bit port; nullopt otherwise.
std::optional<uint16_t> ParsePort(std::string_view text);

enum class Family { kV4, kV6 };
// The addresses of `host` in the family, in resolver order (IPv4-mapped
// turned into IPv4 for kV4); an address literal is its own answer. Empty
// when the name does not resolve; ctx's error when it ends first, within
// milliseconds even while the system's resolver still waits.
std::vector<Address> ResolveHost(const Ctx& ctx, const std::string& host, Family family);

}  // namespace tavrel::portmap
