#include "worker/liveview/layouts.h"

#include <set>

#include "camid/camid.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kMaxGridColumns = 6;
constexpr size_t kMaxGridCameras = 64;
constexpr int64_t kMaxCells = 24;
constexpr size_t kMaxTiles = 32;

LayoutProblem CheckGrid(Layout::Grid* grid) {
  const LayoutProblem bad{"grid needs 1 to 6 columns and at most 64 distinct cameras", std::nullopt};
  if (grid == nullptr || grid->columns < 1 || grid->columns > kMaxGridColumns || grid->order.size() > kMaxGridCameras) {
    return bad;
  }
  std::vector<std::string> normal;
  std::set<std::string> seen;
  for (const auto& did : grid->order) {
    auto id = camid::Canonical(did);
    if (!id || !seen.insert(*id).second) return bad;
    normal.push_back(*id);
  }
  grid->order = std::move(normal);
  return {};
}

LayoutProblem CheckCustom(Layout::Custom* custom) {
  if (custom == nullptr || custom->columns < 1 || custom->columns > kMaxCells || custom->rows < 1 ||
      custom->rows > kMaxCells || custom->tiles.size() > kMaxTiles) {
    return {"custom needs 1 to 24 columns and rows, at most 32 tiles", std::nullopt};
  }
  std::vector<bool> taken(size_t(custom->columns * custom->rows), false);
  for (size_t i = 0; i < custom->tiles.size(); ++i) {
    const LayoutTile& t = custom->tiles[i];
    // Compared without sums, so no size can overflow.
    if (t.x < 0 || t.y < 0 || t.w < 1 || t.h < 1 || t.x >= custom->columns || t.y >= custom->rows ||
        t.w > custom->columns - t.x || t.h > custom->rows - t.y) {
      return {"a tile is outside the grid", i};
    }
    for (int64_t y = t.y; y < t.y + t.h; ++y) {
      for (int64_t x = t.x; x < t.x + t.w; ++x) {
        const size_t cell = size_t(y * custom->columns + x);
        if (taken[cell]) return {"tiles overlap", i};
        taken[cell] = true;
      }
    }
  }
  std::vector<std::string> normal;
  std::set<std::string> seen;
  for (const auto& t : custom->tiles) {
    auto id = camid::Canonical(t.did);
    if (!id || !seen.insert(*id).second) return {"tiles need distinct camera ids", std::nullopt};
    normal.push_back(*id);
  }
  for (size_t i = 0; i < normal.size(); ++i) custom->tiles[i].did = normal[i];
  return {};
}

}  // namespace

Layout DecodeLayout(const json::Json& value) {
  json::ObjectReader r(value);
  Layout l;
  l.mode = r.Required<std::string>("mode");
  if (auto raw = r.Raw("single")) {
    json::ObjectReader s(std::move(*raw));
    l.single = Layout::Single{s.Required<std::string>("did")};
    s.Finish();
  }
  if (auto raw = r.Raw("grid")) {
    json::ObjectReader g(std::move(*raw));
    Layout::Grid grid;
    grid.columns = g.Required<int64_t>("columns");
    for (auto& item : g.Items("order")) grid.order.push_back(json::Convert<std::string>(item, "order"));
    g.Finish();
    l.grid = std::move(grid);
  }
  if (auto raw = r.Raw("custom")) {
    json::ObjectReader c(std::move(*raw));
    Layout::Custom custom;
    custom.columns = c.Required<int64_t>("columns");
    custom.rows = c.Required<int64_t>("rows");
    for (auto& item : c.Items("tiles")) {
      json::ObjectReader t(std::move(item));
      LayoutTile tile;
      tile.did = t.Required<std::string>("did");
      tile.x = t.Required<int64_t>("x");
      tile.y = t.Required<int64_t>("y");
      tile.w = t.Required<int64_t>("w");
      tile.h = t.Required<int64_t>("h");
      t.Finish();
      custom.tiles.push_back(std::move(tile));
    }
    c.Finish();
    l.custom = std::move(custom);
  }
  r.Finish();
  return l;
}

json::Json EncodeLayout(const Layout& l) {
  json::Json out = {{"mode", l.mode}};
  if (l.single) out["single"] = {{"did", l.single->did}};
  if (l.grid) out["grid"] = {{"columns", l.grid->columns}, {"order", l.grid->order}};
  if (l.custom) {
    json::Json tiles = json::Json::array();
    for (const auto& t : l.custom->tiles) {
      tiles.push_back({{"did", t.did}, {"x", t.x}, {"y", t.y}, {"w", t.w}, {"h", t.h}});
    }
    out["custom"] = {{"columns", l.custom->columns}, {"rows", l.custom->rows}, {"tiles", std::move(tiles)}};
  }
  return out;
}

LayoutProblem CheckLayout(Layout& layout) {
  if (layout.mode == "grid") return CheckGrid(layout.grid ? &*layout.grid : nullptr);
  if (layout.mode == "custom") return CheckCustom(layout.custom ? &*layout.custom : nullptr);
  if (layout.mode == "single") {
    std::optional<std::string> id;
    if (layout.single) id = camid::Canonical(layout.single->did);
    if (!id) return {"single needs a did", std::nullopt};
    layout.single->did = *id;
    return {};
  }
  return {"mode is single, grid or custom", std::nullopt};
}

std::string DefaultLayout(std::string_view layout_class) {
  return layout_class == "compact" ? R"({"mode":"grid","grid":{"columns":1,"order":[]}})"
                                   : R"({"mode":"grid","grid":{"columns":2,"order":[]}})";
}

}  // namespace tavrel::worker
