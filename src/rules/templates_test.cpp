#include "rules/templates.h"

#include <gtest/gtest.h>

#include "rules/test_support.h"

namespace tavrel::rules {
namespace {

TEST(TemplatesTest, VarsOfAnOccurrence) {
  Occurrence o;
  o.kind = "person_unresolved";
  o.confidence = 0.876f;
  o.camera = "Gate";
  o.did = "cam1";
  base::Zone berlin = base::Zone::Named("Europe/Berlin");
  o.time_ms = testing::At(berlin, "2025-07-01 08:09");
  Vars v = VarsOf(o, berlin);
  EXPECT_EQ(v.size(), 14u);
  EXPECT_EQ(v["event"], "person_any");
  EXPECT_EQ(v["confidence"], "0.88");
  EXPECT_EQ(v["time"], "2025-07-01T08:09:00+02:00");
  EXPECT_EQ(v["camera"], "Gate");
  EXPECT_EQ(v["person"], "");
  EXPECT_EQ(VarsOf(o, base::Zone())["time"], "2025-07-01T06:09:00Z");
  EXPECT_EQ(VarsOf(o, base::Zone::Named("America/New_York"))["time"], "2025-07-01T02:09:00-04:00");
  o.time_ms = -1000;  // before 1970
  EXPECT_EQ(VarsOf(o, base::Zone())["time"], "1969-12-31T23:59:59Z");
}

TEST(TemplatesTest, RenderSubstitutesAndEscapesOnlyValues) {
  Vars v = {{"person", "Ann"}, {"camera", "Gate & <b>"}};
  EXPECT_EQ(Render("Hello {{ person }} at {{camera}}", v), "Hello Ann at Gate & <b>");
  EXPECT_EQ(Render("a{{missing}}b", v), "ab");
  EXPECT_EQ(Render("x {{ person", v), "x {{ person");
  EXPECT_EQ(Render("}} {{person}}", v), "}} Ann");
  EXPECT_EQ(Render("<{{camera}}>", v, JSONEscape), "<Gate \\u0026 \\u003cb\\u003e>");
}

TEST(TemplatesTest, Escapers) {
  EXPECT_EQ(URLEscape("a b&c"), "a+b%26c");
  EXPECT_EQ(URLEscape("~._-\xff"), "~._-%FF");
  EXPECT_EQ(HeaderEscape(std::string("a\nb\rc\0d", 7)), "a b c d");
  EXPECT_EQ(JSONEscape("q\"\\\n\x01 \u2028\u2029"), "q\\\"\\\\\\n\\u0001 \\u2028\\u2029");
  EXPECT_EQ(JSONEscape("bad\xff"), "bad\uFFFD");
  EXPECT_EQ(SpeechEscape(std::string(100, 'n')), std::string(64, 'n'));
  EXPECT_EQ(SpeechEscape("a[[x]]b"), "a x b");
  EXPECT_EQ(SpeechEscape(" \tname\xc2\x85 "), "name");  // U+0085 is a control
  // 64 characters of two bytes each are never cut inside a character.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\u00e9";
  EXPECT_EQ(SpeechEscape(wide).size(), 128u);
}

TEST(TemplatesTest, SpeechTextCollapsesSpacesAndCuts) {
  Action a;
  a.text = "Hello  {{person}}\n\n at [[gate]]  ";
  Vars v = {{"person", "Ann\tLee"}};
  EXPECT_EQ(SpeechText(v, a), "Hello Ann Lee at gate");
  a.text = std::string(500, 'x');
  EXPECT_EQ(SpeechText(v, a).size(), 400u);
}

}  // namespace
}  // namespace tavrel::rules
