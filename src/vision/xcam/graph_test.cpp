#include "vision/xcam/graph.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "vision/xcam/graph_json.h"
#include "vision/xcam/household_testing.h"

namespace tavrel::xcam {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
const int64_t kTen = 1'767'607'200 * kSecond;  // 2026-01-05T10:00:00Z
const int64_t kChanceShifts[] = {-60, -45, -30, -20, -15, 15, 20, 30, 45, 60};

// The centre of a cell.
Point Cell(int c) { return {float((c % 3) + 0.5f) / 3, float((c / 3) + 0.5f) / 3}; }

class GraphTest : public ::testing::Test {
 protected:
  // A track of the person (empty: unnamed) on the camera from start for
  // duration, entering through cell 3 and leaving through cell 5.
  Track& Add(const std::string& person, const std::string& camera, int64_t start_ns,
             int64_t duration_ns = 5 * kSecond) {
    Track t;
    t.id = "t" + std::to_string(tracks_.size());
    t.person = person;
    t.camera = camera;
    t.start_ns = start_ns;
    t.end_ns = start_ns + duration_ns;
    t.entry = Cell(3);
    t.exit = Cell(5);
    t.has_entry = t.has_exit = true;
    tracks_.push_back(t);
    return tracks_.back();
  }
  // A labelled walk of person from a to b, leaving a at `at`, arriving after gap.
  void Walk(const std::string& person, int64_t at, int64_t gap, const char* a = "a", const char* b = "b") {
    Add(person, a, at - 5 * kSecond);
    Add(person, b, at + gap);
  }
  // Unnamed arrivals on b at every chance shift after a departure at `at`,
  // so each bin's chance count matches what that departure sees.
  void Chance(int64_t at, int64_t gap, const char* b = "b") {
    for (int64_t s : kChanceShifts) Add("", b, at + s * kMinute + gap);
  }
  const Link& LinkOf(const Graph& g, const std::string& from, const std::string& to) {
    for (const Link& l : g.links)
      if (l.from == from && l.to == to) return l;
    ADD_FAILURE() << "no link " << from << "->" << to;
    static Link none;
    return none;
  }
  std::vector<Track> tracks_;
};

TEST_F(GraphTest, CellsAndTopCells) {
  EXPECT_EQ(CellOf({0.34f, 0.99f}), 7);
  EXPECT_EQ(CellOf({1.0f, 0.0f}), 2);
  EXPECT_EQ(CellOf({0.0f, 1.0f}), 6);
  EXPECT_EQ(CellOf({-0.5f, 0.5f}), 3);
  EXPECT_EQ(CellOf({std::nanf(""), 7.0f}), 6);
  EXPECT_EQ(TopCells({10, 0, 0, 0, 0, 0, 0, 0, 0}), (Cells{true}));
  EXPECT_EQ(TopCells({5, 5, 0, 0, 0, 0, 0, 0, 0}), (Cells{true, true}));
  EXPECT_EQ(TopCells({}), Cells{});
  EXPECT_EQ(TopCells({1, 1, 1, 1, 1, 1, 1, 1, 1}), (Cells{true, true, true, true, true, true, true, true, true}));
  EXPECT_EQ(TopCells({1, 2, 7, 0, 0, 0, 0, 0, 0}), (Cells{false, true, true}));
  EXPECT_EQ(TopCells({-1, -1, 0, 0, 0, 0, 0, 0, 0}), Cells{});
}

TEST_F(GraphTest, LabelledTransitionsEndAtTheHorizon) {
  struct Case {
    const char* name;
    int64_t gap;
    int64_t labelled;
  } cases[] = {
      {"600 s", 600 * kSecond, 1},
      {"600.001 s", 600 * kSecond + 1'000'000, 0},
      {"starts before the end", -kSecond, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracks_.clear();
    Walk("p", kTen, c.gap);
    EXPECT_EQ(LinkOf(LearnGraph(tracks_), "a", "b").labelled, c.labelled);
  }
}

TEST_F(GraphTest, WindowsFromLabelledTransitions) {
  struct Case {
    const char* name;
    std::vector<int64_t> gaps_s;
    int64_t lo_ms, hi_ms;
    bool valid;
    double observed;
  } cases[] = {
      {"20, 24 and 30 s", {20, 24, 30}, 17500, 32500, true, 3},
      {"three of 5 s", {5, 5, 5}, 3000, 7000, true, 3},
      // A gap of exactly 600 s is a transition but in no bin.
      {"three of 600 s", {600, 600, 600}, 598000, 600000, true, 0},
      {"two only", {10, 40}, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracks_.clear();
    for (size_t i = 0; i < c.gaps_s.size(); ++i) {
      int64_t at = kTen + int64_t(i) * 3 * kHour;
      Walk("p", at, c.gaps_s[i] * kSecond);
      Chance(at, c.gaps_s[i] * kSecond);  // no bin stands out from chance
    }
    const Link& l = LinkOf(LearnGraph(tracks_), "a", "b");
    EXPECT_EQ(l.lo_ms, c.lo_ms);
    EXPECT_EQ(l.hi_ms, c.hi_ms);
    EXPECT_EQ(l.valid, c.valid);
    EXPECT_DOUBLE_EQ(l.observed, c.observed);
    if (c.valid) {
      EXPECT_EQ(l.purity, c.observed > 0 ? 1 : 0);
      EXPECT_EQ(l.exit_ok, (Cells{false, false, false, false, false, true}));
      EXPECT_EQ(l.entry_ok, (Cells{false, false, false, true}));
    } else {
      EXPECT_EQ(l.chance, 0);
      EXPECT_EQ(l.purity, 0);
      EXPECT_EQ(l.exit_ok, Cells{});
      EXPECT_EQ(l.entry_ok, Cells{});
    }
  }
}

TEST_F(GraphTest, WindowsFromArrivalsAboveChance) {
  struct Case {
    int departures, with_chance;
    int64_t gap_s, lo_ms, hi_ms;
    double purity;
    bool valid;
  } cases[] = {
      {10, 2, 20, 15000, 30000, 0.8, true},  // excess 8, 8 / sqrt(3) >= 3
      {5, 1, 20, 15000, 30000, 0.8, false},  // excess 4, 4 / sqrt(2) < 3
      {10, 2, 2, 2000, 4000, 0.8, true},     // exactly 2 s falls into the bin 2-4 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.departures << " departures, gap " << c.gap_s);
    tracks_.clear();
    for (int i = 0; i < c.departures; ++i) {
      int64_t at = kTen + i * 3 * kHour;
      Add("x", "a", at - 5 * kSecond);  // named departures, never seen on b
      Add("", "b", at + c.gap_s * kSecond);
      if (i < c.with_chance) Chance(at, c.gap_s * kSecond);
    }
    const Link& l = LinkOf(LearnGraph(tracks_), "a", "b");
    EXPECT_EQ(l.labelled, 0);
    EXPECT_EQ(l.lo_ms, c.lo_ms);
    EXPECT_EQ(l.hi_ms, c.hi_ms);
    EXPECT_DOUBLE_EQ(l.observed, c.departures);
    EXPECT_NEAR(l.chance, c.with_chance, 1e-12);
    EXPECT_NEAR(l.purity, c.purity, 1e-12);
    EXPECT_EQ(l.valid, c.valid);
    EXPECT_TRUE(l.entry_ok[3]);
    EXPECT_TRUE(l.exit_ok[5]);
  }
}

TEST_F(GraphTest, LinksEveryOrderedPairInCameraOrder) {
  Add("", "b", kTen);
  Add("", "a", kTen);
  Add("", "c", kTen);
  Graph g = LearnGraph(tracks_);
  std::vector<std::string> order;
  for (const Link& l : g.links) order.push_back(l.from + ">" + l.to);
  EXPECT_EQ(order, (std::vector<std::string>{"a>b", "a>c", "b>a", "b>c", "c>a", "c>b"}));
  EXPECT_EQ(g.horizon_ms, 600000);
  tracks_.resize(1);
  EXPECT_TRUE(LearnGraph(tracks_).links.empty());
  EXPECT_EQ(WriteGraph(LearnGraph(tracks_)), R"({"links":null,"horizon_ms":600000})");
}

class HandoffTest : public GraphTest {
 protected:
  void SetUp() override {
    Link l{"a", "b", 3, 3, 0, 13000, 20000};
    l.exit_ok[5] = true;
    l.entry_ok[3] = true;
    l.purity = 0.75;
    l.valid = true;
    graph_.links = {l};
  }
  std::vector<Candidate> Run(const Track& n) {
    std::vector<const Track*> others;
    for (const Track& t : tracks_) others.push_back(&t);
    return Handoff(&graph_, n, others);
  }
  Graph graph_;
};

TEST_F(HandoffTest, NamesPeopleWhoseLastTrackFitsALink) {
  tracks_.reserve(16);
  Add("q", "a", kTen - 30 * kSecond);  // ends 25 s before: outside the window
  Add("p", "a", kTen - 20 * kSecond);  // ends 15 s before
  Add("r", "a", kTen - 20 * kSecond);  // r's latest is on b itself
  Add("r", "b", kTen - 10 * kSecond);
  Add("s", "a", kTen - 18 * kSecond).exit = Cell(8);  // leaves through another cell
  Track& n = Add("", "b", kTen);
  std::vector<Candidate> c = Run(n);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].person, "p");
  EXPECT_EQ(c[0].from, "a");
  EXPECT_EQ(c[0].gap_ns, 15 * kSecond);
  EXPECT_EQ(c[0].purity, 0.75);

  Track bare = n;
  bare.has_entry = false;
  EXPECT_TRUE(Run(bare).empty());
  EXPECT_TRUE(Handoff(nullptr, n, {}).empty());
  graph_.links[0].valid = false;
  EXPECT_TRUE(Run(n).empty());
}

TEST_F(HandoffTest, WindowIsInWholeMilliseconds) {
  tracks_.reserve(4);
  Track& p = Add("p", "a", kTen - 20 * kSecond);
  Track& n = Add("", "b", p.end_ns + 12'999'900'000);  // 12.9999 s: 12999 ms
  EXPECT_TRUE(Run(n).empty());
  n.start_ns = p.end_ns + 13 * kSecond;
  EXPECT_EQ(Run(n).size(), 1u);
  n.start_ns = p.end_ns + 20'000'999'999;  // 20000 ms
  EXPECT_EQ(Run(n).size(), 1u);
}

TEST(GraphLearnTest, RecoversTheHouseholdsRoutes) {
  HouseholdOptions ho;
  ho.days = 10;
  ho.cameras = 4;
  Household h = SimulateHousehold(ho);
  Graph g = LearnGraph(h.tracks);
  // Other people's arrivals can lift a far bin just over its chance level
  // (two deviations, nine bins, twelve pairs); most windows stay tight.
  int tight = 0;
  for (const Link& l : g.links) {
    if (l.from == "enrolled" || l.to == "enrolled") continue;
    bool route = l.to == "cam" + std::to_string((l.from[3] - '0' + 1) % 4);
    SCOPED_TRACE(l.from + ">" + l.to);
    EXPECT_EQ(l.valid, route);
    if (!route) continue;
    EXPECT_LE(l.lo_ms, 20000);
    EXPECT_GE(l.hi_ms, 30000);
    EXPECT_GE(l.lo_ms, 10000);
    tight += l.hi_ms <= 40000;
    EXPECT_EQ(l.exit_ok, (Cells{false, false, false, false, false, true}));
    EXPECT_EQ(l.entry_ok, (Cells{false, false, false, true}));
    EXPECT_GT(l.purity, 0.8);
  }
  EXPECT_GE(tight, 3);
  std::string text = WriteGraph(g);
  EXPECT_EQ(WriteGraph(ReadGraph(text)), text);
}

TEST(GraphJsonTest, DropsBadLinksAndRefusesBadGraphs) {
  Graph g;
  Link good{"a", "b", 3, 4.5, 0.5, 17500, 32500};
  good.exit_ok[5] = good.entry_ok[3] = true;
  good.purity = 1;
  good.valid = true;
  g.links = {good, good, good};
  g.links[1].from = "c";
  json::Json j = json::Parse(WriteGraph(g));
  using Edit = std::function<void(json::Json&)>;
  Edit bad_links[] = {
      [](json::Json& l) { l["exit_ok"].erase(8); }, [](json::Json& l) { l["entry_ok"][0] = nullptr; },
      [](json::Json& l) { l["observed"] = -1; },    [](json::Json& l) { l["purity"] = 1.5; },
      [](json::Json& l) { l["hi_ms"] = 600001; },   [](json::Json& l) { l["lo_ms"] = 40000; },
      [](json::Json& l) { l["to"] = l["from"]; },   [](json::Json& l) { l["labelled"] = "3"; },
      [](json::Json& l) { l["extra"] = 1; },
  };
  for (size_t i = 0; i < std::size(bad_links); ++i) {
    json::Json edited = j;
    bad_links[i](edited["links"][1]);
    Graph back = GraphFromJson(edited);
    ASSERT_EQ(back.links.size(), 2u) << i;
    EXPECT_EQ(back.links[1].from, "a");
  }
  Edit bad_graphs[] = {
      [](json::Json& v) { v["horizon_ms"] = 300000; },
      [](json::Json& v) { v["links"] = json::Json::object(); },
      [](json::Json& v) { v["nodes"] = 1; },
      [](json::Json& v) { v = json::Json::array(); },
  };
  for (size_t i = 0; i < std::size(bad_graphs); ++i) {
    json::Json edited = j;
    bad_graphs[i](edited);
    EXPECT_THROW(GraphFromJson(edited), Error) << i;
  }
  std::string many = R"({"links":[)";
  for (size_t i = 0; i <= kMaxLinks; ++i) many += i ? ",0" : "0";
  EXPECT_THROW(ReadGraph(many + R"(],"horizon_ms":600000})"), Error);
  EXPECT_THROW(ReadGraph(R"({"links":[],"horizon_ms":600000} x)"), Error);
}

}  // namespace
}  // namespace tavrel::xcam
