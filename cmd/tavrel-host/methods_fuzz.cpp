// Fuzz entry point: the page's calls (a method name, a line feed, then its
// argument list as JSON) through the method table's strict decoding. The
// host has no hub, no console program, no shell and an empty search path,
// so a call that gets through its arguments fails without reaching out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host.h"
#include "methods.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static host::Host* h = [] {
    setenv("PATH", "", 1);
    setenv("XDG_RUNTIME_DIR", "/nonexistent/tavrel-host-fuzz", 1);
    return new host::Host("/nonexistent/tavrel-host-fuzz/data", "", "", "en", "/nonexistent/tavrel-host-fuzz");
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view name = input.substr(0, nl);
  const std::string_view args = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  try {
    (void)host::CallMethod(*h, name, args);
  } catch (const std::exception&) {
    // Refusals and "not_running" are the expected outcomes.
  }
  return 0;
}
