// The fuzz corpus holds one seed per message; each must still produce it,
// so the corpus keeps reaching every failure path as the code changes.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "vision/geom/geom_testing.h"

namespace tavrel::vision::geom {
namespace {

using namespace testing;

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first message the text gives read as the named kind and validated.
std::string Outcome(std::string_view kind, const std::string& text) {
  if (kind == "shape") return MessageOf([&] { Shape::Parse(text); });
  if (kind == "zone") return MessageOf([&] { Zone::Parse(text).Validate(); });
  return MessageOf([&] { Line::Parse(text).Validate(); });
}

TEST(FuzzSeedsTest, EachSeedGivesItsMessage) {
  struct Want {
    const char* kind;
    const char* message;
  };
  // Non-finite numbers cannot come from JSON text: the seeds meant for the
  // finite-number messages carry overflowing numbers, which reading refuses.
  const std::map<std::string, Want> seeds = {
      {"shape_not_object", {"shape", "a shape is an object with a type"}},
      {"shape_no_type", {"shape", "a shape has a type: rect, ellipse or polygon"}},
      {"shape_unknown_type", {"shape", "a shape is a rect, an ellipse or a polygon"}},
      {"shape_extra_key", {"shape", "a ellipse has only the keys type, [cx cy rx ry]"}},
      {"shape_missing_key", {"shape", "a rect needs [x y w h]"}},
      {"shape_number_as_string", {"shape", "x of a rect is a number"}},
      {"points_not_list", {"shape", "points are [[x, y], \u2026]"}},
      {"point_not_pair", {"shape", "a point is [x, y]"}},
      {"shape_write_finite", {"shape", "rotation of a rect is a number"}},
      {"polygon_finite", {"shape", "a point is [x, y]"}},
      {"rect_finite", {"zone", "x of a rect is a number"}},
      {"rect_w_h", {"zone", "include[0]: a rect has w and h above 0"}},
      {"ellipse_rx_ry", {"zone", "include[0]: an ellipse has rx and ry above 0"}},
      {"rotation_range", {"zone", "include[0]: rotation is -360 to 360 degrees"}},
      {"centre_outside", {"zone", "include[0]: a rect has its centre within the picture (0..1)"}},
      {"stick_out", {"zone", "include[0]: a ellipse may stick out of the picture by at most 0.25"}},
      {"least_area", {"zone", "include[0]: a rect covers at least 1 % of the picture"}},
      {"polygon_count", {"zone", "include[0]: a polygon has 3 to 32 points"}},
      {"polygon_within", {"zone", "include[0]: polygon points are within the picture (0..1)"}},
      {"polygon_crossing", {"zone", "include[0]: a polygon must not cross or touch itself"}},
      {"zone_aspect", {"zone", "aspect (width / height of the camera picture) is 0.25 to 4"}},
      {"zone_no_include", {"zone", "a zone has 1 to 8 include shapes"}},
      {"zone_many_excludes", {"zone", "a zone has at most 8 exclude shapes"}},
      {"zone_include_index", {"zone", "include[1]: a polygon has 3 to 32 points"}},
      {"zone_exclude_index", {"zone", "exclude[0]: a rect covers at least 0.1 % of the picture"}},
      {"line_not_object", {"line", "a line is {a, b, direction}"}},
      {"line_extra_key", {"line", "a line has only the keys a, b, direction"}},
      {"line_missing_b", {"line", "a line needs a and b"}},
      {"line_bad_point", {"line", "a and b of a line are [x, y]"}},
      {"line_direction", {"line", "a line's direction is a_to_b, b_to_a or both"}},
      {"line_finite", {"line", "a and b of a line are [x, y]"}},
      {"line_within", {"line", "line points are within the picture (0..1)"}},
      {"line_equal_points", {"line", "a line has two different points"}},
      {"zone_valid", {"zone", "(no error)"}},
      {"zone_spaced", {"zone", "(no error)"}},
      {"polygon_valid", {"shape", "(no error)"}},
      {"edge_numbers", {"shape", "(no error)"}},
      {"duplicate_keys", {"shape", "(no error)"}},
      {"deep_nesting", {"shape", "json: nested deeper than 64 levels"}},
  };
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TAVREL_TESTDATA "/fuzz/zone_fuzz")) {
    std::string name = entry.path().filename().string();
    auto it = seeds.find(name);
    ASSERT_NE(it, seeds.end()) << "seed without an expected message: " << name;
    std::string got = Outcome(it->second.kind, Slurp(entry.path()));
    EXPECT_EQ(got.substr(0, std::string(it->second.message).size()), it->second.message) << name;
    ++seen;
  }
  EXPECT_EQ(seen, seeds.size());
}

}  // namespace
}  // namespace tavrel::vision::geom
