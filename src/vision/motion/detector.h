// A cheap motion detector for one camera: each picture is reduced to a
// coarse grid of luma cells and compared with a slowly adapting background.
// It reports moving regions, the mask of moving cells and whether the whole
// picture changed at once (lights, a moved camera).
//
// Threading: none inside; a Detector belongs to one camera's analysis task.
// Once built it allocates nothing per picture: the cell lists, column sums,
// cell map and flood-fill queue are sized once for the grid (the regions
// list keeps its capacity). Times are the pictures' Unix milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "vision/img/rect.h"
#include "vision/img/rgb.h"

namespace tavrel::vision::motion {

// The largest grid side a Detector takes; larger settings are held to it.
inline constexpr int kMaxGridSide = 1024;

struct Config {
  int grid_w = 0;            // grid columns; below 1: 160
  int grid_h = 0;            // grid rows; below 1: 90
  uint8_t threshold = 0;     // least luma change of a cell (0..255); 0: 18
  double min_area_frac = 0;  // least region, share of all cells; not above 0: 0.002
  double global_frac = 0;    // share of changed cells above which the change is global; not above 0: 0.6
  std::chrono::milliseconds background_tau{0};  // background time constant; not positive: 30 s
  int warmup_frames = 0;                        // pictures that learn the first background; below 1: 3

  Config WithDefaults() const;
};

struct Result {
  bool moving = false;             // at least one region
  bool global = false;             // the whole picture changed
  double fraction = 0;             // changed cells / all cells, before small regions go
  std::vector<img::Rect> regions;  // pixels, in row-major order of their first cell
  std::span<const uint8_t> mask;   // grid_w * grid_h cells, row-major, 1 = moving; valid until the next call
};

class Detector {
 public:
  explicit Detector(const Config& cfg);

  // One picture. A picture with a side not above 0 or whose buffer holds
  // fewer than w * h * 3 bytes gives the empty result with a cleared mask
  // and changes nothing else. The result is valid until the next call.
  const Result& Update(int64_t t_ms, int64_t w, int64_t h, std::span<const uint8_t> rgb);
  const Result& Update(int64_t t_ms, const img::RGB& pic) { return Update(t_ms, pic.w(), pic.h(), pic.pix()); }
  // Forgets the background (the next warm-up pictures learn a new one) and
  // clears the mask.
  void Reset();

  // The share (0..1) of set cells in mask among the cells that box (pixels
  // of a w x h picture) touches; 0 when the mask is not of this detector's
  // grid, a side is not above 0 or the box misses the picture.
  double Occupied(std::span<const uint8_t> mask, int64_t w, int64_t h, const img::Rect& box) const;

  int grid_w() const { return gw_; }
  int grid_h() const { return gh_; }
  int min_cells() const { return min_cells_; }
  const Config& config() const { return cfg_; }

 private:
  const Result& Empty();
  void BuildMap(int64_t w, int64_t h);
  void Downscale(const uint8_t* rgb, int64_t w);
  void Blur();
  void Regions(int64_t w, int64_t h);

  Config cfg_;
  int gw_, gh_;
  int min_cells_;
  std::vector<float> cur_, tmp_, bg_;
  std::vector<uint8_t> mask_;
  std::vector<uint32_t> queue_;
  std::vector<uint64_t> sums_;  // weighted luma per grid column of one row of cells
  std::vector<int64_t> xs_, ys_;
  int64_t map_w_ = 0, map_h_ = 0;
  int frames_ = 0;
  int64_t last_ms_ = 0;
  Result result_;
};

}  // namespace tavrel::vision::motion
