#include "tray_model.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tavrel::host {
namespace {

json::Json Status(int online, bool paused) {
  return {{"cameras", {{"enabled", 4}, {"online", online}}}, {"recording", {{"paused", paused}}}};
}

TEST(TrayModelTest, StatusLineCountsOnlineCameras) {
  const struct {
    std::string lang;
    std::optional<json::Json> status;
    std::string line;
    bool running;
  } cases[] = {
      {"en", Status(0, false), "Tavrelon running · 0 cameras", true},
      {"en", Status(1, false), "Tavrelon running · 1 camera", true},
      {"en", Status(3, false), "Tavrelon running · 3 cameras", true},
      {"vi", Status(1, false), "Tavrelon đang chạy · 1 camera", true},
      {"vi", Status(3, false), "Tavrelon đang chạy · 3 camera", true},
      {"en", std::nullopt, "Tavrelon is not running", false},
      {"vi", std::nullopt, "Tavrelon không chạy", false},
      {"VI", std::nullopt, "Tavrelon is not running", false},  // only "vi" exactly
  };
  for (const auto& c : cases) {
    const TrayView v = TrayViewFor(c.lang, c.status);
    EXPECT_EQ(v.status, c.line);
    EXPECT_EQ(v.running, c.running);
  }
}

TEST(TrayModelTest, PauseItemFollowsTheLastAnswer) {
  TrayView v = TrayViewFor("en", std::nullopt);
  EXPECT_FALSE(v.pause_enabled);
  EXPECT_EQ(v.pause, "Pause Recording");
  v = TrayViewFor("en", Status(2, true));
  EXPECT_TRUE(v.pause_enabled);
  EXPECT_TRUE(v.paused);
  EXPECT_EQ(v.pause, "Resume Recording");
  v = TrayViewFor("vi", Status(2, false));
  EXPECT_EQ(v.pause, "Tạm dừng ghi hình");
  // An answer of another shape still enables the item: the hub answered.
  v = TrayViewFor("en", json::Json("odd"));
  EXPECT_TRUE(v.pause_enabled);
  EXPECT_EQ(v.status, "Tavrelon running · 0 cameras");
}

TEST(TrayModelTest, EveryLabelHasBothLanguages) {
  for (const char* key : {"open", "code", "folder", "pause", "resume", "restart", "quit"}) {
    EXPECT_NE(TrayLabel(key, "en"), TrayLabel(key, "vi")) << key;
    EXPECT_NE(TrayLabel(key, "en"), key);
  }
  EXPECT_EQ(TrayLabel("quit", "vi"), "Thoát Tavrelon Host");
  EXPECT_EQ(TrayLabel("open", "en"), "Open Tavrelon Host");
}

}  // namespace
}  // namespace tavrel::host
