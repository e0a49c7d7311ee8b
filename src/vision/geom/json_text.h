// Zone JSON text to a JSON value, for the readers of shapes, zones, lines
// and point lists.
#pragma once

#include <string_view>

#include "base/json.h"

namespace tavrel::vision::geom {

// Parses text with the system's strict JSON reader. A number too large for a
// double (which the reader refuses for the whole text) is kept as a JSON
// string of its digits instead, so the caller's own check of that value
// names it. Any other fault throws geom::Error with the reader's message.
json::Json ParseText(std::string_view text);

}  // namespace tavrel::vision::geom
