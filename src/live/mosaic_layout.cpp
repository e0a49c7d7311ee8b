#include "live/mosaic_layout.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "camid/camid.h"

namespace tavrel::live {
namespace {

constexpr int64_t kMaxViewport = 16384;
constexpr int64_t kMaxCellSide = 8192;
constexpr int kMinCellSide = 16;

[[noreturn]] void Bad(std::string_view what) { throw Error::Detailed(kErrBadMosaicRequest, fmt::format(": {}", what)); }

struct Box {
  int64_t x, y, w, h;
};

// The scale factor as an exact fraction, so that edges on a boundary land
// on it rather than one step below through rounding.
struct Factor {
  int64_t num = 1, den = 1;
  int64_t Floor(int64_t v) const { return v * num / den; }
  int64_t Ceil(int64_t v) const { return (v * num + den - 1) / den; }
};

Factor Smaller(Factor a, Factor b) { return a.num * b.den <= b.num * a.den ? a : b; }

int64_t EvenDown(int64_t v) { return v & ~int64_t{1}; }
int64_t EvenUp(int64_t v) { return (v + 1) & ~int64_t{1}; }

void Validate(int64_t vw, int64_t vh, const std::vector<MosaicCellRequest>& cells) {
  if (cells.empty() || cells.size() > kMaxMosaicCells) Bad(fmt::format("1 to {} cells", kMaxMosaicCells));
  if (vw < 0 || vw > kMaxViewport || vh < 0 || vh > kMaxViewport) Bad("viewport size");
  std::set<std::string, std::less<>> seen;
  for (const auto& c : cells) {
    auto [normal, ok] = camid::Normalize(c.did);
    if (!ok || normal != c.did || !seen.insert(c.did).second) Bad("cameras must be distinct and valid");
    if (c.w < 1 || c.w > kMaxCellSide || c.h < 1 || c.h > kMaxCellSide) Bad("cell size");
    if (c.x && c.y && (*c.x < 0 || *c.x > kMaxViewport || *c.y < 0 || *c.y > kMaxViewport)) Bad("cell position");
  }
}

int64_t GridColumns(size_t n) {
  int64_t k = 1;
  while (static_cast<size_t>(k * k) < n) ++k;
  return k;
}

std::vector<Box> Boxes(int64_t vw, const std::vector<MosaicCellRequest>& cells) {
  std::vector<Box> boxes;
  if (std::all_of(cells.begin(), cells.end(), [](const auto& c) { return c.x && c.y; })) {
    for (const auto& c : cells) boxes.push_back({*c.x, *c.y, c.w, c.h});
    return boxes;
  }
  int64_t row_width = vw;
  if (row_width == 0) {
    int64_t widest = 0;
    for (const auto& c : cells) widest = std::max(widest, c.w);
    row_width = widest * GridColumns(cells.size());
  }
  int64_t used = 0, top = 0, tallest = 0;
  for (const auto& c : cells) {
    if (used > 0 && used + c.w > row_width) {
      top += tallest;
      used = tallest = 0;
    }
    boxes.push_back({used, top, c.w, c.h});
    used += c.w;
    tallest = std::max(tallest, c.h);
  }
  return boxes;
}

}  // namespace

std::string MosaicPlan::Key() const {
  std::string key = fmt::format("{}x{}", w, h);
  for (const auto& c : cells) key += fmt::format("|{}:{},{},{},{}", c.did, c.x, c.y, c.w, c.h);
  return key;
}

MosaicPlan PlanMosaic(int64_t vw, int64_t vh, const std::vector<MosaicCellRequest>& cells) {
  Validate(vw, vh, cells);
  const std::vector<Box> boxes = Boxes(vw, cells);
  int64_t tw = 0, th = 0;
  for (const auto& b : boxes) {
    tw = std::max(tw, b.x + b.w);
    th = std::max(th, b.y + b.h);
  }
  const bool portrait = tw < th;
  const Factor f = Smaller(Factor{}, Smaller(Factor{portrait ? 1080 : 1920, tw}, Factor{portrait ? 1920 : 1080, th}));
  const int64_t cw = EvenUp(f.Ceil(tw)), ch = EvenUp(f.Ceil(th));

  MosaicPlan plan;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    const int64_t x0 = EvenDown(f.Floor(b.x)), y0 = EvenDown(f.Floor(b.y));
    const int64_t x1 = std::min(EvenDown(f.Floor(b.x + b.w)), cw), y1 = std::min(EvenDown(f.Floor(b.y + b.h)), ch);
    if (x1 - x0 < kMinCellSide || y1 - y0 < kMinCellSide) continue;
    plan.cells.push_back({cells[i].did, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                          static_cast<int>(y1 - y0)});
    plan.w = std::max(plan.w, static_cast<int>(x1));
    plan.h = std::max(plan.h, static_cast<int>(y1));
  }
  if (plan.cells.empty()) Bad("cells too small");
  return plan;
}

MosaicCell ScaleCell(const MosaicCell& cell, int cw, int ch, int ow, int oh) {
  if ((cw == ow && ch == oh) || cw < 1 || ch < 1) return cell;
  const auto up = [](int64_t v, int64_t num, int64_t den) {
    // Exact ceiling of v * num / den for either sign.
    const int64_t p = v * num;
    return p / den + ((p % den) > 0 ? 1 : 0);
  };
  MosaicCell out = cell;
  out.x = static_cast<int>(up(cell.x, ow, cw));
  out.y = static_cast<int>(up(cell.y, oh, ch));
  out.w = std::max(1, static_cast<int>(int64_t{cell.x + cell.w} * ow / cw) - out.x);
  out.h = std::max(1, static_cast<int>(int64_t{cell.y + cell.h} * oh / ch) - out.y);
  return out;
}

}  // namespace tavrel::live
