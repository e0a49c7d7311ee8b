// The owner's two live layouts ("compact" and "regular"): the exchanged
// form, its strict reading and writing, and the check that validates and
// normalises the member its mode names. Members of the other modes are
// kept as read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavrel::worker {

struct LayoutTile {
  std::string did;
  int64_t x = 0, y = 0, w = 0, h = 0;  // top-left cell, width and height in cells
};

struct Layout {
  struct Single {
    std::string did;
  };
  struct Grid {
    int64_t columns = 0;
    std::vector<std::string> order;
  };
  struct Custom {
    int64_t columns = 0, rows = 0;
    std::vector<LayoutTile> tiles;
  };
  std::string mode;  // "single", "grid" or "custom"
  std::optional<Single> single;
  std::optional<Grid> grid;
  std::optional<Custom> custom;
};

// Reads a layout strictly (unknown members, wrong types, fractions and
// numbers past 64 bits refused); throws json::DecodeError.
Layout DecodeLayout(const json::Json& value);
json::Json EncodeLayout(const Layout& layout);

struct LayoutProblem {
  std::string message;          // empty: the layout is valid
  std::optional<size_t> index;  // the tile it concerns, when one
};

// Validates the member the mode names and brings its camera ids to normal
// form (only when every check passed).
LayoutProblem CheckLayout(Layout& layout);

// The stored JSON of a class when nothing usable is stored.
std::string DefaultLayout(std::string_view layout_class);

}  // namespace tavrel::worker
