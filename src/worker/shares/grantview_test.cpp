#include "worker/shares/grantview.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "rules/schedule.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

using testing::GrantFixture;

class GrantViewTest : public ::testing::Test, public GrantFixture {
 protected:
  sharing::testing::TestKey viewer_;
};

// The instant of a Berlin wall time on a date.
int64_t Berlin(const char* date, int hour, int minute) {
  static const base::Zone berlin = base::Zone::Named("Europe/Berlin");
  return berlin.Instant(*rules::ParseDate(date), hour * 3600 + minute * 60);
}

TEST_F(GrantViewTest, UsableOnlyBeforeItsEndInsideItsWindowAndWhileStoredActive) {
  ctx.zone = base::Zone::Named("Europe/Berlin");
  const int64_t now_s = clock.NowMs() / 1000;
  auto g = Share(viewer_.Public(), {"rtsp:a"}, {"live"});
  EXPECT_TRUE(GrantUsable(ctx, g, clock.NowMs()));

  struct Case {
    const char* name;
    int64_t not_after;
    const char* schedule;
    int64_t at_ms;
    bool usable;
  } cases[] = {
      {"ends next second", now_s + 1, "", now_s * 1000 + 999, true},
      {"ends this second", now_s, "", now_s * 1000, false},
      // 2026-12-18 is a Friday; the window opened on Friday runs into Saturday.
      {"friday 23:00", 0, "22:00-06:00/5", Berlin("2026-12-18", 23, 0), true},
      {"saturday 05:59", 0, "22:00-06:00/5", Berlin("2026-12-19", 5, 59), true},
      {"saturday 23:00", 0, "22:00-06:00/5", Berlin("2026-12-19", 23, 0), false},
      {"friday 05:00", 0, "22:00-06:00/5", Berlin("2026-12-18", 5, 0), false},
      // 05:30 UTC, inside the window in UTC: the configured zone decides.
      {"saturday 06:30", 0, "22:00-06:00/5", Berlin("2026-12-19", 6, 30), false},
  };
  for (const auto& c : cases) {
    auto timed = g;
    timed.not_after = c.not_after;
    timed.schedule = c.schedule;
    EXPECT_EQ(GrantUsable(ctx, timed, c.at_ms), c.usable) << c.name;
  }
  g.schedule = "22:00-06:00/5";
  ctx.zone = base::Zone();
  EXPECT_TRUE(GrantUsable(ctx, g, Berlin("2026-12-19", 6, 30)));
}

TEST_F(GrantViewTest, ReplacedRevokedBlockedOrUnreadableGrantsStopAtOnce) {
  auto g = Share(viewer_.Public(), {"rtsp:a"}, {"live"});
  GrantView view(ctx, g, "local", clock.NowMs());
  ASSERT_TRUE(view.Valid(clock.NowMs()));

  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  } cases[] = {
      {"replaced", [&] { Share(viewer_.Public(), {"rtsp:a"}, {"live"}, "g1", 2); },
       [&] { Store(g); }},
      {"revoked",
       [&] {
         auto row = store::GetGrant(*store, "g1");
         row.state = "revoked";
         store::PutGrant(*store, row);
       },
       [&] { Store(g); }},
      {"blocked", [&] { store::SetGrantBlocked(*store, "g1", true, 1); },
       [&] { store::SetGrantBlocked(*store, "g1", false, 1); }},
      {"deleted", [&] { store::ClearGrants(*store); }, [&] { Store(g); }},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_FALSE(view.Valid(clock.NowMs())) << c.name;
    c.undo();
    EXPECT_TRUE(view.Valid(clock.NowMs())) << c.name;
  }
  store->Close();
  EXPECT_FALSE(view.Valid(clock.NowMs()));
  EXPECT_TRUE(view.Cameras().empty());
}

TEST_F(GrantViewTest, CamerasExistEnabledOnceSorted) {
  AddCamera("rtsp:b");
  AddCamera("rtsp:a");
  AddCamera("rtsp:off", false);
  AddCamera("rtsp:group_only");
  store::PutCameraGroup(*store, {"cg_0123456789abcdef", "Hall", {"rtsp:a", "rtsp:group_only"}, 0});
  auto g = Share(viewer_.Public(), {"rtsp:a", "rtsp:b", "rtsp:gone", "rtsp:off"}, {"live"});
  g.groups = {"cg_0123456789abcdef", "cg_ffffffffffffffff"};
  GrantView view(ctx, g, "local", clock.NowMs());
  EXPECT_EQ(view.Cameras(), (std::vector<std::string>{"rtsp:a", "rtsp:b", "rtsp:group_only"}));
  EXPECT_TRUE(view.Allows("rtsp:group_only"));
  EXPECT_FALSE(view.Allows("rtsp:off"));
  EXPECT_FALSE(view.Allows("rtsp:gone"));
  EXPECT_FALSE(view.Allows("rtsp:A"));
  // A store that cannot answer gives nothing.
  store->Close();
  EXPECT_FALSE(view.Allows("rtsp:a"));
  EXPECT_FALSE(view.Allows("rtsp:group_only"));
}

