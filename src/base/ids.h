// Record identifiers and secure random bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::base {

// Fills out with bytes from the operating system's secure random source;
// throws tavrel::Error when none can be had.
void RandomBytes(uint8_t* out, size_t size);
std::vector<uint8_t> RandomBytes(size_t size);

// A record id: prefix + 16 random lower-case hex digits ("evt_" + ...).
std::string NewId(std::string_view prefix);

// A WebRTC session id given by nobody: "rtc_" + 12 random hex digits.
std::string NewSessionId();

// The worker id: 32 hex digits of the SHA-256 of the identity public key.
std::string WorkerId(std::string_view public_key);

// True when text is prefix followed by exactly `digits` lower-case hex digits.
bool IsId(std::string_view text, std::string_view prefix, size_t digits = 16);

}  // namespace tavrel::base
