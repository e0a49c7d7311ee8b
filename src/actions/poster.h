// HTTP POST delivery of "http_post" (and, as a copy, "sound") actions.
//
// A delivery resolves the host once, checks every address with the address
// policy (address_policy.h), dials only those addresses and checks the
// address of each connection once more, so a resolver that changes its
// answer between the check and the dial is caught at connect. No proxy is
// used: it would dial another address than the checked one. Attempts and
// pauses run under one deadline (the action's time-out, 5 s by default).
//
// Nothing is logged here, and no URL, header value or body reaches a
// Result: a URL's query may hold a token. A Poster is only read while
// delivering: any number of threads may call Post at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/ip.h"
#include "rules/rule.h"
#include "rules/templates.h"

namespace tavrel::actions {

inline constexpr int64_t kDefaultMaxResponse = 65'536;
inline constexpr size_t kMaxResponseHead = 16'384;
// The body of a 2xx answer is drained for at most this long.
inline constexpr std::chrono::milliseconds kBodyTime{1'000};
// A Retry-After longer than this is not waited for.
inline constexpr std::chrono::seconds kMaxRetryAfter{5};

// The settings of the sender; the zero value is a working sender.
struct Poster {
  // Name resolution; none: the system resolver (IPv4 and IPv6). Throws on
  // failure.
  std::function<std::vector<base::IpAddress>(const base::Deadline&, const std::string& host)> resolve;
  bool allow_loopback = false;
  int64_t max_response = 0;                 // bytes; kDefaultMaxResponse when not above 0
  int retries = 0;                          // further attempts; 2 when 0, none when negative
  std::chrono::milliseconds retry_delay{0};  // base pause; 250 ms when 0
  // Extra trust anchors (PEM file) for https; tests use it.
  std::string ca_file;

  // One delivery. Never throws: every failure is the Result's error
  // ("bad_url", "dns", "blocked_address", "timeout", "connect", "redirect",
  // "http_status", "response_too_large"), status set when an answer came;
  // duration_ms covers every attempt and pause.
  rules::Result Post(const base::Deadline& ctx, const rules::Vars& vars, const rules::Action& action) const;
};

// The chime body of a sound action as compact JSON.
std::string ChimeBody(int64_t sound, const rules::Vars& vars);
// A copy of vars with "sound" set to the number, or empty when not above 0.
rules::Vars WithSound(const rules::Vars& vars, int64_t sound);
// The minimum pause a Retry-After value asks for: whole seconds, at least 1,
// capped at kMaxRetryAfter; none for anything else (the date form too).
std::optional<std::chrono::seconds> RetryAfter(std::string_view value);
// base × 2^(attempt−1), drawn uniformly within ±20 %; attempt from 1.
std::chrono::nanoseconds Backoff(std::chrono::milliseconds base, int attempt);
// "Content-Type" from "content-TYPE": each word capitalised.
std::string CanonicalHeader(std::string_view name);

}  // namespace tavrel::actions