TEST_F(GrantViewTest, WordsOpenTheirRouteSets) {
  struct Case {
    std::vector<std::string> perms;
    const char* route;
    bool granted;
  } cases[] = {
      {{"alerts", "live"}, "POST /v1/alerts/{id}/ack", true},
      {{"live", "notify"}, "PUT /v1/devices/{device_id}/notify-key", true},
      {{"live"}, "PUT /v1/cameras/{did}/mute", false},
      {{"alerts", "live"}, "POST /v1/cameras/{did}/talk", true},
      {{"live", "notify"}, "POST /v1/cameras/{did}/talk", false},
      {{"live", "settings"}, "POST /v1/cameras/{did}/ptz/move", true},
      {{"alerts", "live"}, "POST /v1/cameras/{did}/ptz/move", false},
      {{"live", "settings"}, "PUT /v1/cameras/{did}", true},
      {{"alerts", "live", "names", "notify", "people", "playback", "settings"}, "GET /v1/rules", false},
      {{"live", "rules"}, "GET /v1/rules", true},
      {{"live", "names", "people"}, "POST /v1/events/tags", true},
      {{"alerts", "live"}, "GET /v1/incidents", true},
      // No word opens an owner route, nor the layouts.
      {{"alerts", "live", "names", "notify", "people", "playback", "rules", "settings"}, "GET /v1/owner/account-key",
       false},
      {{"alerts", "live", "names", "notify", "people", "playback", "rules", "settings"}, "GET /v1/layouts", false},
  };
  for (const auto& c : cases) {
    sharing::Grant g;
    g.perms = c.perms;
    GrantView view(ctx, g, "local", 0);
    EXPECT_EQ(view.GrantedRoute(c.route), c.granted) << c.route << " with " << c.perms.size() << " words";
  }
}

TEST_F(GrantViewTest, FiltersLiveStateItems) {
  AddCamera("rtsp:a");
  AddCamera("rtsp:b");
  struct Case {
    const char* name;
    std::vector<std::string> perms;
    const char* item;
    std::optional<std::string> seen;  // re-encoded; nullopt: not sent
  } cases[] = {
      {"check-ins never", {"alerts", "live", "names", "playback"}, R"({"type":"checkin","did":"rtsp:a"})", std::nullopt},
      {"events need playback", {"alerts", "live", "names"}, R"({"kind":"motion","did":"rtsp:a"})", std::nullopt},
      {"events of a shared camera, named",
       {"live", "names", "playback"},
       R"({"kind":"motion","did":"rtsp:a","alert":{"x":1},"actions":[1],"person":{"id":"p1"},"groups":["g"]})",
       R"({"did":"rtsp:a","groups":["g"],"kind":"motion","person":{"id":"p1"}})"},
      {"events of a shared camera, redacted",
       {"live", "playback"},
       R"({"kind":"motion","did":"rtsp:a","person":{"id":"p1"},"people":[{"id":"p1"},{"id":"p2"}],"groups":["g"],"identity":"Ann"})",
       R"({"did":"rtsp:a","groups":[],"identity":null,"kind":"motion","people":[{"known":true},{"known":true}],"person":{"known":true}})"},
      {"the owner's feedback, even with every word",
       {"alerts", "live", "names", "people", "playback"},
       R"({"did":"rtsp:a","feedback":{"verdict":"wrong"},"alert":null})",
       R"({"did":"rtsp:a","feedback":null})"},
      {"no person stays none", {"live", "playback"}, R"({"did":"rtsp:a","person":null,"people":7})",
       R"({"did":"rtsp:a","groups":[],"identity":null,"people":[],"person":null})"},
      {"events of another camera", {"live", "playback"}, R"({"did":"rtsp:c"})", std::nullopt},
      {"events without a camera", {"live", "playback"}, R"({"kind":"motion"})", std::nullopt},
      {"a camera id that is no text", {"live", "playback"}, R"({"did":7})", std::nullopt},
      {"incidents need alerts", {"live", "names", "playback"}, R"({"type":"incident","cameras":["rtsp:a"]})",
       std::nullopt},
      {"an incident with one shared camera of two",
       {"alerts", "live", "names"},
       R"({"type":"incident","cameras":["rtsp:c","rtsp:b"],"alerts":[{"accounts":["x"],"at":1},2],"ack":{"by":{"role":"owner","device":"d1"}},"tracks":[{"person_id":"p1"}]})",
       R"({"ack":{"by":{"role":"owner"}},"alerts":[{"at":1},2],"cameras":["rtsp:c","rtsp:b"],"tracks":[{"person_id":"p1"}],"type":"incident"})"},
      {"a zone item without names",
       {"alerts", "live"},
       R"({"type":"restricted_zone","cameras":["rtsp:a"],"ack":{"by":{"role":"viewer","account":"v"}},"tracks":[{"person_id":"p1"},3],"actions":[1]})",
       R"({"ack":{"by":{"account":"v","role":"viewer"}},"actions":[1],"cameras":["rtsp:a"],"tracks":[{"person_id":null},3],"type":"restricted_zone"})"},
      {"an incident of no shared camera", {"alerts", "live"}, R"({"type":"incident","cameras":["rtsp:c",1]})",
       std::nullopt},
      {"an incident without cameras", {"alerts", "live"}, R"({"type":"incident","cameras":"rtsp:a"})", std::nullopt},
      {"not an object", {"live", "playback"}, R"(["rtsp:a"])", std::nullopt},
      {"not JSON", {"live", "playback"}, R"({"did":)", std::nullopt},
  };
  for (const auto& c : cases) {
    sharing::Grant g;
    g.cameras = {"rtsp:a", "rtsp:b"};
    g.perms = c.perms;
    GrantView view(ctx, g, "local", 0);
    EXPECT_EQ(view.Event(c.item), c.seen) << c.name;
  }
  sharing::Grant g;
  g.cameras = {"rtsp:a", "rtsp:gone"};
  GrantView view(ctx, g, "local", 0);
  const live::ViewFilter& filter = view;
  EXPECT_TRUE(filter.Camera("rtsp:a"));
  EXPECT_FALSE(filter.Camera("rtsp:b"));
  EXPECT_FALSE(filter.Camera("rtsp:gone"));
}

}  // namespace
}  // namespace tavrel::worker
