#include "analysis/tracer.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace tavrel::analysis {

const vision::pipeline::TraceSwitch* Tracer() {
  static std::once_flag once;
  static std::optional<vision::pipeline::TraceSwitch> tracing;
  std::call_once(once, [] {
    try {
      tracing = vision::pipeline::TracingFromEnv([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      });
    } catch (const std::exception&) {
      tracing.reset();  // a file that cannot be opened leaves tracing off
    }
  });
  return tracing ? &*tracing : nullptr;
}

}  // namespace tavrel::analysis
