#include "worker/liveview/layouts.h"

#include <gtest/gtest.h>

#include "live/rtc_errors.h"
#include "store/store.h"
#include "worker/cameras/camera_access.h"
#include "worker/hub/service_testing.h"
#include "worker/liveview/live_view.h"

namespace tavrel::worker {
namespace {

json::Json Tile(const std::string& did, int64_t x, int64_t y, int64_t w, int64_t h) {
  return {{"did", did}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

json::Json Custom(int64_t columns, int64_t rows, json::Json tiles) {
  return {{"mode", "custom"}, {"custom", {{"columns", columns}, {"rows", rows}, {"tiles", std::move(tiles)}}}};
}

json::Json Grid(int64_t columns, std::vector<std::string> order) {
  return {{"mode", "grid"}, {"grid", {{"columns", columns}, {"order", order}}}};
}

std::vector<std::string> Cameras(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("cam" + std::to_string(i));
  return ids;
}

TEST(CheckLayoutTest, RefusalsAndTheTileTheyName) {
  const std::string grid = "grid needs 1 to 6 columns and at most 64 distinct cameras";
  const std::string custom = "custom needs 1 to 24 columns and rows, at most 32 tiles";
  json::Json full = json::Json::array();  // 32 tiles of 3 by 6 cells (24 of 24 by 24)
  for (int i = 0; i < 32; ++i) full.push_back(Tile("cam" + std::to_string(i), (i % 8) * 3, (i / 8) * 6, 3, 6));
  json::Json too_many = full;
  too_many.push_back(Tile("extra", 0, 0, 1, 1));
  struct Case {
    const char* name;
    json::Json layout;
    std::string message;
    std::optional<size_t> index;
  } cases[] = {
      {"GridOk", Grid(6, Cameras(64)), "", {}},
      {"GridNoOrder", Grid(1, {}), "", {}},
      {"GridZeroColumns", Grid(0, {}), grid, {}},
      {"GridSevenColumns", Grid(7, {}), grid, {}},
      {"Grid65Cameras", Grid(2, Cameras(65)), grid, {}},
      {"GridSameCameraTwice", Grid(2, {"101", "mihome:101"}), grid, {}},
      {"GridBadCamera", Grid(2, {"bad id"}), grid, {}},
      {"GridMissing", {{"mode", "grid"}}, grid, {}},
      {"CustomFull", Custom(24, 24, full), "", {}},
      {"Custom25Rows", Custom(24, 25, json::Json::array()), custom, {}},
      {"Custom33Tiles", Custom(24, 24, too_many), custom, {}},
      {"CustomZeroColumns", Custom(0, 2, json::Json::array()), custom, {}},
      {"TileOutside", Custom(2, 2, {Tile("a", 0, 0, 1, 1), Tile("b", 1, 0, 2, 1)}), "a tile is outside the grid", 1},
      {"TileNegative", Custom(2, 2, {Tile("a", -1, 0, 1, 1)}), "a tile is outside the grid", 0},
      {"TileHuge", Custom(24, 24, {Tile("a", INT64_MAX, 0, INT64_MAX, 1)}), "a tile is outside the grid", 0},
      {"TileHugeWidth", Custom(24, 24, {Tile("a", 1, 0, INT64_MAX, 1)}), "a tile is outside the grid", 0},
      {"TileEmpty", Custom(2, 2, {Tile("a", 0, 0, 0, 1)}), "a tile is outside the grid", 0},
      {"TilesOverlap", Custom(2, 2, {Tile("a", 0, 0, 2, 1), Tile("b", 1, 0, 1, 2)}), "tiles overlap", 1},
      // Bounds and overlaps are checked for every tile first.
      {"SameCameraAfterBounds", Custom(2, 2, {Tile("a", 0, 0, 1, 1), Tile("mihome:a", 1, 0, 1, 1), Tile("c", 3, 0, 1, 1)}),
       "a tile is outside the grid", 2},
      {"SameCamera", Custom(2, 2, {Tile("a", 0, 0, 1, 1), Tile("mihome:a", 1, 0, 1, 1)}), "tiles need distinct camera ids",
       {}},
      {"SingleOk", {{"mode", "single"}, {"single", {{"did", "rtsp:cam1"}}}}, "", {}},
      {"SingleBad", {{"mode", "single"}, {"single", {{"did", ""}}}}, "single needs a did", {}},
      {"SingleMissing", {{"mode", "single"}}, "single needs a did", {}},
      {"OtherMode", {{"mode", "wall"}}, "mode is single, grid or custom", {}},
  };
  for (const auto& c : cases) {
    Layout l = DecodeLayout(c.layout);
    LayoutProblem p = CheckLayout(l);
    EXPECT_EQ(p.message, c.message) << c.name;
    EXPECT_EQ(p.index, c.index) << c.name;
  }
}

TEST(CheckLayoutTest, ReadingIsStrict) {
  for (const char* body : {R"({"mode":"grid","grid":{"columns":1.5}})", R"({"mode":"grid","grid":{"columns":1e30}})",
                           R"({"mode":"grid","grid":{"columns":18446744073709551616}})",
                           R"({"mode":"grid","grid":{"columns":2,"rows":1}})", R"({"mode":"grid","extra":1})",
                           R"({"mode":"custom","custom":{"columns":2,"rows":2,"tiles":[{"did":"a","x":0,"y":0,"w":1}]}})",
                           R"({"mode":"grid","grid":{"columns":2,"order":"a"}})", R"([])"}) {
    EXPECT_THROW(DecodeLayout(json::Parse(body)), json::DecodeError) << body;
  }
}

TEST(CheckLayoutTest, NormalisesOnlyTheModesMember) {
  Layout l = DecodeLayout(json::Parse(
      R"({"mode":"grid","grid":{"columns":2,"order":["mihome:1","rtsp:x"]},"single":{"did":"mihome:9"}})"));
  EXPECT_EQ(CheckLayout(l).message, "");
  EXPECT_EQ(EncodeLayout(l), json::Parse(R"({"mode":"grid","grid":{"columns":2,"order":["1","rtsp:x"]},
                                           "single":{"did":"mihome:9"}})"));
}

// Cameras no layout route asks for.
class NoCameras final : public CameraAccess {
 public:
  provider::Provider* ProviderOf(std::string_view) const override { return nullptr; }
  std::shared_ptr<live::Stream> Source(std::string_view, std::string_view) override {
    throw live::StreamError("camera_not_found", "no cameras here");
  }
  std::shared_ptr<live::Stream> RunningStream(const std::string&) override { return nullptr; }
  live::StreamStatus CameraStream(const std::string&) override { return {}; }
  provider::Capabilities CapabilitiesOf(const store::Camera&) override { return {}; }
  std::vector<provider::Camera> EnabledCameras() override { return {}; }
};

// What the owner's state channels were handed.
class LayoutRecorder final : public StandInNeighbours {
 public:
  void PublishLayout(const std::string& layout_class, const std::string& layout_json) override {
    published.emplace_back(layout_class, layout_json);
  }
  std::vector<std::pair<std::string, std::string>> published;
};

// The live view alone over the service kit: no hub, no engine.
class LayoutRoutesTest : public ServiceKit {
 protected:
  void SetUp() override {
    view_ = std::make_unique<LiveView>(LiveViewOptions{&Store(), &clock_, dir_ / "data", &tasks_, &cameras_, nullptr,
                                                       ViewerContext{&Store(), {}, &clock_}, nullptr, nullptr, nullptr,
                                                       [this] { return nb_; }});
    RouteBindings b;
    view_->BindRoutes(b);
    mux_ = GatedMux(b);
  }

  NoCameras cameras_;
  std::shared_ptr<LayoutRecorder> nb_ = std::make_shared<LayoutRecorder>();
  std::unique_ptr<LiveView> view_;
};

TEST_F(LayoutRoutesTest, DefaultsStoreAndRefusals) {
  auto fresh = Call("GET", "/v1/layouts");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, json::Parse(R"({"compact":{"mode":"grid","grid":{"columns":1,"order":[]}},
                                        "regular":{"mode":"grid","grid":{"columns":2,"order":[]}}})"));

  auto put = Call("PUT", "/v1/layouts/regular", Custom(2, 2, {Tile("mihome:a", 0, 0, 1, 1)}).dump());
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body["custom"]["tiles"][0]["did"], "a");
  EXPECT_EQ(Call("GET", "/v1/layouts").body["regular"], put.body);
  // The owner's state channels get the stored form once.
  ASSERT_EQ(nb_->published.size(), 1u);
  EXPECT_EQ(nb_->published[0].first, "regular");
  EXPECT_EQ(json::Parse(nb_->published[0].second), put.body);

  auto wide = Call("PUT", "/v1/layouts/wide", Grid(1, {}).dump());
  EXPECT_EQ(wide.status, 404);
  EXPECT_EQ(wide.body["error"]["message"], "no such layout class");
  // The body is read before the class is looked at.
  EXPECT_EQ(Call("PUT", "/v1/layouts/wide", "{").status, 400);

  auto overlap = Call("PUT", "/v1/layouts/compact", Custom(2, 2, {Tile("a", 0, 0, 2, 2), Tile("b", 1, 1, 1, 1)}).dump());
  EXPECT_EQ(overlap.status, 422);
  EXPECT_EQ(overlap.body["error"]["code"], "invalid_layout");
  EXPECT_EQ(overlap.body["error"]["index"], 1);
  auto seven = Call("PUT", "/v1/layouts/compact", Grid(7, {}).dump());
  EXPECT_EQ(seven.status, 422);
  EXPECT_FALSE(seven.body["error"].contains("index"));
  // Refusals change nothing and publish nothing.
  EXPECT_EQ(nb_->published.size(), 1u);
  EXPECT_EQ(Call("GET", "/v1/layouts").body["compact"], json::Parse(R"({"mode":"grid","grid":{"columns":1,"order":[]}})"));

  // What the store holds but cannot be read as JSON shows the default.
  Store().SetMeta("layout_compact", "not json");
  EXPECT_EQ(Call("GET", "/v1/layouts").body["compact"]["grid"]["columns"], 1);

  role_ = Role::kViewer;
  EXPECT_EQ(Call("GET", "/v1/layouts").status, 403);
}

}  // namespace
}  // namespace tavrel::worker
