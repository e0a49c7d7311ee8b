// The stored JSON form of the transition graph, and its strict reader.
//
// The reader refuses the whole graph (throws tavrel::Error "xcam: graph:
// ...") when it is not an object, has unknown keys, a horizon other than
// 600000 ms, a links member that is not a list or more than kMaxLinks links.
// A single link that does not hold up (wrong types, cells other than 9
// booleans, non-finite or negative figures, a window outside the horizon,
// a camera paired with itself) is dropped with a warning in the log and the
// rest kept. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "vision/xcam/graph.h"

namespace tavrel::xcam {

// Links of a home with 256 cameras; far beyond any real one.
inline constexpr size_t kMaxLinks = 256 * 255;
inline constexpr size_t kMaxGraphText = 32 << 20;

json::OrderedJson GraphJson(const Graph& g);
std::string WriteGraph(const Graph& g);

Graph GraphFromJson(const json::Json& v);
Graph ReadGraph(std::string_view text);

}  // namespace tavrel::xcam
