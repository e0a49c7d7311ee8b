#include "vision/motion/detector.h"

#include <algorithm>
#include <cmath>

#include "base/elapsed.h"

namespace tavrel::vision::motion {

namespace {

using namespace std::chrono_literals;

// floor(size * k / n) without forming size * k, which could overflow for a
// very wide picture.
int64_t Boundary(int64_t size, int64_t k, int64_t n) { return size / n * k + size % n * k / n; }

// The cells [start, end) of n that the pixel interval [lo, hi) of a side of
// `size` pixels touches; start == end when it touches none.
struct CellRange {
  int64_t start = 0, end = 0;
};
CellRange CellsOf(int64_t size, int64_t n, double lo, double hi) {
  lo = std::max(lo, 0.0);
  hi = std::min(hi, double(size));
  if (!(lo < hi)) return {};  // NaN too
  int64_t start = int64_t(std::floor(lo * double(n) / double(size)));
  int64_t end = int64_t(std::ceil(hi * double(n) / double(size)));
  start = std::min(start, n - 1);
  end = std::min(std::max(end, start + 1), n);
  return {start, end};
}

}  // namespace

Config Config::WithDefaults() const {
  Config c = *this;
  if (c.grid_w < 1) c.grid_w = 160;
  if (c.grid_h < 1) c.grid_h = 90;
  c.grid_w = std::min(c.grid_w, kMaxGridSide);
  c.grid_h = std::min(c.grid_h, kMaxGridSide);
  if (c.threshold == 0) c.threshold = 18;
  if (!(c.min_area_frac > 0)) c.min_area_frac = 0.002;
  if (!(c.global_frac > 0)) c.global_frac = 0.6;
  if (c.background_tau <= 0ms) c.background_tau = 30s;
  if (c.warmup_frames < 1) c.warmup_frames = 3;
  return c;
}

Detector::Detector(const Config& cfg) : cfg_(cfg.WithDefaults()), gw_(cfg_.grid_w), gh_(cfg_.grid_h) {
  const size_t cells = size_t(gw_) * size_t(gh_);
  min_cells_ = std::max(1, int(std::ceil(double(cells) * cfg_.min_area_frac)));
  cur_.resize(cells);
  tmp_.resize(cells);
  bg_.resize(cells);
  mask_.resize(cells);
  queue_.reserve(cells);
  sums_.resize(size_t(gw_));
  xs_.resize(size_t(gw_) + 1);
  ys_.resize(size_t(gh_) + 1);
  result_.mask = mask_;
}

void Detector::Reset() {
  frames_ = 0;
  last_ms_ = 0;
  std::fill(mask_.begin(), mask_.end(), 0);
}

const Result& Detector::Empty() {
  std::fill(mask_.begin(), mask_.end(), 0);
  result_.moving = false;
  result_.global = false;
  result_.fraction = 0;
  result_.regions.clear();
  return result_;
}

const Result& Detector::Update(int64_t t_ms, int64_t w, int64_t h, std::span<const uint8_t> rgb) {
  // By division, so no w * h * 3 is formed.
  if (w <= 0 || h <= 0 || int64_t(rgb.size() / 3) / w < h) return Empty();
  if (w != map_w_ || h != map_h_) BuildMap(w, h);
  Downscale(rgb.data(), w);
  Blur();

  const int64_t step = frames_ > 0 ? base::ElapsedMs(t_ms, last_ms_) : 0;
  // Two pictures at the same time still adapt as if 100 ms apart.
  const double dt = (step > 0 ? double(step) : 100.0) / 1000.0;
  last_ms_ = t_ms;

  if (frames_ < cfg_.warmup_frames) {
    if (frames_ == 0) {
      bg_ = cur_;
    } else {
      const float k = 1.0f / float(frames_ + 1);
      for (size_t i = 0; i < bg_.size(); ++i) bg_[i] += (cur_[i] - bg_[i]) * k;
    }
    ++frames_;
    return Empty();
  }

  const float thr = cfg_.threshold;
  size_t changed = 0;
  for (size_t i = 0; i < cur_.size(); ++i) {
    const float d = cur_[i] - bg_[i];
    mask_[i] = d > thr || d < -thr;
    changed += mask_[i];
  }
  result_.fraction = double(changed) / double(cur_.size());
  result_.regions.clear();
  result_.global = false;
  if (result_.fraction > cfg_.global_frac) {
    // Lights or a moved camera: start over from this picture at once.
    bg_ = cur_;
    std::fill(mask_.begin(), mask_.end(), 0);
    result_.global = true;
    result_.moving = false;
    return result_;
  }
  if (changed > 0) Regions(w, h);

  // Movement adapts ten times slower than the rest, so a person standing
  // still does not melt into the background within seconds.
  const double tau = std::chrono::duration<double>(cfg_.background_tau).count();
  const float fast = float(1 - std::exp(-dt / tau));
  const float slow = float(1 - std::exp(-dt / (10 * tau)));
  for (size_t i = 0; i < bg_.size(); ++i) bg_[i] += (mask_[i] ? slow : fast) * (cur_[i] - bg_[i]);
  result_.moving = !result_.regions.empty();
  return result_;
}

void Detector::BuildMap(int64_t w, int64_t h) {
  for (int k = 0; k <= gw_; ++k) xs_[k] = Boundary(w, k, gw_);
  for (int i = 0; i <= gh_; ++i) ys_[i] = Boundary(h, i, gh_);
  map_w_ = w;
  map_h_ = h;
}

void Detector::Downscale(const uint8_t* rgb, int64_t w) {
  for (int i = 0; i < gh_; ++i) {
    const int64_t y0 = ys_[i], y1 = std::max(ys_[i + 1], y0 + 1);
    std::fill(sums_.begin(), sums_.end(), 0);
    for (int64_t y = y0; y < y1; ++y) {
      const uint8_t* row = rgb + y * w * 3;
      for (int k = 0; k < gw_; ++k) {
        const int64_t x0 = xs_[k], x1 = std::max(xs_[k + 1], x0 + 1);
        // 77 R + 150 G + 29 B summed per pixel equals the weighted channel
        // sums exactly, with one accumulator instead of three.
        uint64_t luma = 0;
        for (const uint8_t* p = row + x0 * 3; p < row + x1 * 3; p += 3) luma += 77u * p[0] + 150u * p[1] + 29u * p[2];
        sums_[k] += luma;
      }
    }
    for (int k = 0; k < gw_; ++k) {
      const int64_t n = (y1 - y0) * (std::max(xs_[k + 1], xs_[k] + 1) - xs_[k]);
      cur_[size_t(i) * gw_ + k] = float(double(sums_[k]) / double(256 * n));
    }
  }
}

void Detector::Blur() {
  // [1, 2, 1] / 4 along rows into tmp_, then along columns back; edge
  // cells stand in for their missing neighbours.
  for (int i = 0; i < gh_; ++i) {
    const float* row = &cur_[size_t(i) * gw_];
    float* out = &tmp_[size_t(i) * gw_];
    for (int k = 0; k < gw_; ++k) {
      const float l = row[k > 0 ? k - 1 : k], r = row[k + 1 < gw_ ? k + 1 : k];
      out[k] = (l + 2 * row[k] + r) / 4;
    }
  }
  for (int i = 0; i < gh_; ++i) {
    const float* up = &tmp_[size_t(i > 0 ? i - 1 : i) * gw_];
    const float* mid = &tmp_[size_t(i) * gw_];
    const float* down = &tmp_[size_t(i + 1 < gh_ ? i + 1 : i) * gw_];
    float* out = &cur_[size_t(i) * gw_];
    for (int k = 0; k < gw_; ++k) out[k] = (up[k] + 2 * mid[k] + down[k]) / 4;
  }
}

void Detector::Regions(int64_t w, int64_t h) {
  std::fill(tmp_.begin(), tmp_.end(), 0.0f);  // visited marks
  const float cw = float(w) / float(gw_), ch = float(h) / float(gh_);
  for (size_t start = 0; start < mask_.size(); ++start) {
    if (!mask_[start] || tmp_[start] != 0) continue;
    // Breadth first over 4-connected moving cells.
    queue_.clear();
    queue_.push_back(uint32_t(start));
    tmp_[start] = 1;
    int min_r = gh_, max_r = -1, min_c = gw_, max_c = -1;
    for (size_t q = 0; q < queue_.size(); ++q) {
      const uint32_t cell = queue_[q];
      const int r = int(cell / uint32_t(gw_)), c = int(cell % uint32_t(gw_));
      min_r = std::min(min_r, r), max_r = std::max(max_r, r);
      min_c = std::min(min_c, c), max_c = std::max(max_c, c);
      const auto visit = [&](int rr, int cc) {
        const size_t n = size_t(rr) * gw_ + cc;
        if (mask_[n] && tmp_[n] == 0) {
          tmp_[n] = 1;
          queue_.push_back(uint32_t(n));
        }
      };
      if (c > 0) visit(r, c - 1);
      if (c + 1 < gw_) visit(r, c + 1);
      if (r > 0) visit(r - 1, c);
      if (r + 1 < gh_) visit(r + 1, c);
    }
    if (queue_.size() < size_t(min_cells_)) {
      for (uint32_t cell : queue_) mask_[cell] = 0;
      continue;
    }
    result_.regions.push_back({float(min_c) * cw, float(min_r) * ch, float(max_c + 1) * cw, float(max_r + 1) * ch});
  }
}

double Detector::Occupied(std::span<const uint8_t> mask, int64_t w, int64_t h, const img::Rect& box) const {
  if (w <= 0 || h <= 0 || mask.size() != size_t(gw_) * size_t(gh_)) return 0;
  const CellRange cols = CellsOf(w, gw_, box.x0, box.x1);
  const CellRange rows = CellsOf(h, gh_, box.y0, box.y1);
  if (cols.start >= cols.end || rows.start >= rows.end) return 0;
  size_t set = 0;
  for (int64_t r = rows.start; r < rows.end; ++r) {
    for (int64_t c = cols.start; c < cols.end; ++c) set += mask[size_t(r) * gw_ + size_t(c)] != 0;
  }
  return double(set) / double((rows.end - rows.start) * (cols.end - cols.start));
}

}  // namespace tavrel::vision::motion
