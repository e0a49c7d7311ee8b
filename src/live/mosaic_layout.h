// The layout of a mosaic: the checks on a viewer's request, the placement
// of cells without a position, and the fit into one picture of at most
// 1920x1080 (1080x1920 when portrait) in even pixels, never enlarged.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "live/state_request.h"

namespace tavrel::live {

// The cause of every planning error; the viewer is shown the text after it.
inline constexpr Sentinel kErrBadMosaicRequest{"tavrel: bad mosaic request"};

inline constexpr int kMaxMosaicCells = 16;

// One planned cell in canvas pixels; x, y, w and h are even.
struct MosaicCell {
  std::string did;
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const MosaicCell&) const = default;
};

struct MosaicPlan {
  int w = 0, h = 0;               // canvas size, even
  std::vector<MosaicCell> cells;  // request order, too small cells left out

  // "1280x720|cam1:0,0,640,360": equal plans give equal keys.
  std::string Key() const;
};

// The plan of a request in a viewport of vw x vh (0 wide: rows as wide as
// the largest cell times ceil(sqrt(cells))). Throws an error that tests as
// kErrBadMosaicRequest: "<sentinel>: 1 to 16 cells", ": viewport size",
// ": cameras must be distinct and valid" (ids must be normalised already),
// ": cell size", ": cell position" or ": cells too small".
MosaicPlan PlanMosaic(int64_t vw, int64_t vh, const std::vector<MosaicCellRequest>& cells);

// A planned cell mapped from the canvas (cw x ch) to the encoded picture
// (ow x oh): left and top edges rounded up, right and bottom down, each side
// at least 1.
MosaicCell ScaleCell(const MosaicCell& cell, int cw, int ch, int ow, int oh);

}  // namespace tavrel::live
