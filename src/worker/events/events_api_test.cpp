// The events routes over HTTP through the worker's own route table.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>

#include "analysis/pictures.h"
#include "base/files.h"
#include "store/events.h"
#include "store/recording.h"
#include "store/review.h"
#include "vision/img/still_testing.h"
#include "worker/events/event_query.h"
#include "worker/events/events.h"
#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

const std::string kPer = "per_00000000000000aa";
const std::string kGrp = "grp_00000000000000bb";

std::string EventID(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "evt_%016x", n);
  return buf;
}

// A grey JPEG of the size.
base::Bytes Jpeg(int w, int h) {
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3, 128);
  return img::testing::MakeJpeg(pixels.data(), w, h, TJSAMP_420);
}

int JpegWidth(const std::string& bytes) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  const int rc =
      tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &w, &h, &sub, &space);
  tjDestroy(tj);
  return rc == 0 ? w : -1;
}

class EventsApiTest : public CameraApiTest {
 public:
  // A displayed event of the camera; members are merged into it.
  store::Event AddEvent(int n, const std::string& did, int64_t start_ms,
                        std::vector<std::string> kinds = {"person_any"}, std::vector<std::string> people = {},
                        std::vector<std::string> groups = {}, const std::string& merged_into = "") {
    store::Event e;
    e.id = EventID(n);
    e.kind = kinds.empty() ? "person_any" : kinds.front();
    e.did = did;
    e.start_ms = start_ms;
    e.end_ms = start_ms + 1000;
    e.snapshot = "events/2026/12/19/" + e.id + ".jpg";
    if (!people.empty()) e.person_id = people.front();
    store::PutEvent(Store(), e);
    if (merged_into.empty()) {
      store::Review r;
      r.event = e;
      r.kind = e.kind;
      r.end_ms = e.end_ms;
      r.kinds = std::move(kinds);
      r.people = std::move(people);
      r.groups = std::move(groups);
      store::PutReview(Store(), r);
    } else {
      store::SetMerged(Store(), e.id, merged_into);
    }
    return e;
  }

  void WritePicture(const store::Event& e, const base::Bytes& jpeg) {
    const fs::path p = config_.data_dir / e.snapshot;
    fs::create_directories(p.parent_path());
    base::WriteFileAtomic(p, base::AsText(jpeg));
  }

  std::vector<std::string> Ids(const ApiReply& r) {
    std::vector<std::string> ids;
    for (const auto& item : r.body["items"]) ids.push_back(item["id"]);
    return ids;
  }

  void BeViewer(std::vector<std::string> cameras, std::vector<std::string> perms) {
    role_ = Role::kViewer;
    viewer_cameras_ = std::move(cameras);
    viewer_perms_ = std::move(perms);
  }
};

void ExpectError(const ApiReply& r, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.text;
  EXPECT_EQ(r.body.value("error", json::Json()).value("code", ""), code) << r.text;
  EXPECT_EQ(r.body.value("error", json::Json()).value("message", ""), message) << r.text;
}

