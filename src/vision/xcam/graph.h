// The camera transition graph: for each ordered pair of cameras, whether
// people walk from the first to the second, how long the walk takes and
// through which picture cells they leave and arrive.
//
// Learned whole by LearnGraph and published as shared_ptr<const Graph>;
// never changed after, so any thread may read it. No locks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vision/xcam/track.h"

namespace tavrel::xcam {

// Picture cells, 3 x 3, row-major from the top left.
using Cells = std::array<bool, 9>;
using CellWeights = std::array<double, 9>;

struct Link {
  std::string from;      // camera people leave
  std::string to;        // camera they arrive at
  int64_t labelled = 0;  // labelled transitions from -> to
  double observed = 0;   // arrivals after departures inside the window
  double chance = 0;     // the same expected by chance
  int64_t lo_ms = 0;     // the window of gaps
  int64_t hi_ms = 0;
  Cells exit_ok{};    // cells of the from picture people leave through
  Cells entry_ok{};   // cells of the to picture they appear through
  double purity = 0;  // share of observed arrivals that are real transitions
  bool valid = false;
};

// The longest gap between two appearances the graph considers.
inline constexpr int64_t kHorizonMs = 600'000;

// A named person who could have just walked into a new track.
struct Candidate {
  std::string person;
  std::string from;  // camera of the person's previous track
  int64_t gap_ns = 0;
  double purity = 0;
};

struct Graph {
  std::vector<Link> links;  // every ordered pair of distinct cameras, by from then to
  int64_t horizon_ms = kHorizonMs;
};

// The cell of a picture position (x, y in 0..1; 1 falls in the last cell).
int CellOf(Point p);

// The smallest set of heaviest cells that holds 90 % of the weight; none when
// the weights sum to 0 or less.
Cells TopCells(const CellWeights& w);

// Learns links for every ordered pair of the tracks' cameras from the
// labelled transitions and the arrivals above chance. Never fails.
Graph LearnGraph(std::span<const Track> tracks);
// The same over tracks given by pointer.
Graph LearnGraph(std::span<const Track* const> tracks);

// The people named in others whose latest earlier track (not n itself, no
// later start than n) is on another camera with a valid link to n's camera
// whose window and cells fit; sorted by person. Empty without a graph or
// without n's entry point. The list order decides between equal ends.
std::vector<Candidate> Handoff(const Graph* g, const Track& n, std::span<const Track* const> others);

}  // namespace tavrel::xcam
