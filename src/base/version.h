#pragma once

namespace tavrel {

// The build's version: the version command, status replies, update checks,
// the pending-update marker and the cloud link all use this one constant.
inline constexpr const char* kVersion = "0.3.2";

}  // namespace tavrel