TEST_F(EventsApiTest, RefusesEachBadQueryWithItsTextAndReadsNothing) {
  const struct {
    std::string target;
    int status;
    std::string code, message;
  } cases[] = {
      // These read the store; the 422s after them must not.
      {"/v1/events/evt_00000000000000AA", 404, "not_found", "no such event"},
      {"/v1/events/evt_0000000000000099", 404, "not_found", "no such event"},
      // The picture's file is missing.
      {"/v1/events/evt_0000000000000001/snapshot", 404, "not_found", "no such snapshot"},
      {"/v1/events?limit=1&limit=2", 422, "invalid_request", "unknown or repeated query parameter"},
      {"/v1/events?kind=vehicle&kinds=vehicle", 422, "invalid_request", "kind and kinds are the same filter"},
      {"/v1/events?kinds=motion", 422, "invalid_request", "kinds are event kinds"},
      {"/v1/events?did=bad%20id", 422, "invalid_request", "did is malformed"},
      {"/v1/events?did=rtsp:", 422, "invalid_request", "did is malformed"},
      {"/v1/events?people=per_x", 422, "invalid_request", "people are person ids"},
      {"/v1/events?groups=grp_x", 422, "invalid_request", "groups are group ids"},
      {"/v1/events?lock_id=lock_x", 422, "invalid_request", "lock_id is malformed"},
      {"/v1/events?from_ms=-1", 422, "invalid_request", "from_ms is Unix milliseconds (from: seconds)"},
      {"/v1/events?to=1e3", 422, "invalid_request", "to_ms is Unix milliseconds (to: seconds)"},
      {"/v1/events?limit=201", 422, "invalid_request", "limit must be 1 to 200"},
      {"/v1/events?pinned=2", 422, "invalid_request", "pinned must be true or false"},
      {"/v1/events?cursor=x", 422, "invalid_request", "cursor is not a cursor of this listing"},
      {"/v1/events/summary?from_ms=0&to_ms=1&x=1", 422, "invalid_request", "unknown or repeated query parameter"},
      {"/v1/events/summary?bucket=30&from_ms=0&to_ms=1", 422, "invalid_request", "bucket is 60 to 86400 seconds"},
      {"/v1/events/summary?from_ms=0&to_ms=600300000", 422, "invalid_request",
       "from_ms and to_ms are Unix milliseconds, at most 2000 buckets"},
      {"/v1/events/summary?from_ms=0&to_ms=1&did=mihome:bad%20id", 422, "invalid_request", "did is malformed"},
      {"/v1/events/evt_0000000000000001/snapshot?w=15", 422, "invalid_request", "w is 16 to 3840"},
      {"/v1/events/evt_0000000000000001/snapshot?w=3841", 422, "invalid_request", "w is 16 to 3840"},
      {"/v1/events/evt_0000000000000001/snapshot?w=+300", 422, "invalid_request", "w is 16 to 3840"},
      {"/v1/events/evt_0000000000000001/snapshot?w=1e3", 422, "invalid_request", "w is 16 to 3840"},
      {"/v1/events/evt_0000000000000001/snapshot?w=300&w=300", 422, "invalid_request", "w is 16 to 3840"},
      {"/v1/events/evt_0000000000000001/snapshot?w=", 422, "invalid_request", "w is 16 to 3840"},
  };
  AddEvent(1, "rtsp:cam1", 1000);
  // A closed store answers every read with an error: a check that passed
  // would answer 500, so each refusal above is made before any read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.status == 422) Store().Close();
    ExpectError(Call("GET", c.target), c.status, c.code, c.message);
  }
}

TEST_F(EventsApiTest, PagesOfFiftyAndFiftyOneFollowTheCursor) {
  for (int i = 1; i <= 50; ++i) AddEvent(i, "rtsp:cam1", 1000 * ((i + 1) / 2));  // pairs share a start
  auto r = Call("GET", "/v1/events");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["items"].size(), 50u);
  EXPECT_TRUE(r.body["next"].is_null());
  // Newest start first, ties by id descending.
  EXPECT_EQ(Ids(r).front(), EventID(50));
  EXPECT_EQ(Ids(r)[1], EventID(49));

  AddEvent(51, "rtsp:cam1", 1);  // the oldest
  r = Call("GET", "/v1/events");
  ASSERT_EQ(r.body["items"].size(), 50u);
  ASSERT_TRUE(r.body["next"].is_string());
  EXPECT_EQ(r.body["next"], Cursor(1000, EventID(1)));
  auto next = Call("GET", "/v1/events?cursor=" + r.body["next"].get<std::string>());
  EXPECT_EQ(Ids(next), std::vector<std::string>{EventID(51)});
  EXPECT_TRUE(next.body["next"].is_null());

  // A cursor in the middle of a tie: the row of the same start with the
  // lower id comes next, the higher one does not come again.
  r = Call("GET", "/v1/events?limit=2&before=" + Cursor(25000, EventID(50)));
  EXPECT_EQ(Ids(r), (std::vector<std::string>{EventID(49), EventID(48)}));
  EXPECT_EQ(r.body["next"], Cursor(24000, EventID(48)));
}

