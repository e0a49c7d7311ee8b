// Setup codes: the eight digits the owner types or scans to pair the app.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavrel::pairing {

// A fresh setup code of exactly 8 decimal digits, drawn uniformly from the
// secure random source. Codes of one repeated digit and the six straight
// runs (01234567 ... 76543210) are never given out. Throws tavrel::Error when
// the random source fails.
std::string NewCode();

// The same draw from a given byte source (tests feed scripted bytes).
using RandomSource = std::function<void(uint8_t* out, size_t size)>;
std::string NewCode(const RandomSource& random);

// True for the sixteen codes NewCode never gives out.
bool IsGuessableCode(std::string_view code);

}  // namespace tavrel::pairing
