#include "analysis/notification.h"

#include <gtest/gtest.h>

#include "analysis/line_crossing.h"
#include "base/names.h"

namespace tavrel::analysis {
namespace {

rules::Rule RuleOf(std::string trigger) {
  rules::Rule r;
  r.trigger.kind = std::move(trigger);
  return r;
}

rules::Occurrence Occ(std::string kind, std::string person = "", std::string label = "", std::string cls = "person") {
  rules::Occurrence o;
  o.kind = std::move(kind);
  o.event_id = "evt_1";
  o.camera = "Porch";
  o.person_id = person.empty() ? "" : "per_" + person;
  o.person = std::move(person);
  o.label = std::move(label);
  o.class_ = std::move(cls);
  return o;
}

TEST(NotificationTest, KeysKindsCategoriesAndCollapseIds) {
  struct Case {
    const char* name;
    const char* trigger;
    rules::Occurrence occ;
    bool hide;
    std::string group;
    const char* category;
    const char* key;
    std::vector<std::string> args;
    const char* kind;
    std::string collapse;
  };
  rules::Occurrence early = Occ("person_unknown");
  early.early = true;
  // clang-format off
  const Case cases[] = {
      {"dog", "animal", Occ("animal", "", "dog", "animal"), false, "", "event", "event.pet.dog", {"Porch"}, "animal", ""},
      {"fox", "animal", Occ("animal", "", "fox", "animal"), false, "", "event", "event.animal", {"Porch"}, "animal", ""},
      {"vehicle", "vehicle", Occ("vehicle"), false, "", "event", "event.vehicle", {"Porch"}, "vehicle", ""},
      {"loiter", "loitering", Occ("loitering"), false, "", "event", "event.loitering", {"Porch"}, "person", ""},
      {"line car", "line_crossed", Occ("line_crossed", "", "car", "vehicle"), false, "", "event", "event.vehicle", {"Porch"}, "vehicle", ""},
      {"line person", "line_crossed", Occ("line_crossed"), false, "", "event", "event.person", {"Porch"}, "person", ""},
      {"known hidden", "person_known", Occ("person_known", "Ann"), true, "evt_d", "event", "event.family_generic", {"Porch"}, "family", "evt_d.family"},
      {"known nameless", "person_known", Occ("person_known"), false, "", "event", "event.family_generic", {"Porch"}, "family", ""},
      {"known", "person_known", Occ("person_known", "Ann"), false, "evt_d", "event", "event.family", {"Ann", "Porch"}, "family", "evt_d.family"},
      {"stranger", "person_unknown", Occ("person_unknown"), false, "", "stranger", "event.stranger", {"Porch"}, "stranger", "evt_1"},
      {"stranger early", "person_unknown", early, false, "", "stranger", "event.person", {"Porch"}, "stranger", "evt_1"},
      {"stranger unresolved", "person_unknown", Occ("person_unresolved"), false, "", "stranger", "event.person", {"Porch"}, "stranger", "evt_1"},
      {"any named", "person_any", Occ("person_any", "Ann"), false, "", "event", "event.family", {"Ann", "Porch"}, "family", ""},
      {"any hidden", "person_any", Occ("person_any", "Ann"), true, "", "event", "event.person", {"Porch"}, "person", ""},
      {"any", "person_any", Occ("person_any"), false, "", "event", "event.person", {"Porch"}, "person", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    PushNames names{.hide = [&] { return ++asked, c.hide; }, .person_name = {}};
    cloud::Notification n = NotificationOf(c.group, {}, RuleOf(c.trigger), c.occ, names);
    EXPECT_EQ(n.category, c.category);
    EXPECT_EQ(n.event_id, "evt_1");
    EXPECT_EQ(n.loc_key, c.key);
    EXPECT_EQ(n.loc_args, c.args);
    EXPECT_EQ(n.kind, c.kind);
    EXPECT_EQ(n.collapse_id, c.collapse);
    EXPECT_FALSE(n.silent);
    // Asked only where a name could be shown.
    EXPECT_EQ(asked > 0, std::string(c.trigger) == "person_known" ||
                             (std::string(c.trigger) == "person_any" && !c.occ.person.empty()));
  }
}

TEST(NotificationTest, GroupNamesTheDisplayedEventsPeople) {
  PushNames names{.hide = {}, .person_name = [](const std::string& id) {
                    return id == "per_bob" ? std::string("Bob") : id == "per_ann2" ? std::string("Ann") : "";
                  }};
  cloud::Notification n = NotificationOf("evt_d", {"per_Ann", "per_bob", "per_ann2", "per_nobody"},
                                         RuleOf("person_known"), Occ("person_known", "Ann"), names);
  EXPECT_EQ(n.loc_args, (std::vector<std::string>{"Ann & Bob", "Porch"}));
  EXPECT_EQ(GroupNames({"per_x"}, Occ("person_known", "Ann"), {}), "Ann");
}

TEST(JoinNamesTest, JoinsAndCutsAtWholeCodePoints) {
  EXPECT_EQ(JoinNames({}), "");
  EXPECT_EQ(JoinNames({"Ann"}), "Ann");
  EXPECT_EQ(JoinNames({"Ann", "Bob"}), "Ann & Bob");
  EXPECT_EQ(JoinNames({"Ann", "Bob", "Cy"}), "Ann, Bob & Cy");
  EXPECT_EQ(JoinNames({"Ann", "Bob", "Cy", "Di"}), "Ann, Bob, Cy +1");
  EXPECT_EQ(JoinNames({"Ann", "Bob", "Cy", "Di", "Ed"}), "Ann, Bob, Cy +2");
  const std::string seventy(70, 'a');
  const std::string cut = JoinNames({seventy, seventy, seventy, seventy});
  EXPECT_EQ(base::CountCodePoints(cut), 200u);
  EXPECT_EQ(cut, (seventy + ", " + seventy + ", " + seventy).substr(0, 199) + "\u2026");
  // Two-byte letters: the cut never splits one.
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "\u00e9";
  const std::string w = JoinNames({wide});
  EXPECT_TRUE(base::ValidUtf8(w));
  EXPECT_EQ(base::CountCodePoints(w), 200u);
  // Invalid UTF-8 counts a byte a character and never throws.
  const std::string bad(300, '\xff');
  EXPECT_EQ(JoinNames({bad}).size(), 199u + 3u);
}

TEST(LineCrossingTest, SidesNeedThreePointsAndCrossingsTheSegment) {
  const LinePoint a{0.5, 0.0}, b{0.5, 1.0};
  auto walk = [](std::vector<std::pair<float, float>> pts, const LinePoint& a, const LinePoint& b) {
    LineCrossing s;
    std::vector<std::pair<int, bool>> out;  // (side, crossed) at each change
    int64_t t = 0;
    for (auto [x, y] : pts) {
      auto r = s.Step({.ts_ms = t++, .x = x, .y = y, .box = {}}, a, b);
      if (r.changed) out.emplace_back(s.Side(), r.crossed);
    }
    return out;
  };
  using V = std::vector<std::pair<int, bool>>;
  // Alternating on every point never confirms a new side.
  EXPECT_EQ(walk({{0.4, 0.5}, {0.4, 0.5}, {0.4, 0.5}, {0.6, 0.5}, {0.4, 0.5}, {0.6, 0.5}, {0.4, 0.5}}, a, b),
            (V{{1, false}}));
  // First side without a crossing, then a real one (x grows: left of a
  // downward line is +1 in picture coordinates).
  EXPECT_EQ(walk({{0.4, 0.5}, {0.4, 0.5}, {0.4, 0.5}, {0.6, 0.5}, {0.6, 0.5}, {0.6, 0.5}}, a, b),
            (V{{1, false}, {-1, true}}));
  // Around the end of a short segment: the side changes, nothing crosses.
  EXPECT_EQ(walk({{0.4, 0.1}, {0.4, 0.1}, {0.4, 0.1}, {0.6, 0.1}, {0.6, 0.1}, {0.6, 0.1}}, {0.5, 0.4}, {0.5, 0.6}),
            (V{{1, false}, {-1, false}}));
  // On the line counts as -1; parallel moves never cross.
  EXPECT_EQ(SideOf(0.5, 0.3, a, b), -1);
  EXPECT_FALSE(CrossesSegment(0.4f, 0.1f, 0.4f, 0.9f, a, b));
}

}  // namespace
}  // namespace tavrel::analysis