TEST_F(EventsApiTest, FiltersNarrowTheList) {
  AddEvent(1, "rtsp:cam1", 10000, {"person_known"}, {kPer}, {kGrp});
  AddEvent(2, "rtsp:cam1", 20999, {"vehicle"});
  AddEvent(3, "rtsp:cam2", 21000, {"animal", "vehicle"});
  AddEvent(4, "rtsp:cam2", 9999, {"person_any"});
  AddEvent(5, "rtsp:cam2", 15000, {"person_any"}, {}, {}, EventID(4));  // merged: never listed
  AddEvent(6, "7", 5000, {"animal"});
  store::SetEventPinned(Store(), EventID(2), true);
  store::Event lock_event = store::GetEvent(Store(), EventID(2));
  lock_event.label = "lock_0123456789abcdef";
  store::PutEvent(Store(), lock_event);
  const struct {
    std::string query;
    std::vector<int> ids;
  } cases[] = {
      {"", {3, 2, 1, 4, 6}},
      {"kinds=person_known,vehicle", {3, 2, 1}},
      {"kind=animal", {3, 6}},
      {"did=rtsp:cam2", {3, 4}},
      // The route layer brings every query "did" to its normal form first.
      {"did=mihome:7", {6}},
      {"did=7", {6}},
      {"people=" + kPer, {1}},
      {"person_id=per_00000000000000cc", {}},
      {"groups=" + kGrp, {1}},
      {"from=10&to=20", {2, 1}},
      {"from_ms=0&to_ms=9999", {4, 6}},
      {"lock_id=lock_0123456789abcdef", {2}},
      {"lock_id=lock_0123456789abcdee", {}},
      {"pinned=true", {2}},
      {"pinned=0", {3, 1, 4, 6}},
      {"limit=1", {3}},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", "/v1/events?" + c.query);
    ASSERT_EQ(r.status, 200) << r.text;
    std::vector<std::string> want;
    for (int id : c.ids) want.push_back(EventID(id));
    EXPECT_EQ(Ids(r), want) << c.query;
  }
}

TEST_F(EventsApiTest, SummaryFoldsKindsIntoBucketsOfTheRange) {
  AddEvent(1, "rtsp:cam1", 1000, {"vehicle"});
  AddEvent(2, "rtsp:cam1", 299999, {"person_any"});
  AddEvent(3, "rtsp:cam2", 200000, {"vehicle"});
  AddEvent(4, "rtsp:cam1", 900000, {"animal"});
  AddEvent(5, "rtsp:cam1", 900001, {"animal"});  // after to_ms
  auto r = Call("GET", "/v1/events/summary?from_ms=1000&to_ms=900000");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body, json::Parse(R"({"bucket":300,"from_ms":1000,"to_ms":900000,"buckets":[
      {"start_ms":1000,"total":3,"counts":{"person_any":1,"vehicle":2}},
      {"start_ms":601000,"total":1,"counts":{"animal":1}}]})"));
  r = Call("GET", "/v1/events/summary?from_ms=1000&to_ms=900000&bucket=60&did=rtsp:cam2");
  EXPECT_EQ(r.body["buckets"], json::Parse(R"([{"start_ms":181000,"total":1,"counts":{"vehicle":1}}])"));
  // 2000 whole buckets and just under 2001 are asked alike.
  EXPECT_EQ(Call("GET", "/v1/events/summary?from_ms=0&to_ms=600299999").status, 200);
  EXPECT_EQ(Call("GET", "/v1/events/summary?from_ms=0&to_ms=600300000").status, 422);
  EXPECT_EQ(Call("GET", "/v1/events/summary?from_ms=7&to_ms=7").status, 200);
}

