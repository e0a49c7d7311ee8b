#include "vision/view/prior_json.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"

namespace tavrel::view {
namespace {

Prior Sample() {
  Prior p;
  Estimate e{
      .valid = true, .deg = 42, .sd = 4, .conf = 0.9f, .legs = true, .upright = true, .why = {}, .shoulder_torso = 0};
  p.Add(0.1, 0.1, e, 1'800'000'000'000);
  e.deg = 71;
  p.Add(0.9, 0.9, e, 1'800'000'100'000);
  p.Add(0.9, 0.9, e, 1'800'000'200'000);
  return p;
}

TEST(PriorJsonTest, RoundTripsEveryCellAndBin) {
  const Prior p = Sample();
  const std::string text = WritePrior(p);
  EXPECT_EQ(ReadPrior(text), p);
  const json::Json v = json::Parse(text);
  ASSERT_EQ(v["cells"].size(), 12u);
  EXPECT_EQ(v["cells"][0]["h"].size(), 18u);
  EXPECT_EQ(v["cells"][0]["h"][8], 0.9);  // shortest float text
  EXPECT_EQ(v["cells"][1]["n"], 0);
}

TEST(PriorJsonTest, RefusesWhatTheWriterCannotMake) {
  const json::Json good = json::Parse(WritePrior(Sample()));
  auto with = [&](auto change) {
    json::Json v = good;
    change(v);
    return v.dump();
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"11 cells", with([](json::Json& v) { v["cells"].erase(v["cells"].begin()); })},
      {"13 cells", with([](json::Json& v) { v["cells"].push_back(v["cells"][0]); })},
      {"19 bins", with([](json::Json& v) { v["cells"][3]["h"].push_back(0); })},
      {"17 bins", with([](json::Json& v) { v["cells"][3]["h"].erase(0); })},
      {"NaN as text", with([](json::Json& v) { v["cells"][0]["h"][8] = "NaN"; })},
      {"negative bin", with([](json::Json& v) { v["cells"][0]["h"][8] = -0.5; })},
      {"n -1", with([](json::Json& v) { v["cells"][0]["n"] = -1; })},
      {"n 1e9", with([](json::Json& v) { v["cells"][0]["n"] = 1e9; })},
      {"n missing", with([](json::Json& v) { v["cells"][0].erase("n"); })},
      {"at_ms negative", with([](json::Json& v) { v["cells"][0]["at_ms"] = -1; })},
      {"at_ms past 9999", with([](json::Json& v) { v["cells"][0]["at_ms"] = kMaxAtMs + 1; })},
      {"at_ms float", with([](json::Json& v) { v["cells"][0]["at_ms"] = 1.5; })},
      {"unknown key", with([](json::Json& v) { v["cells"][0]["x"] = 1; })},
      {"unknown top key", with([](json::Json& v) { v["v"] = 1; })},
      {"cells not a list", R"({"cells":{}})"},
      {"cell not an object", with([](json::Json& v) { v["cells"][5] = 3; })},
      {"not an object", "[]"},
      {"trailing data", WritePrior(Sample()) + "x"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)ReadPrior(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("view: prior: ", 0), 0u) << e.what();
    }
  }
  std::string huge = WritePrior(Sample());
  huge.replace(huge.find("0.9"), 3, "1e999");
  EXPECT_THROW((void)ReadPrior(huge), Error);
  EXPECT_THROW((void)ReadPrior(std::string(kMaxPriorText + 1, ' ')), Error);
}

TEST(PriorJsonTest, WriterRefusesNonFiniteValues) {
  Prior p;
  p.cells[2].h[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW((void)WritePrior(p), Error);
  p.cells[2].h[3] = 0;
  p.cells[2].n = std::numeric_limits<float>::infinity();
  EXPECT_THROW((void)WritePrior(p), Error);
}

}  // namespace
}  // namespace tavrel::view
