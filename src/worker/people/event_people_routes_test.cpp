// The people routes of an event on the service kit: its own route table
// rows, the kit's gate for the callers, and rows, pictures and paths as
// the engine leaves them.
#include "worker/people/event_people_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.h"
#include "vision/img/still.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/service_testing.h"
#include "worker/people/body_crop.h"
#include "worker/people/people_testing.h"
#include "worker/people/view_service.h"
#include "worker/worker.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kStart = 1'700'000'000'000;

using namespace worker::testing;
using Strings = std::vector<std::string>;
using Size = std::pair<int64_t, int64_t>;

class EventPeopleRoutesTest : public ServiceKit {
 protected:
  void SetUp() override {
    routes_ = std::make_unique<EventPeopleRoutes>(Context());
    RouteBindings b;
    routes_->BindRoutes(b);
    mux_ = GatedMux(b);
  }
  PeopleContext Context() {
    return {.store = &Store(), .data_dir = Data(), .clock = &clock_, .person_name = [](const std::string& id) {
              return id == "per_a" ? std::string("Ann") : std::string();
            }};
  }
  std::filesystem::path Data() const { return dir_ / "data"; }
  store::Event Put(const PersonRow& p) { return PutPerson(Store(), Data(), p); }
  json::Json Sheet(uint64_t n) {
    const ApiReply r = Call("GET", "/v1/events/" + EventID(n) + "/people");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }
  // The size of the JPEG a body request answers, or the status.
  std::pair<int64_t, int64_t> BodySize(const std::string& target) {
    const auto w = Record(*mux_, "GET", target);
    if (w.status() != 200) return {-w.status(), 0};
    const std::string& b = w.body();
    const auto h = img::ReadStillHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    return h ? std::pair{h->w, h->h} : std::pair<int64_t, int64_t>{0, 0};
  }

  std::unique_ptr<EventPeopleRoutes> routes_;
};

TEST_F(EventPeopleRoutesTest, AnEventWithoutPersonTracksHasNoPictureAndNoPeople) {
  Put({.n = 1, .kind = "motion", .picture_w = 64, .picture_h = 48});
  EXPECT_EQ(Sheet(1),
            json::Parse(R"({"event_id":")" + EventID(1) + R"(","picture":null,"people":[],"recent_people":[]})"));
}