TEST_F(EventsApiTest, OneEventAndAMergedRowAnswerTheirOwnJsonWithActionsForTheOwner) {
  AddEvent(1, "rtsp:cam1", 1000);
  AddEvent(2, "rtsp:cam1", 1500, {}, {}, {}, EventID(1));
  store::AddActionRun(Store(), {.event_id = EventID(1),
                                .rule_id = "rul_1",
                                .kind = "http_post",
                                .name = "hook",
                                .ok = true,
                                .status = 200,
                                .error = "",
                                .duration_ms = 5,
                                .at_ms = 2000,
                                .fallback = ""});
  auto r = Call("GET", "/v1/events/" + EventID(1));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["id"], EventID(1));
  ASSERT_EQ(r.body["actions"].size(), 1u) << r.text;
  EXPECT_EQ(r.body["actions"][0]["status"], 200);
  r = Call("GET", "/v1/events/" + EventID(2));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["id"], EventID(2));
  EXPECT_EQ(r.body["merged_into"], EventID(1));
}

TEST_F(EventsApiTest, PatchTakesOnlyABooleanPinnedAndPinsTheClipsToo) {
  AddEvent(1, "rtsp:cam1", 1000);
  store::PutEventClip(Store(), {.event_id = EventID(1), .did = "rtsp:cam1"});
  const std::string path = "/v1/events/" + EventID(1);
  const struct {
    std::string body;
    int status;
    std::string message;
  } refused[] = {
      {R"({"pinned":null})", 422, "pinned is required"},
      {R"({})", 422, "pinned is required"},
      {R"({"pinned":"true"})", 422, ""},
      {R"({"pinned":1})", 422, ""},
      {R"({"pinned":true,"colour":"red"})", 422, ""},
      {R"({"pinned":true} {})", 400, ""},
      {R"([true])", 422, ""},
      {"{\"pinned\":true,\"pad\":\"" + std::string(2 << 20, 'x') + "\"}", 413, ""},
  };
  for (const auto& c : refused) {
    auto r = Call("PATCH", path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60) << " " << r.text;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["error"]["message"], c.message);
    }
  }
  EXPECT_FALSE(store::GetEvent(Store(), EventID(1)).pinned);
  ExpectError(Call("PATCH", "/v1/events/EVT_0000000000000001", R"({"pinned":true})"), 404, "not_found",
              "no such event");

  auto r = Call("PATCH", path, R"({"pinned":true})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["pinned"], true);
  EXPECT_TRUE(store::GetEvent(Store(), EventID(1)).pinned);
  EXPECT_TRUE(store::EventClips(Store(), EventID(1)).at(0).pinned);
  r = Call("PATCH", path, R"({"pinned":false})");
  EXPECT_EQ(r.body["pinned"], false);
  EXPECT_FALSE(store::EventClips(Store(), EventID(1)).at(0).pinned);
}

TEST_F(EventsApiTest, DeleteTakesMembersAndPicturesThenAnswers404) {
  const store::Event shown = AddEvent(1, "rtsp:cam1", 1000);
  const store::Event member = AddEvent(2, "rtsp:cam1", 1500, {}, {}, {}, EventID(1));
  const store::Event other = AddEvent(3, "rtsp:cam1", 900);
  std::vector<fs::path> files;
  for (const auto* e : {&shown, &member}) {
    WritePicture(*e, Jpeg(700, 16));
    files.push_back(config_.data_dir / e->snapshot);
    files.push_back(config_.data_dir / analysis::FacePathOf(e->snapshot));
    base::WriteFileAtomic(files.back(), "face");
  }
  // A cached reduced copy goes with its picture.
  ASSERT_EQ(Call("GET", "/v1/events/" + EventID(1) + "/snapshot?w=300").status, 200);
  files.push_back(config_.data_dir / analysis::ThumbPathOf(shown.snapshot, "s"));
  for (const auto& f : files) ASSERT_TRUE(fs::exists(f)) << f;

  auto r = Call("DELETE", "/v1/events/" + EventID(1));
  EXPECT_EQ(r.status, 204) << r.text;
  EXPECT_TRUE(r.text.empty());
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(store::Members(Store(), EventID(1)).empty());
  EXPECT_EQ(store::GetEvent(Store(), other.id).id, other.id);
  ExpectError(Call("DELETE", "/v1/events/" + EventID(1)), 404, "not_found", "no such event");
  ExpectError(Call("GET", "/v1/events/" + EventID(2)), 404, "not_found", "no such event");
}

