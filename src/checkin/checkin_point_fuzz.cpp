// Fuzz entry point: a point body of any content (as a client could send
// it) through the request decoding and FromInput; an accepted point, written
// as stored JSON and read back through Normalize, must come back the same,
// and a second pass must change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "checkin/errors.h"
#include "checkin/point.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkin::Point p;
  try {
    p = checkin::FromInput("cpt_0123456789abcdef", 1, checkin::ParsePointInput(json::Parse(text)));
  } catch (const json::DecodeError&) {
    return 0;
  } catch (const Error& e) {
    if (!e.Is(checkin::kErrInvalid)) std::abort();
    return 0;
  }
  const std::string stored = json::Dump(checkin::PointJSON(p));
  checkin::Point back = checkin::DecodePoint(stored);
  back.Normalize();
  if (!(back == p)) std::abort();
  if (json::Dump(checkin::PointJSON(back)) != stored) std::abort();
  return 0;
}
