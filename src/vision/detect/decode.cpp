#include "vision/detect/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/coco.h"
#include "vision/detect/class_table.h"

namespace tavrel::vision::detect {

namespace {

constexpr int64_t kStrides[] = {8, 16, 32};

// A double beyond float's range becomes infinity, as IEEE narrowing gives,
// without relying on the conversion of an out-of-range value.
float Narrow(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d > kMax) return std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Area test that reads a NaN side as no area.
bool HasArea(const img::Rect& r) {
  const float w = r.x1 - r.x0, h = r.y1 - r.y0;
  return (w > 0 ? w : 0) * (h > 0 ? h : 0) > 0;
}

// True when the boxes share no area (touching edges included).
bool Apart(const img::Rect& a, const img::Rect& b) {
  return !(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1);
}

// The COCO index of a label the decoder gave (one of base::kCocoNames).
size_t CocoIndex(std::string_view label) {
  const auto* it = std::find(base::kCocoNames.begin(), base::kCocoNames.end(), label);
  return static_cast<size_t>(it - base::kCocoNames.begin()) % base::kCocoNames.size();
}

// The kept boxes filed under the cells of a coarse grid over all the
// candidates. Boxes that overlap share a cell (cell indices grow with the
// coordinate), so a box is compared only with the kept boxes of the cells
// it touches; a busy picture's suppression then costs about one comparison
// per neighbour instead of one per kept box. Without `spatial` there is one
// cell and every kept box is compared.
class KeptGrid {
 public:
  KeptGrid(std::span<const Object> objs, bool spatial) {
    // Boxes from Decode are finite; any other box list gets the one cell.
    bool finite = true;
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const Object& o : objs) {
      const img::Rect& b = o.box;
      finite = finite && std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1);
      x0 = std::min(x0, b.x0), y0 = std::min(y0, b.y0);
      x1 = std::max(x1, b.x1), y1 = std::max(y1, b.y1);
    }
    if (spatial && finite && x1 > x0 && y1 > y0 && std::isfinite(x1 - x0) && std::isfinite(y1 - y0)) {
      side_ = kSide;
      x0_ = x0, y0_ = y0;
      sx_ = float(kSide) / (x1 - x0), sy_ = float(kSide) / (y1 - y0);
    }
    heads_.assign(size_t(side_ * side_), -1);
    spatial_ = side_ > 1;
  }

  bool Suppressed(const img::Rect& b, int kind, float nms) const {
    const Span s = SpanOf(b);
    for (int y = s.y0; y <= s.y1; ++y) {
      for (int x = s.x0; x <= s.x1; ++x) {
        for (int n = heads_[size_t(y * side_ + x)]; n >= 0; n = nodes_[size_t(n)].next) {
          const Node& k = nodes_[size_t(n)];
          if (k.kind == kind && !(spatial_ && Apart(k.box, b)) && k.box.IoU(b) > nms) return true;
        }
      }
    }
    return false;
  }

  void Add(const img::Rect& b, int kind) {
    const Span s = SpanOf(b);
    for (int y = s.y0; y <= s.y1; ++y) {
      for (int x = s.x0; x <= s.x1; ++x) {
        int& head = heads_[size_t(y * side_ + x)];
        nodes_.push_back({b, kind, head});
        head = int(nodes_.size() - 1);
      }
    }
  }

 private:
  static constexpr int kSide = 16;
  struct Node {
    img::Rect box;
    int kind;
    int next;
  };
  struct Span {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  };
  int Cell(float v, float origin, float scale) const {
    const float c = (v - origin) * scale;
    return c <= 0 ? 0 : c >= float(side_ - 1) ? side_ - 1 : int(c);
  }
  Span SpanOf(const img::Rect& b) const {
    if (!spatial_) return {};
    return {Cell(b.x0, x0_, sx_), Cell(b.x1, x0_, sx_), Cell(b.y0, y0_, sy_), Cell(b.y1, y0_, sy_)};
  }

  int side_ = 1;
  bool spatial_ = false;
  float x0_ = 0, y0_ = 0, sx_ = 0, sy_ = 0;
  std::vector<int> heads_;
  std::vector<Node> nodes_;
};

}  // namespace

int64_t AnchorCount(int64_t side) {
  int64_t n = 0;
  for (int64_t s : kStrides) n += (side / s) * (side / s);
  return n;
}

std::vector<Anchor> BuildGrid(int64_t side) {
  std::vector<Anchor> grid;
  grid.reserve(static_cast<size_t>(AnchorCount(side)));
  for (int64_t s : kStrides) {
    const int64_t cells = side / s;
    for (int64_t y = 0; y < cells; ++y) {
      for (int64_t x = 0; x < cells; ++x) grid.push_back({float(x), float(y), float(s)});
    }
  }
  return grid;
}

void Decode(std::span<const float> out, std::span<const Anchor> grid, const Frame& frame, float min_score, bool all,
            std::vector<Object>& objs) {
  const std::array<int, 16>& tracked = TrackedIndices();
  const float inv = 1 / frame.scale;
  const float w = static_cast<float>(frame.w), h = static_cast<float>(frame.h);
  for (size_t i = 0; i < grid.size(); ++i) {
    const float* r = out.data() + i * kRowValues;
    const float obj = r[4];
    // Written so that NaN fails each test.
    if (!(obj >= min_score)) continue;
    float best = 0;
    int cls = -1;
    auto consider = [&](int c) {
      const float score = r[5 + c] * obj;
      if (score > best) best = score, cls = c;
    };
    if (all) {
      for (int c = 0; c < kCocoClasses; ++c) consider(c);
    } else {
      for (int c : tracked) consider(c);
    }
    if (cls < 0 || !(best >= min_score) || !std::isfinite(best)) continue;

    const Anchor& a = grid[i];
    const float cx = (a.x + r[0]) * a.stride, cy = (a.y + r[1]) * a.stride;
    const float hw = Narrow(std::exp(double(r[2]))) * a.stride * 0.5f;
    const float hh = Narrow(std::exp(double(r[3]))) * a.stride * 0.5f;
    const img::Rect box{std::max((cx - hw) * inv, 0.0f), std::max((cy - hh) * inv, 0.0f), std::min((cx + hw) * inv, w),
                        std::min((cy + hh) * inv, h)};
    if (!HasArea(box)) continue;
    objs.push_back({box, best, all ? AllGroup(cls) : *TrackedGroup(cls), base::kCocoNames[cls]});
  }
}

void Suppress(std::vector<Object>& objs, float nms, bool by_label) {
  std::stable_sort(objs.begin(), objs.end(), [](const Object& a, const Object& b) { return a.score > b.score; });
  // Boxes that do not meet have IoU 0, which exceeds no threshold of 0 or
  // more; only then may a box skip the kept boxes it cannot meet.
  KeptGrid grid(objs, /*spatial=*/nms >= 0);
  size_t kept = 0;
  for (size_t i = 0; i < objs.size(); ++i) {
    const Object& o = objs[i];
    // Objects of other kinds (group or label) never suppress each other.
    const int kind = by_label ? static_cast<int>(CocoIndex(o.label)) : static_cast<int>(o.cls);
    if (grid.Suppressed(o.box, kind, nms)) continue;
    grid.Add(o.box, kind);
    objs[kept++] = o;
  }
  objs.resize(kept);
}

}  // namespace tavrel::vision::detect
