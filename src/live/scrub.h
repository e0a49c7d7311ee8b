// Cleaning of error texts before they are logged, stored or shown: secrets
// out (Scrub) and then, for texts that are stored or shown, addresses out
// (RedactAddrs). Neither ever fails.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace tavrel::live {

// Replaces by "[redacted]", case-insensitively: the query of a "xiaomi://"
// URL; the value of a parameter whose name ends in client_private,
// client_public, device_public, sign, password, token or key ("name=value",
// and the JSON form "name": "value"); the value of an Authorization header;
// the user information of a URL ("scheme://[redacted]@host"). Anything else
// stays as it is. A text longer than max_len is cut to it first (never inside
// a UTF-8 sequence) and ends in " [cut]". A JSON value that runs to the end
// of the text, and in a cut text a URL's user information or host that does,
// is redacted too. Linear in the length scanned.
inline constexpr size_t kMaxScrubInput = 16 << 10;
std::string Scrub(std::string_view text, size_t max_len = kMaxScrubInput);
// Scrub of the exception's text; the empty text for no exception.
std::string Scrub(const std::exception_ptr& error);

// Replaces IPv4 addresses (with an optional port) and IPv6 addresses (with
// optional brackets, zone and port) by "[address]". Times of day, hardware
// addresses and other look-alikes stay.
std::string RedactAddrs(std::string_view text);

// RedactAddrs(Scrub(error)): the text stored as a stream's last error.
std::string CleanError(const std::exception_ptr& error);

}  // namespace tavrel::live
