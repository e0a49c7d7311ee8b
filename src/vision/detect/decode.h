// Turning the detector model's output rows into objects: the anchor grid,
// decoding and per-class suppression. Pure functions over plain float
// buffers; safe from any thread.
//
// A row of 85 values per anchor: centre offsets in cells (0, 1), log width
// and height in strides (2, 3), objectness (4), the 80 COCO class scores
// (5..84).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vision/detect/object.h"

namespace tavrel::vision::detect {

inline constexpr int64_t kRowValues = 85;

// One anchor: cell column and row and its stride (8, 16 or 32).
struct Anchor {
  float x = 0, y = 0, stride = 0;
};

// Anchors of an S x S input: strides 8, 16, 32, each feature map's cells row
// by row. (S/8)^2 + (S/16)^2 + (S/32)^2 entries; S must be positive.
int64_t AnchorCount(int64_t side);
std::vector<Anchor> BuildGrid(int64_t side);

// Where the model's input came from: the letterbox scale and the picture's
// size, to which boxes are clipped.
struct Frame {
  float scale = 1;
  int64_t w = 0, h = 0;
};

// Appends the objects of out (grid.size() rows) to objs, in grid order.
// `all` = false scores only the tracked classes against min_score and gives
// their group; `all` = true scores the 80 classes and gives AllGroup.
// Rows with non-finite scores or boxes never make an object.
void Decode(std::span<const float> out, std::span<const Anchor> grid, const Frame& frame, float min_score, bool all,
            std::vector<Object>& objs);

// Keeps objects in descending score (stable: equal scores keep their order)
// and drops one when an object already kept of the same group (by_label =
// false) or label (true) overlaps it with IoU strictly above nms.
void Suppress(std::vector<Object>& objs, float nms, bool by_label);

}  // namespace tavrel::vision::detect
