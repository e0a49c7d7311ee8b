// Fuzz entry point: schedule checks over untrusted RRULE text, dates and
// clocks, and the answer at a few moments (which must never throw).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/zone.h"
#include "rules/schedule.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields are separated by newlines: rrule, start, end, from, to, exdate.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string fields[6];
  size_t at = 0;
  for (auto& f : fields) {
    size_t nl = text.find('\n', at);
    f = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  rules::Schedule s;
  s.windows = {{fields[3], fields[4], {}}};
  s.rrule = fields[0], s.start = fields[1], s.end = fields[2];
  if (!fields[5].empty()) s.exdates = {fields[5]};
  try {
    rules::Compile(s);
  } catch (const Error&) {
  }
  static const base::Zone berlin = base::Zone::Named("Europe/Berlin");
  for (int64_t at_ms : {int64_t{0}, int64_t{1735689600000}, int64_t{-86400000}, int64_t{4102444800000}}) {
    (void)rules::Contains(s, at_ms, berlin);
  }
  return 0;
}
