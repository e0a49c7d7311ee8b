// Fuzz entry point: untrusted bytes read as a shape, a zone and a line. What
// reads is validated, written and read again, which must give the same
// value; what validates is also compiled, tested and outlined. What the
// direct reader reads, the general path must read to the same bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vision/geom/direct_read.h"
#include "vision/geom/error.h"
#include "vision/geom/geom_testing.h"
#include "vision/geom/json_text.h"
#include "vision/geom/line.h"
#include "vision/geom/outline.h"
#include "vision/geom/region.h"

using namespace tavrel::vision::geom;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Written text reads back to the same value, and writing that gives the
// same text (a -0 written as "-0" reads back as 0, equal but not the same
// bits, so the text is compared from the second writing on).
template <typename T>
void RoundTrip(const T& value) {
  std::string first = value.ToJson();
  T again = T::Parse(first);
  Check(again == value);
  std::string second = again.ToJson();
  Check(T::Parse(second) == again && T::Parse(second).ToJson() == second);
}

void Exercise(const Zone& zone) {
  try {
    zone.Validate();
  } catch (const Error&) {
    return;
  }
  RegionPtr region = zone.Compile();
  Box b = region->bounds();
  for (int i = -1; i <= 11; ++i) {
    for (int j = -1; j <= 11; ++j) {
      double x = i / 10.0, y = j / 10.0;
      if (region->Contains(x, y))
        Check(x >= b.x0 - 1e-12 && x <= b.x1 + 1e-12 && y >= b.y0 - 1e-12 && y <= b.y1 + 1e-12);
    }
  }
  auto outline = zone.Outline();
  Check(outline.size() <= (zone.IsPolygon() ? 32 : kOutlinePoints));
  for (const Point& p : outline) Check(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1);
  Check(SameOutline(outline, zone.Outline()));
}

// The direct reader takes text only where the general path gives the same.
void Differential(std::string_view text) {
  if (auto zone = ReadZoneDirect(text)) Check(testing::SameBits(*zone, Zone::FromJson(ParseText(text))));
  if (auto shape = ReadShapeDirect(text)) Check(testing::SameBits(*shape, Shape::FromJson(ParseText(text))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Differential(text);
  try {
    Shape shape = Shape::Parse(text);
    RoundTrip(shape);
    Zone zone;
    zone.include.push_back(shape);
    Exercise(zone);
  } catch (const Error&) {
  }
  try {
    Zone zone = Zone::Parse(text);
    RoundTrip(zone);
    Exercise(zone);
  } catch (const Error&) {
  }
  try {
    Line line = Line::Parse(text);
    RoundTrip(line);
    try {
      line.Validate();
      Check(line.Side(line.a.x, line.a.y) == 0 && line.Side(line.b.x, line.b.y) == 0);
    } catch (const Error&) {
    }
  } catch (const Error&) {
  }
  return 0;
}
