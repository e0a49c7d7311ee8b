#include "recording/names.h"

#include <gtest/gtest.h>

namespace tavrel::recording {
namespace {

TEST(NamesTest, CameraFolders) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Front door: porch?", "Front door porch"},
      {"Yard<1>", "Yard1"},
      {"  con.cam  ", "_con.cam"},
      {"COM1", "_COM1"},
      {"com10", "com10"},
      {"lpt9.x", "_lpt9.x"},
      {"...", "Camera rtsp@cam-1"},
      {"\\/:*", "Camera rtsp@cam-1"},
      {std::string("bad\xff\x01name"), "badname"},
      {std::string(59, 'a') + " b", std::string(59, 'a')},  // cut at 60, then the space goes
      {std::string(70, 'x'), std::string(60, 'x')},
      {"..hidden.", "hidden"},
      {"K\u00fcche", "K\u00fcche"},
  };
  for (const auto& c : cases) EXPECT_EQ(CameraFolder(c.name, "rtsp:cam-1"), c.want) << c.name;
}

TEST(NamesTest, SegmentAndClipPaths) {
  base::Zone utc;
  const int64_t at = (20515LL * 86400 + 14 * 3600 + 5 * 60 + 9) * 1000;  // 2026-03-03 14:05:09
  EXPECT_EQ(SegmentPath("Garden", at, utc, "sd"), "Recordings/Garden/2026-03-03/14-05-09 SD.mp4");
  EXPECT_EQ(SegmentPath("Garden", at, utc, "hd"), "Recordings/Garden/2026-03-03/14-05-09.mp4");
  EXPECT_EQ(ClipPath("Garden", "person_unknown", at, utc, 3), "Events/2026-03-03/14-05-09 Garden - stranger (3)");
  EXPECT_EQ(ClipPath("Garden", "loitering", at, utc, 1), "Events/2026-03-03/14-05-09 Garden - event");
  EXPECT_EQ(LabelKey("person_known"), "event.family_generic");
  EXPECT_EQ(LabelKey("loitering"), "event.loitering");
}

TEST(NamesTest, TheRepeatedHourCarriesItsOffset) {
  base::Zone berlin = base::Zone::Named("Europe/Berlin");  // 2025-10-26: 03:00 +0200 becomes 02:00 +0100
  const int64_t first_pass = (20387LL * 86400 + 30 * 60) * 1000;  // 00:30 UTC = 02:30 +0200
  EXPECT_EQ(ClockName(first_pass, berlin), "02-30-00+0200");
  EXPECT_EQ(ClockName(first_pass + 3600000, berlin), "02-30-00+0100");
  EXPECT_EQ(ClockName(first_pass - 3600000, berlin), "01-30-00");
  EXPECT_EQ(ClockName(first_pass, base::Zone::Named("America/New_York")), "20-30-00");
}

}  // namespace
}  // namespace tavrel::recording
