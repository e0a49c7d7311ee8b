// Zone and shape text read straight into values, without a JSON tree: the
// fast path of Zone::Parse and Shape::Parse (internal to the package).
//
// It reads the form those values take in practice: plain JSON with any white
// space and key order, keys and type names without escapes, every member
// given once and not null. For such text it gives exactly the value the
// general path (ParseText, then FromJson) gives. For anything else (a fault
// of any kind, an escape, a repeated key, a null, a number beyond a double)
// it gives nothing, and the caller takes the general path, which reads what
// it can and words each fault. Never throws.
#pragma once

#include <optional>
#include <string_view>

#include "vision/geom/shape.h"
#include "vision/geom/zone.h"

namespace tavrel::vision::geom {

std::optional<Zone> ReadZoneDirect(std::string_view text);
std::optional<Shape> ReadShapeDirect(std::string_view text);

}  // namespace tavrel::vision::geom