TEST_F(EventsApiTest, SnapshotServesReducedCopiesOrTheStoredPicture) {
  const store::Event big = AddEvent(1, "rtsp:cam1", 1000);
  WritePicture(big, Jpeg(1280, 32));
  const store::Event narrow = AddEvent(2, "rtsp:cam1", 1000);
  WritePicture(narrow, Jpeg(200, 16));
  const store::Event huge = AddEvent(3, "rtsp:cam1", 1000);
  WritePicture(huge, Jpeg(8001, 16));
  const struct {
    int n;
    std::string query;
    int width;
  } cases[] = {
      {1, "?w=300", 320},  {1, "?w=320", 320},       {1, "?w=500", 640}, {1, "?w=640", 640}, {1, "?w=1000", 1280},
      {1, "", 1280},       {1, "?w=16&size=x", 320}, {2, "?w=300", 200},  // narrower than the size: its own width
      {3, "?w=300", 8001},                                                // too large for a copy: as stored
  };
  for (const auto& c : cases) {
    httpserver::ResponseRecorder w = Record(*mux_, "GET", "/v1/events/" + EventID(c.n) + "/snapshot" + c.query);
    EXPECT_EQ(w.status(), 200) << c.query << " " << w.body();
    EXPECT_EQ(w.Header().Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(w.Header().Get("Content-Length"), std::to_string(w.body().size()));
    EXPECT_EQ(JpegWidth(w.body()), c.width) << c.n << c.query;
  }
  EXPECT_TRUE(fs::exists(config_.data_dir / analysis::ThumbPathOf(big.snapshot, "m")));
}

TEST_F(EventsApiTest, SnapshotRefusesPathsOutsideThePicturesAndOversizedFiles) {
  store::Event e = AddEvent(1, "rtsp:cam1", 1000);
  for (const std::string& bad :
       {std::string("../secret.jpg"), std::string("/etc/passwd"), std::string("other/x.jpg"), std::string()}) {
    e.snapshot = bad;
    store::PutEvent(Store(), e);
    ExpectError(Call("GET", "/v1/events/" + e.id + "/snapshot"), 404, "not_found", "no such snapshot");
  }
  e.snapshot = "events/2026/12/19/big.jpg";
  store::PutEvent(Store(), e);
  const fs::path p = config_.data_dir / e.snapshot;
  fs::create_directories(p.parent_path());
  base::WriteFileAtomic(p, std::string(Events::kMaxPictureBytes + 1, 'x'));
  ExpectError(Call("GET", "/v1/events/" + e.id + "/snapshot?w=1000"), 404, "not_found", "no such snapshot");
}

// Who may call is decided before the request's query or body is read: a
// live-only viewer's faulty requests to the playback routes it may reach
// are refused for the share, never for their faults.
TEST_F(EventsApiTest, AViewerWithoutPlaybackIsRefusedBeforeItsRequestIsRead) {
  AddEvent(1, "rtsp:cam1", 1000);
  BeViewer({"rtsp:cam1"}, {"live"});
  const std::string ev = "/v1/events/" + EventID(1);
  const std::string events = "this share does not include events", playback = "this share does not include playback";
  const struct {
    std::string method, target, body, message;
  } cases[] = {
      {"GET", "/v1/events?zz=1", "", events},
      {"GET", "/v1/events/summary", "", events},
      {"GET", ev + "/snapshot?w=1", "", playback},
      {"GET", ev + "/thumb?size=x", "", playback},
      {"GET", ev + "/clip?zz=1", "", playback},
      {"GET", ev + "/timeline?zz=1", "", playback},
      {"GET", ev + "/thumbnails?zz=1", "", playback},
      {"GET", ev + "/frame?zz=1", "", playback},
      {"GET", "/v1/recordings/rtsp:cam1/timeline?from_ms=x", "", playback},
      {"GET", "/v1/recordings/rtsp:cam1/days?month=x", "", playback},
      {"GET", "/v1/recordings/rtsp:cam1/export?from_ms=x", "", playback},
      {"POST", "/v1/playback/sessions", "not json", playback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ExpectError(Call(c.method, c.target, c.body), 403, "forbidden", c.message);
  }
}

TEST_F(EventsApiTest, ViewersSeeOnlyTheirCamerasWithPlaybackAndNamesAsGranted) {
  AddEvent(1, "rtsp:cam1", 1000, {"person_known"}, {kPer}, {kGrp});
  AddEvent(2, "rtsp:cam2", 2000, {"vehicle"});
  WritePicture(store::GetEvent(Store(), EventID(1)), Jpeg(64, 16));

  BeViewer({"rtsp:cam1"}, {"live"});
  ExpectError(Call("GET", "/v1/events"), 403, "forbidden", "this share does not include events");
  ExpectError(Call("GET", "/v1/events/summary?from_ms=0&to_ms=5000"), 403, "forbidden",
              "this share does not include events");
  ExpectError(Call("GET", "/v1/events/" + EventID(1)), 403, "forbidden", "this share does not include playback");
  ExpectError(Call("GET", "/v1/events/" + EventID(1) + "/snapshot"), 403, "forbidden",
              "this share does not include playback");

  BeViewer({"rtsp:cam1"}, {"live", "playback"});
  auto r = Call("GET", "/v1/events");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(Ids(r), std::vector<std::string>{EventID(1)});
  const json::Json& item = r.body["items"][0];
  EXPECT_FALSE(item.contains("actions"));
  EXPECT_TRUE(item["feedback"].is_null());
  EXPECT_EQ(item["people"], json::Parse(R"([{"known":true}])"));
  EXPECT_EQ(item["groups"], json::Json::array());
  ExpectError(Call("GET", "/v1/events?people=" + kPer), 403, "forbidden", "this share does not include names");
  ExpectError(Call("GET", "/v1/events?groups=" + kGrp), 403, "forbidden", "this share does not include names");
  r = Call("GET", "/v1/events/" + EventID(1));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_FALSE(r.body.contains("actions"));
  EXPECT_EQ(Call("GET", "/v1/events/" + EventID(1) + "/snapshot").status, 200);
  ExpectError(Call("GET", "/v1/events/" + EventID(2)), 404, "not_found", "no such camera");
  ExpectError(Call("GET", "/v1/events/" + EventID(2) + "/snapshot"), 404, "not_found", "no such camera");
  r = Call("GET", "/v1/events/summary?from_ms=0&to_ms=5000");
  EXPECT_EQ(r.body["buckets"].size(), 1u) << r.text;
  for (const char* method : {"PATCH", "DELETE"}) {
    EXPECT_EQ(Call(method, "/v1/events/" + EventID(1), R"({"pinned":true})").status, 403) << method;
  }

  BeViewer({"rtsp:cam1"}, {"live", "playback", "names"});
  EXPECT_EQ(Ids(Call("GET", "/v1/events?people=" + kPer)), std::vector<std::string>{EventID(1)});

  // Another camera, or none at all, is an empty page read from nothing:
  // the closed store would answer 500.
  Store().Close();
  r = Call("GET", "/v1/events?did=rtsp:cam2&people=" + kPer);
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body, json::Parse(R"({"items":[],"next":null})"));
  r = Call("GET", "/v1/events/summary?from_ms=0&to_ms=5000&did=rtsp:cam2");
  EXPECT_EQ(r.body, json::Parse(R"({"bucket":300,"from_ms":0,"to_ms":5000,"buckets":[]})"));
  BeViewer({}, {"live", "playback"});
  EXPECT_EQ(Call("GET", "/v1/events").body, json::Parse(R"({"items":[],"next":null})"));
}

TEST_F(EventsApiTest, StatusReportsWhyAnalysisIsUnavailable) {
  auto r = Call("GET", "/v1/status");
  ASSERT_EQ(r.status, 200) << r.text;
  // The test hub has no vision runtime.
  EXPECT_EQ(r.body["analysis"], json::Parse(R"({"state":"unavailable","reason":"runtime_missing"})"));
}

}  // namespace
}  // namespace tavrel::worker
