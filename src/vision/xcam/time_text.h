// Time points of tracks, samples and models as RFC 3339 text.
//
// Instants are Unix nanoseconds (int64_t, names ending `_ns`), which covers
// the years 1678 to 2262. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::xcam {

// "2026-12-18T13:05:07.25Z": UTC, with the fraction's trailing zeros (and a
// zero fraction) left out, so the same instant always gives the same text.
std::string FormatTime(int64_t unix_ns);

// Reads "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|+HH:MM|-HH:MM)". None for anything
// else: other layouts, impossible dates or clock times, leap seconds, or an
// instant outside the nanosecond range.
std::optional<int64_t> ParseTime(std::string_view text);

}  // namespace tavrel::xcam