TEST_F(EventPeopleRoutesTest, AMergedRowAnswersTheSheetOfItsEventWithTagsAndRecognition) {
  Put({.n = 1,
       .kind = "person_known",
       .person_id = "per_a",
       .confidence = 0.875f,
       .identity = R"({"by":"face"})",
       .picture_w = 320,
       .picture_h = 240,
       .picture_ms = kStart + 2'000});
  Put({.n = 2, .start_ms = kStart + 1, .merged_into = 1});  // no picture file
  PutPath(Store(), 1, kStart + 1'000, {{0, 0.1, 0.2, 0.3, 0.6}, {1'000, 0.1234, 0.2, 0.3, 0.6}});
  PutTag(Store(), 1, 1, "person", "per_b");
  PutTag(Store(), 2, 1, "not_a_person", "", 1'700'000'200'000);

  const json::Json sheet = Sheet(2);
  EXPECT_EQ(sheet["event_id"], EventID(1));
  // The first track's own picture is shared: it sees the most tracks.
  const json::Json picture = {{"url", "/v1/events/" + EventID(1) + "/snapshot"},
                              {"event_id", EventID(1)},
                              {"ts_ms", kStart + 2'000},
                              {"width", 320},
                              {"height", 240}};
  EXPECT_EQ(sheet["picture"], picture);
  EXPECT_EQ(sheet["recent_people"], json::Parse(R"(["per_b"])"));
  ASSERT_EQ(sheet["people"].size(), 2u);

  const json::Json& first = sheet["people"][0];
  const json::Json box = json::Parse(R"({"x":0.123,"y":0.2,"w":0.177,"h":0.4})");
  EXPECT_EQ(first["track_id"], EventID(1));
  EXPECT_EQ(first["track"], 101);
  EXPECT_EQ(first["box"], box);
  json::Json own = picture;
  own["box"] = box;
  EXPECT_EQ(first["own_picture"], own);
  EXPECT_EQ(first["body_url"], "/v1/events/" + EventID(1) + "/people/" + EventID(1) + "/body");
  EXPECT_EQ(first["recognised"],
            json::Parse(R"({"state":"known","person_id":"per_a","name":"Ann","by":"face","confidence":0.88})"));
  EXPECT_EQ(first["identity"],
            json::Parse(R"({"state":"known","person_id":"per_b","name":null,"by":"tag","confidence":1.0})"));
  EXPECT_EQ(first["face"], nullptr);

  const json::Json& second = sheet["people"][1];
  EXPECT_EQ(second["track_id"], EventID(2));
  EXPECT_EQ(second["box"], nullptr);  // no path near the shared picture
  EXPECT_EQ(second["own_picture"]["width"], 0);
  EXPECT_EQ(second["own_picture"]["ts_ms"], kStart + 1);  // no file: the row's start
  EXPECT_EQ(second["body_url"], nullptr);
  EXPECT_EQ(second["recognised"],
            json::Parse(R"({"state":"unknown","person_id":null,"name":null,"by":null,"confidence":0.0})"));
  EXPECT_EQ(second["identity"]["state"], "not_a_person");
  EXPECT_EQ(second["identity"]["by"], "tag");
  EXPECT_EQ(second["identity"]["confidence"], 1.0);
  EXPECT_EQ(second["tag"], json::Parse(R"({"verdict":"not_a_person","person_id":null,"by_device":"owner",
      "at_ms":1700000200000,"correction":false,"sample_ids":[],"frame_ids":[],"samples_pending":false})"));
}

TEST_F(EventPeopleRoutesTest, AnUnsureRowAndAnEndBeforeTheStart) {
  Put({.n = 1, .kind = "person_any", .start_ms = kStart, .end_ms = kStart - 5});
  const json::Json p = Sheet(1)["people"][0];
  EXPECT_EQ(p["recognised"]["state"], "unsure");
  EXPECT_EQ(p["end_ms"], kStart);
}

TEST_F(EventPeopleRoutesTest, ThePathSampleNearestThePictureWithinFifteenHundredMs) {
  const std::vector<PathSample> path = {
      {.t_ms = 1'000, .box = {.x = 1, .y = 0, .w = 0, .h = 0}},
      {.t_ms = 3'000, .box = {.x = 2, .y = 0, .w = 0, .h = 0}},
      {.t_ms = 7'000, .box = {.x = 3, .y = 0, .w = 0, .h = 0}},
  };
  const struct {
    int64_t t;
    double x;  // 0: none
  } cases[] = {{-500, 1}, {-501, 0}, {2'000, 1}, {2'001, 2}, {4'500, 2}, {4'501, 0}, {5'500, 3}, {8'501, 0}};
  for (const auto& c : cases) {
    const auto box = NearestBox(path, c.t);
    EXPECT_EQ(box ? box->x : 0, c.x) << c.t;
  }
  EXPECT_FALSE(NearestBox({}, 0));
}

TEST_F(EventPeopleRoutesTest, BoxesComeFromThePathWithin1500MsOfThePicture) {
  for (const int64_t off : {1'500, 1'501}) {
    const uint64_t n = off == 1'500 ? 1 : 2;
    Put({.n = n, .picture_w = 64, .picture_h = 48, .picture_ms = kStart + 5'000});
    // An inverted and an empty box are never samples.
    PutPath(Store(), n, kStart,
            {{0, 0.5, 0.5, 0.4, 0.6}, {5'000 + off, 0.1, 0.1, 0.2, 0.3}, {5'000, 0.1, 0.1, 0.1, 0.3}});
    EXPECT_EQ(Sheet(n)["people"][0]["box"].is_null(), off == 1'501) << off;
  }
}

TEST_F(EventPeopleRoutesTest, TheSharedPictureSeesTheMostTracksTiesKeepTheFirstUnlessTheDisplayedRowWins) {
  // Event 2 is displayed; 1 merged into it starts earlier. Both pictures
  // see both tracks: the displayed row wins the tie.
  Put({.n = 2, .start_ms = kStart + 10, .picture_w = 64, .picture_h = 48, .picture_ms = kStart + 5'000});
  Put({.n = 1, .start_ms = kStart, .picture_w = 64, .picture_h = 48, .picture_ms = kStart + 5'000, .merged_into = 2});
  for (const uint64_t n : {1, 2}) PutPath(Store(), n, kStart + 5'000, {{0, 0.1, 0.1, 0.2, 0.2}});
  EXPECT_EQ(Sheet(2)["picture"]["event_id"], EventID(2));

  // Event 3 is displayed and sees only itself; 4 and 5 each see both: the
  // first of them in member order keeps the choice.
  Put({.n = 3, .start_ms = kStart, .picture_w = 64, .picture_h = 48, .picture_ms = kStart});
  Put({.n = 4,
       .start_ms = kStart + 1,
       .picture_w = 64,
       .picture_h = 48,
       .picture_ms = kStart + 9'000,
       .merged_into = 3});
  Put({.n = 5,
       .start_ms = kStart + 2,
       .picture_w = 64,
       .picture_h = 48,
       .picture_ms = kStart + 9'000,
       .merged_into = 3});
  PutPath(Store(), 3, kStart, {{0, 0.1, 0.1, 0.2, 0.2}});
  PutPath(Store(), 4, kStart + 9'000, {{0, 0.3, 0.3, 0.4, 0.4}});
  PutPath(Store(), 5, kStart + 9'000, {{0, 0.5, 0.5, 0.6, 0.6}});
  const json::Json sheet = Sheet(3);
  EXPECT_EQ(sheet["picture"]["event_id"], EventID(4));
  EXPECT_FALSE(sheet["picture"].contains("box"));
  EXPECT_TRUE(sheet["people"][0]["box"].is_null());  // 3 is not near the picture's moment
  EXPECT_EQ(sheet["people"][1]["box"]["x"], 0.3);
  EXPECT_EQ(sheet["people"][2]["box"]["x"], 0.5);
}

TEST_F(EventPeopleRoutesTest, WithoutOwnPicturesTheDisplayedSnapshotIsShared) {
  // A vehicle event with a person merged into it whose row has no picture.
  Put({.n = 1, .kind = "vehicle", .picture_w = 64, .picture_h = 48, .picture_ms = kStart + 4'000});
  Put({.n = 2, .merged_into = 1});
  store::Event row = store::GetEvent(Store(), EventID(2));
  row.snapshot = "";
  store::PutEvent(Store(), row);
  PutPath(Store(), 2, kStart + 3'000, {{0, 0.1, 0.1, 0.2, 0.2}});
  const json::Json sheet = Sheet(1);
  EXPECT_EQ(sheet["picture"], json::Json({{"url", "/v1/events/" + EventID(1) + "/snapshot"},
                                          {"event_id", EventID(1)},
                                          {"ts_ms", kStart + 4'000},
                                          {"width", 64},
                                          {"height", 48}}));
  ASSERT_EQ(sheet["people"].size(), 1u);
  EXPECT_EQ(sheet["people"][0]["own_picture"], nullptr);
  EXPECT_EQ(sheet["people"][0]["box"]["x"], 0.1);
}

TEST_F(EventPeopleRoutesTest, ThePictureTimeLiesBetweenTheStartAndTheEndOrNowWhileOpen) {
  clock_.Set(kStart + 50'000);
  const PeopleContext c = Context();
  const struct {
    PersonRow row;
    int64_t want;
  } cases[] = {
      {{.n = 1, .picture_w = 8, .picture_h = 8, .picture_ms = kStart + 3'000}, kStart + 3'000},
      {{.n = 2, .picture_w = 8, .picture_h = 8, .picture_ms = kStart + 20'000}, kStart + 10'000},  // after the end
      {{.n = 3, .open = true, .picture_w = 8, .picture_h = 8, .picture_ms = kStart + 20'000}, kStart + 20'000},
      {{.n = 4, .open = true, .picture_w = 8, .picture_h = 8, .picture_ms = kStart + 90'000}, kStart + 50'000},
      {{.n = 5, .picture_w = 8, .picture_h = 8, .picture_ms = kStart - 9'000}, kStart},  // before the start
      {{.n = 6}, kStart},                                                                // no file
  };
  for (const auto& tc : cases) EXPECT_EQ(PictureTime(c, Put(tc.row)), tc.want) << tc.row.n;
}

TEST_F(EventPeopleRoutesTest, PictureSizeReadsOnlyARegularFilesHeader) {
  const store::Event e = Put({.n = 1, .picture_w = 33, .picture_h = 17});
  EXPECT_EQ(PictureSize(Data(), e.snapshot), Size(33, 17));
  const std::filesystem::path dir = (Data() / e.snapshot).parent_path();
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  std::filesystem::create_symlink(Data() / e.snapshot, dir / "link.jpg");
  analysis::WritePrivate(Data(), "events/empty.jpg", {});
  const std::string rel = e.snapshot.substr(0, e.snapshot.rfind('/') + 1);
  for (const std::string& bad : {rel + "fifo.jpg", rel + "link.jpg", std::string("events/empty.jpg"),
                                 std::string("events/none.jpg"), std::string("../x.jpg"), std::string()}) {
    EXPECT_EQ(PictureSize(Data(), bad), Size(0, 0)) << bad;
  }
}

TEST_F(EventPeopleRoutesTest, TheBodyCropIsClampedToThePictureAndScaledOnlyDown) {
  // 200 x 100; the box x 180..200, y 0..50: the margins reach past the
  // right and top edges.
  Put({.n = 1, .picture_w = 200, .picture_h = 100, .picture_ms = kStart});
  PutPath(Store(), 1, kStart, {{0, 0.9, 0.0, 1.0, 0.5}});
  const std::string body = "/v1/events/" + EventID(1) + "/people/" + EventID(1) + "/body";
  const struct {
    std::string query;
    Size want;
  } cases[] = {
      {"", {23, 57}},       // left 180 - 3, right 200; top 0, bottom 57.5 truncated
      {"?w=32", {23, 57}},  // not smaller than the crop: its own size
      {"?w=1280", {23, 57}}, {"?w=2000", {-422, 0}},    {"?w=31", {-422, 0}}, {"?w=32x", {-422, 0}},
      {"?w=", {-422, 0}},    {"?w=40&w=40", {-422, 0}}, {"?x=1", {-422, 0}},  {"?w=40&x=1", {-422, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(BodySize(body + c.query), c.want) << c.query;
  EXPECT_EQ(Call("GET", body + "?w=2000").body["error"]["message"], "w is 32 to 1280");

  // A wide crop is scaled down.
  Put({.n = 2, .picture_w = 400, .picture_h = 300, .picture_ms = kStart});
  PutPath(Store(), 2, kStart, {{0, 0.25, 0.25, 0.75, 0.75}});
  const std::string wide = "/v1/events/" + EventID(2) + "/people/" + EventID(2) + "/body";
  EXPECT_EQ(BodySize(wide), Size(260, 195));  // 100 - 30 to 300 + 30; 75 - 22.5 to 225 + 22.5
  EXPECT_EQ(BodySize(wide + "?w=130"), Size(130, 97));
}

TEST_F(EventPeopleRoutesTest, BodyRefusals) {
  Put({.n = 1, .picture_w = 64, .picture_h = 48, .picture_ms = kStart});  // no path: no box
  Put({.n = 2, .kind = "motion", .merged_into = 1});
  const std::string people = "/v1/events/" + EventID(1) + "/people/";
  const struct {
    std::string target;
    int status;
    std::string message;
  } cases[] = {
      {people + EventID(1) + "/body", 404, "no such body"},
      {people + EventID(2) + "/body", 404, "no such track"},  // not a person track
      {people + EventID(9) + "/body", 404, "no such track"},
      {"/v1/events/" + EventID(9) + "/people/" + EventID(1) + "/body", 404, "no such event"},
      {"/v1/events/" + EventID(1) + "/people?x=1", 422, "no parameters"},
      {"/v1/events/" + EventID(9) + "/people", 404, "no such event"},
  };
  for (const auto& c : cases) {
    const ApiReply r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.text;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.target;
  }
}

TEST_F(EventPeopleRoutesTest, ViewersNeedPeoplePlaybackAndTheCamera) {
  Put({.n = 1, .picture_w = 64, .picture_h = 48, .picture_ms = kStart});
  PutPath(Store(), 1, kStart, {{0, 0.1, 0.1, 0.9, 0.9}});
  const std::string sheet = "/v1/events/" + EventID(1) + "/people";
  const std::string body = sheet + "/" + EventID(1) + "/body";
  const struct {
    Role role;
    Strings perms, cameras;
    int status;
    std::string message;
  } cases[] = {
      {Role::kOwner, {}, {}, 200, ""},
      {Role::kViewer, {"playback"}, {"cam1"}, 403, ""},
      {Role::kViewer, {"people"}, {"cam1"}, 403, "this share does not include playback"},
      {Role::kViewer, {"people", "playback"}, {"cam2"}, 404, "no such camera"},
      {Role::kViewer, {"people", "playback"}, {"cam1"}, 200, ""},
  };
  for (const auto& target : {sheet, body}) {
    for (const auto& c : cases) {
      role_ = c.role;
      viewer_perms_ = c.perms;
      viewer_cameras_ = c.cameras;
      const ApiReply r = Call("GET", target);
      EXPECT_EQ(r.status, c.status) << target << " " << r.text;
      if (!c.message.empty()) {
        EXPECT_EQ(r.body["error"]["message"], c.message) << target;
      }
    }
  }
}

TEST(ScaleTo, TakesTheNearestSourcePixel) {
  const img::RGB src = GradientPicture(5, 3);  // pixel (x, y) holds R = x, G = y
  const struct {
    int64_t width;
    int64_t height;
    std::vector<std::pair<int, int>> from;  // per output pixel, row by row: source x, y
  } cases[] = {
      {2, 1, {{0, 0}, {2, 0}}},
      {3, 1, {{0, 0}, {1, 0}, {3, 0}}},
      {4, 2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {1, 1, {{0, 0}}},
  };
  for (const auto& c : cases) {
    const img::RGB out = ScaleTo(src, c.width);
    ASSERT_EQ(out.w(), c.width);
    ASSERT_EQ(out.h(), c.height) << c.width;
    for (size_t i = 0; i < c.from.size(); ++i) {
      EXPECT_EQ(out.pix()[3 * i], c.from[i].first) << c.width << " " << i;
      EXPECT_EQ(out.pix()[3 * i + 1], c.from[i].second) << c.width << " " << i;
    }
  }
  EXPECT_TRUE(ScaleTo(img::RGB(), 10).empty());
}

TEST(CropBody, RefusesBoxesThatAreNotFiniteOrHaveNoExtent) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-body-" + std::to_string(::getpid()));
  store::Event row;
  row.id = EventID(1);
  row.start_ms = kStart;
  row.snapshot = analysis::SnapshotName(row);
  analysis::WritePrivate(dir, row.snapshot, *img::EncodeJpeg(GradientPicture(64, 48), 90));
  const double nan = std::nan(""), inf = INFINITY;
  const struct {
    NormBox box;
    bool crop;
  } cases[] = {
      {{0.1, 0.1, 0.5, 0.5}, true},   {{nan, 0.1, 0.5, 0.5}, false}, {{0.1, 0.1, inf, 0.5}, false},
      {{0.1, 0.1, -0.2, 0.5}, false}, {{0.1, 0.1, 0.5, 0}, false},   {{2, 2, 0.5, 0.5}, false},  // wholly outside
  };
  for (const auto& c : cases) {
    PersonTrack t;
    t.row = row;
    t.picture = PictureRef{.url = "", .event_id = row.id, .ts_ms = 0, .width = 0, .height = 0, .box = c.box};
    EXPECT_EQ(CropBody(dir, t).has_value(), c.crop) << c.box.x << " " << c.box.w;
  }
  std::filesystem::remove_all(dir);
}

// The worker binds both rows and makes its view service and pose source.
class PeopleWorkerTest : public CameraApiTest {};

TEST_F(PeopleWorkerTest, TheWorkerAnswersThePeopleRoutes) {
  PutPerson(Store(), config_.data_dir, {.n = 1, .picture_w = 64, .picture_h = 48, .picture_ms = kStart});
  const ApiReply sheet = Call("GET", "/v1/events/" + EventID(1) + "/people");
  ASSERT_EQ(sheet.status, 200) << sheet.text;
  EXPECT_EQ(sheet.body["people"][0]["own_picture"]["width"], 64);
  const ApiReply body = Call("GET", "/v1/events/" + EventID(1) + "/people/" + EventID(1) + "/body");
  EXPECT_EQ(body.status, 404) << body.text;  // no path: no box
  EXPECT_EQ(body.body["error"]["message"], "no such body");
  EXPECT_EQ(worker_->views().Status(), json::Json::array());
  EXPECT_FALSE(worker_->pose_source()());  // the test worker loads no pose model
}

}  // namespace
}  // namespace tavrel::worker
