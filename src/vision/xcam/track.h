// One look at a person (Sample) and one person's passage through one camera
// (Track): the records cross-camera re-identification learns from and names.
//
// Plain values (copies of a look share its deep and colour values until one
// is changed); the look service stores tracks, training and the graph read
// them. Floats are 32-bit as the describer makes them; times are Unix
// nanoseconds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/zone.h"
#include "vision/xcam/floats.h"
#include "vision/view/estimate.h"

namespace tavrel::xcam {

// A picture position as fractions of the picture's width and height.
struct Point {
  float x = 0;
  float y = 0;
};

struct Sample {
  int64_t at_ns = 0;          // when the frame was taken
  Floats deep;               // 768 unit values from the re-id embedder; empty when none
  Floats colour;             // 144 unit values of clothing colour; empty when none
  std::vector<float> shape;   // 6 body proportions, -1 unknown; empty when none
  std::string facing;         // "front", "side", "back", a skeleton's view word, or empty
  float box_h = 0;            // person box height in picture pixels
  bool gray = false;          // the box is colourless (night, infrared)
  std::string view;           // "level", "high", "steep"; empty until classified
  float elev = 0;             // camera elevation over the person, degrees
  float scene = 0;            // learned scene elevation at the person's place; 0 none
  float shoulder_torso = 0;   // shoulder width over torso length in the picture
  // Kept in memory only (never written): the raw view estimate and the box
  // centre, as fractions (it picks the view prior's cell).
  view::Estimate read;
  float px = 0;
  float py = 0;
};

struct Track {
  std::string id;      // track id; for enrolled tracks the gallery sample id
  std::string camera;  // camera id; "enrolled" for gallery tracks without one
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  Point entry;  // foot point of the first box
  Point exit;   // foot point of the last box
  bool has_entry = false;
  bool has_exit = false;
  std::string person;           // gallery person id; empty when none
  bool stranger = false;        // known to be nobody of the gallery
  bool tagged = false;          // the label comes from the user
  std::string by;               // the recognition path that named the person
  std::vector<Sample> samples;  // in time order
  std::vector<float> gait;      // 4 gait values; empty when not measurable
  bool enrolled = false;        // made from a gallery enrolment sample
  bool open = false;            // the person is still in view

  // Names a person or is known to be a stranger.
  bool Labelled() const { return !person.empty() || stranger; }
  // The local date of the start in the zone, "YYYY-MM-DD".
  std::string Day(const base::Zone& zone) const;
  // The same date as a day number (days since 1970-01-01): what Day
  // writes, for comparing days without making text.
  int64_t DayNumber(const base::Zone& zone) const;
};

// The address of each track, in order: for the learners that take their
// tracks by pointer.
std::vector<const Track*> PointersTo(std::span<const Track> tracks);

}  // namespace tavrel::xcam
