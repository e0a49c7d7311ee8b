// A camera's view prior: per picture cell (3 columns x 4 rows) a histogram of
// confident elevation readings in 5-degree bins that fades with a half-life
// of 14 days. It gives the scene elevation at a picture position, refines a
// single reading and reports the camera's coverage of view classes.
//
// x and y are fractions of the picture width and height; times are Unix
// milliseconds of the caller's wall clock. No lock: the owner (the worker's
// view service) guards its priors. Only Add changes a prior; the readers
// decay copies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vision/view/estimate.h"

namespace tavrel::view {

inline constexpr size_t kColumns = 3, kRows = 4, kCells = kColumns * kRows;
inline constexpr size_t kBins = 18;                    // 5-degree bins from 0 to 90
inline constexpr float kMaxWeight = 60;                // a cell's weight never grows beyond this
inline constexpr int64_t kHalfLifeMs = 1'209'600'000;  // 14 days

struct Cell {
  std::array<float, kBins> h{};  // weight of readings per bin
  float n = 0;                   // the cell's total weight
  int64_t at_ms = 0;             // the cell's last decay

  // Fades the cell to now (bins and n halve per 14 days); a cell without
  // weight only takes the time.
  void Decay(int64_t now_ms);
  bool operator==(const Cell&) const = default;
};

// The cell of a picture position: row * 3 + column (NaN counts as 0).
size_t CellOf(double x, double y);

// "level" under 30 degrees, "high" to under 55, "steep" from 55.
std::string Bucket(double elevation);
// The typical elevation of a view class: 15, 42, 65; 0 for any other word.
float Centre(const std::string& view_class);

struct Stats {
  double weight = 0;
  double median = 0;  // degrees
  double spread = 0;  // degrees
};

struct Scene {
  bool found = false;
  float deg = 0;
  float sd = 0;
};

struct Refined {
  bool found = false;
  float deg = 0;
  float conf = 0;
};

struct Prior {
  std::array<Cell, kCells> cells{};

  // Learns a reading that is valid, has legs, is upright and has confidence;
  // ignores any other.
  void Add(double x, double y, const Estimate& e, int64_t now_ms);
  // The scene elevation at (x, y) from the cell, else its row, else the
  // whole picture: the first with weight 3 or more.
  view::Scene Scene(int64_t now_ms, double x, double y) const;
  // The reading combined with the scene elevation at (x, y).
  Refined Refine(double x, double y, const Estimate& e, int64_t now_ms) const;
  // Weight per view class of the cells' medians, over cells of weight >= 3.
  std::unordered_map<std::string, float> Seen(int64_t now_ms) const;
  // The weight of all cells.
  float Weight(int64_t now_ms) const;
  // Weight, median and spread of the cells (indexes), each decayed on a copy.
  Stats StatsOf(const std::vector<size_t>& cells, int64_t now_ms) const;

  bool operator==(const Prior&) const = default;
};

}  // namespace tavrel::view
