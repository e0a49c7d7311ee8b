// The hub's display name.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::worker {

// The stored name when not empty; else the host name with one trailing
// ".local" removed (only when the host name is longer than five characters;
// the suffix test is case-sensitive); else "Mini PC".
std::string DisplayName(std::string_view stored, std::string_view hostname);

}  // namespace tavrel::worker
