// "host:port" texts and name resolution.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "portmap/addr.h"

namespace tavrel::portmap {

using base::SplitHostPort;

// A decimal 16-bit port; nullopt otherwise.
std::optional<uint16_t> ParsePort(std::string_view text);

enum class Family { kV4, kV6 };
// The addresses of `host` in the family, in resolver order (IPv4-mapped
// turned into IPv4 for kV4); empty on failure.
std::vector<Address> ResolveHost(const std::string& host, Family family);

}  // namespace tavrel::portmap
