#include "vision/pipeline/trace_switch.h"

#include <charconv>

#include "base/flags.h"

namespace tavrel::vision::pipeline {
namespace {

constexpr Nanos kDefaultSlow = std::chrono::milliseconds(250);

Nanos SlowFrom(const std::optional<std::string>& text) {
  if (!text) return kDefaultSlow;
  int64_t ms = 0;
  const char* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(text->data(), end, ms);
  // Whole positive milliseconds only, and small enough to stay a duration.
  if (ec != std::errc() || at != end || ms <= 0 || ms > int64_t{1} << 40) return kDefaultSlow;
  return std::chrono::milliseconds(ms);
}

Nanos ProbeFrom(const std::optional<std::string>& text) {
  std::chrono::milliseconds d{0};
  if (!text || !base::ParseDuration(*text, d) || d < std::chrono::milliseconds(0)) return Nanos(0);
  return d;
}

}  // namespace

std::optional<TraceSwitch> TracingFromEnv(const EnvLookup& env) {
  std::optional<std::string> path = env("TAVREL_TRACE");
  if (!path || path->empty()) return std::nullopt;
  TraceSwitch s;
  s.file = TraceFile(*path);
  s.slow = SlowFrom(env("TAVREL_TRACE_SLOW_MS"));
  s.hd_probe = ProbeFrom(env("TAVREL_TRACE_HD_PROBE"));
  return s;
}

}  // namespace tavrel::vision::pipeline
