#include "vision/xcam/track_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/json.h"
#include "vision/xcam/json_fields.h"
#include "vision/xcam/time_text.h"

namespace tavrel::xcam {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(TimeTextTest, WritesUtcWithTheShortestFraction) {
  EXPECT_EQ(FormatTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(1'766'063'107 * kSecond + 250'000'000), "2025-12-18T13:05:07.25Z");
  EXPECT_EQ(FormatTime(1), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(FormatTime(-1), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeTextTest, ReadsOffsetsAndRefusesBadTimes) {
  EXPECT_EQ(ParseTime("2025-12-18T14:05:07.25+01:00"), 1'766'063'107 * kSecond + 250'000'000);
  EXPECT_EQ(ParseTime("1969-12-31T23:59:59.999999999Z"), -1);
  EXPECT_EQ(ParseTime("2025-12-18T08:05:07-05:00"), 1'766'063'107 * kSecond);
  for (const char* bad :
       {"", "2025-12-18", "2025-12-18 13:05:07Z", "2025-12-18T13:05:07", "2025-02-30T00:00:00Z", "2025-12-18T24:00:00Z",
        "2025-12-18T23:59:60Z", "2025-12-18T13:05:07.Z", "2025-12-18T13:05:07.1234567890Z", "2025-12-18T13:05:07+1:00",
        "2025-12-18T13:05:07Zx", "9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z", "2025-12-18T13:05:07+24:00"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
}

TEST(TrackJsonTest, BareTrackHasExactlySixKeys) {
  Track t;
  t.id = "t1";
  t.camera = "cam";
  t.start_ns = 10 * kSecond;
  t.end_ns = 12 * kSecond;
  EXPECT_EQ(WriteTrack(t), R"({"id":"t1","camera":"cam","start":"1970-01-01T00:00:10Z","end":"1970-01-01T00:00:12Z",)"
                           R"("entry":{"x":0.0,"y":0.0},"exit":{"x":0.0,"y":0.0}})");
}

Track FullTrack() {
  Track t;
  t.id = "t1";
  t.camera = "cam";
  t.start_ns = 1'766'063'107 * kSecond + 123'456'789;
  t.end_ns = t.start_ns + 5 * kSecond;
  t.entry = {0.25f, 0.9f};
  t.exit = {0.7f, 0.95f};
  t.has_entry = t.has_exit = true;
  t.person = "p1";
  t.tagged = true;
  t.by = "face";
  Sample s;
  s.at_ns = t.start_ns;
  s.deep.assign(768, 0.0360844f);
  s.colour.assign(144, 1.0f / 12);
  s.shape = {0.4f, 0.9f, -1, 0.6f, 1.2f, -1};
  s.facing = "front";
  s.box_h = 212.5f;
  s.gray = true;
  s.view = "high";
  s.elev = 41.5f;
  s.scene = 40.1f;
  s.shoulder_torso = 0.83f;
  t.samples = {s, s};
  t.gait = {1.5f, 0.6f, 0.3f, 0.9f};
  t.enrolled = true;
  t.open = true;
  return t;
}

TEST(TrackJsonTest, RoundTripKeepsEveryWrittenField) {
  Track t = FullTrack();
  std::string text = WriteTrack(t);
  Track back = ReadTrack(text);
  EXPECT_EQ(WriteTrack(back), text);
  EXPECT_EQ(back.start_ns, t.start_ns);
  EXPECT_EQ(back.samples[1].deep, t.samples[1].deep);
  EXPECT_EQ(back.samples[0].shoulder_torso, 0.83f);
  EXPECT_NE(text.find(R"("sh_torso":0.83)"), std::string::npos) << text;
}

TEST(TrackJsonTest, WriterRefusesNonFiniteValues) {
  float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<std::function<void(Track&)>> faults = {
      [&](Track& t) { t.samples[0].deep.Edit()[5] = nan; }, [&](Track& t) { t.samples[0].elev = nan; },
      [&](Track& t) { t.gait[0] = inf; }, [&](Track& t) { t.entry.x = nan; }};
  for (size_t i = 0; i < faults.size(); ++i) {
    Track t = FullTrack();
    faults[i](t);
    EXPECT_THROW(WriteTrack(t), Error) << i;
  }
}

// What the readers refuse the writers refuse too, so nothing is stored that
// cannot be read back; Storable tells the same of one sample beforehand.
TEST(TrackJsonTest, WritersRefuseWhatReadersRefuse) {
  float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::string long_text(kMaxText + 1, 'c');
  struct Fault {
    const char* what;
    std::function<void(Track&)> apply;
    bool in_sample;
  } faults[] = {
      {"300-byte camera id", [](Track& t) { t.camera.assign(300, 'c'); }, false},
      {"long id", [&](Track& t) { t.id = long_text; }, false},
      {"long person", [&](Track& t) { t.person = long_text; }, false},
      {"long by", [&](Track& t) { t.by = long_text; }, false},
      {"gait of 3", [](Track& t) { t.gait.resize(3); }, false},
      {"gait of 5", [](Track& t) { t.gait.push_back(1); }, false},
      {"too many samples", [](Track& t) { t.samples.resize(kMaxSamples + 1, t.samples[0]); }, false},
      {"long facing", [&](Track& t) { t.samples[1].facing = long_text; }, true},
      {"long view", [&](Track& t) { t.samples[1].view = long_text; }, true},
      {"deep of 700", [](Track& t) { t.samples[1].deep.resize(700); }, true},
      {"colour of 145", [](Track& t) { t.samples[1].colour.push_back(0); }, true},
      {"shape of 5", [](Track& t) { t.samples[1].shape.resize(5); }, true},
      {"NaN deep", [&](Track& t) { t.samples[1].deep.Edit()[7] = nan; }, true},
      {"infinite colour", [&](Track& t) { t.samples[1].colour.Edit()[0] = -inf; }, true},
      {"NaN shape", [&](Track& t) { t.samples[1].shape[2] = nan; }, true},
      {"infinite box height", [&](Track& t) { t.samples[1].box_h = inf; }, true},
      {"NaN scene", [&](Track& t) { t.samples[1].scene = nan; }, true},
      {"NaN shoulder ratio", [&](Track& t) { t.samples[1].shoulder_torso = nan; }, true},
  };
  for (const Fault& f : faults) {
    Track t = FullTrack();
    f.apply(t);
    EXPECT_THROW(WriteTrack(t), Error) << f.what;
    if (f.in_sample) {
      EXPECT_FALSE(Storable(t.samples[1])) << f.what;
    }
  }
  Track t = FullTrack();
  EXPECT_TRUE(Storable(t.samples[0]));
  EXPECT_TRUE(StorableGait(t.gait));
  EXPECT_TRUE(StorableGait({}));
  EXPECT_FALSE(StorableGait(std::vector<float>{1, 2, 3}));
  EXPECT_FALSE(StorableGait(std::vector<float>{1, 2, nan, 3}));
  // At the bound everything is written and read back.
  t.camera.assign(kMaxText, 'c');
  t.samples[0].facing.assign(kMaxText, 'f');
  EXPECT_EQ(ReadTrack(WriteTrack(t)).camera, t.camera);
}

TEST(TrackJsonTest, ReaderRefusesBadRecords) {
  std::string good = WriteTrack(FullTrack());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string cases[] = {
      with(R"("gait":[1.5,)", R"("gait":[)"),                                                // 3 gait values
      with(R"("shape":[0.4,)", R"("shape":[0.4,0.4,)"),                                      // 7 shape values
      with(R"("gait":[1.5,)", R"("gait":[NaN,)"),                                            // NaN as text
      with(R"("gait":[1.5,)", R"("gait":[1e400,)"),                                          // overflows a double
      with(R"("gait":[1.5,)", R"("gait":[1e39,)"),                                           // overflows a float
      with(R"("gait":[1.5,)", R"("gait":["1.5",)"),                                          // wrong type
      with(R"("person":"p1")", R"("person":1)"),                                             // wrong type
      with(R"("open":true)", R"("open":1)"),                                                 // wrong type
      with(R"("samples":[)", R"("samples":{"a":[)"),                                         // not a list
      with(R"("end":"2025-12-18T13:05:12.123456789Z")", R"("end":"2025-12-18T13:05:00Z")"),  // end before start
      with(R"("start":"2025-12-18T13:05:07.123456789Z")", R"("start":"yesterday")"),
      with(R"("id":"t1",)", ""),                           // fine: missing keys are zero
      with(R"("open":true)", R"("open":true,"extra":1)"),  // unknown key
      with(R"("facing":"front")", R"("facing":"front","colour_x":[])"),
      R"([])",
      R"({"id":"t1"})",  // not an object; no times
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (i == 11) {
      EXPECT_NO_THROW(ReadTrack(cases[i]));
      continue;
    }
    EXPECT_THROW(ReadTrack(cases[i]), Error) << i << ": " << cases[i].substr(0, 80);
  }
  std::string many = R"({"id":"t","camera":"c","start":"1970-01-01T00:00:00Z","end":"1970-01-01T00:00:00Z",)"
                     R"("entry":{"x":0,"y":0},"exit":{"x":0,"y":0},"samples":[)";
  for (size_t i = 0; i <= kMaxSamples; ++i) many += std::string(i ? "," : "") + R"({"at":"1970-01-01T00:00:00Z"})";
  EXPECT_THROW(ReadTrack(many + "]}"), Error);
}

TEST(TrackDayTest, TakesTheLocalDateInTheZone) {
  base::Zone berlin = base::Zone::Named("Europe/Berlin");
  Track t;
  // 2025-03-29T22:59:59.999Z is 23:59:59.999 in Berlin (UTC+1).
  t.start_ns = *ParseTime("2025-03-29T22:59:59.999999999Z");
  EXPECT_EQ(t.Day(berlin), "2025-03-29");
  EXPECT_EQ(t.Day(base::Zone()), "2025-03-29");
  t.start_ns += 1;
  EXPECT_EQ(t.Day(berlin), "2025-03-30");
  // Across the spring change (02:00 becomes 03:00 on 2025-03-30): 23:30 UTC
  // that evening is 00:30 on the 31st in CEST.
  t.start_ns = *ParseTime("2025-03-30T22:30:00Z");
  EXPECT_EQ(t.Day(berlin), "2025-03-31");
  EXPECT_EQ(t.Day(base::Zone()), "2025-03-30");
  t.start_ns = -1;
  EXPECT_EQ(t.Day(base::Zone()), "1969-12-31");
}

}  // namespace
}  // namespace tavrel::xcam
