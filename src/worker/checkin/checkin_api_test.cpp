// The check-ins API through the worker's own route table, in the time zone
// Europe/Berlin, with the gallery recognition opens.
#include "worker/checkin/checkin_api.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/process.h"
#include "checkin/labels.h"
#include "checkin/sealer.h"
#include "store/checkins.h"
#include "store/events.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_query.h"
#include "worker/hub/api_testing.h"
#include "worker/people/group_extra.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker {
namespace {

using json::Json;

// 2026-03-10T10:00:00Z, a Tuesday.
constexpr int64_t kTen = 1'773'136'800'000;
constexpr int64_t kMin = 60'000;
constexpr int64_t kDay = 86'400'000;

std::string Base64Url(const std::string& text) {
  return base::Base64UrlEncode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

class CheckinApiTest : public CameraApiTest {
 protected:
  void Configure(Config& c) override { c.time_zone = "Europe/Berlin"; }
  void SetUp() override {
    clock_.Set(kTen);
    CameraApiTest::SetUp();
    for (const char* did : {"c1", "c2"}) PutMiCamera(did, "10.0.0.2", true);
    family_ = G().EnsureFamily("Family").id;
    ann_ = Person("Ann");
    point_ = NewPoint("Front door", "c1");
  }
  gallery::Store& G() { return *worker_->recognition().Gallery(); }
  std::string Person(const std::string& name) {
    const std::string id = G().CreatePerson(name, true).id;
    G().AddToGroup(family_, id);
    return id;
  }
  std::string NewPoint(const std::string& name, const std::string& did) {
    const ApiReply r = Call("POST", "/v1/checkin/points",
                            R"({"name":")" + name + R"(","did":")" + did + R"(","groups":["grp_family"]})");
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.is_object() ? r.body.value("id", "") : "";
  }
  ApiReply Manual(const std::string& person, const std::string& kind, int64_t at_ms, const std::string& point = "") {
    return Call(
        "POST", "/v1/checkins",
        json::Dump(Json{
            {"person_id", person}, {"point_id", point.empty() ? point_ : point}, {"kind", kind}, {"at_ms", at_ms}}));
  }
  std::string ManualID(const std::string& person, const std::string& kind, int64_t at_ms) {
    const ApiReply r = Manual(person, kind, at_ms);
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.is_object() ? r.body.value("id", "") : "";
  }
  // A stored check-in as the automatic writers leave it, its name sealed
  // with the worker's gallery key.
  store::Checkin Row(const std::string& id, const std::string& person, const std::string& name, int64_t at_ms,
                     const std::string& kind = "in") {
    const checkin::Sealer sealer(Store().GalleryKey());
    return {.id = id,
            .person_id = person,
            .person_key = person,
            .person_name = sealer.Seal(checkin::kLabelCheckinName, id, name),
            .point_id = point_,
            .kind = kind,
            .at_ms = at_ms,
            .confidence = 0.8666,
            .masked = false,
            .event_id = "evt_0123456789abcdef",
            .source = "auto",
            .edited_by = "",
            .method = "",
            .provisional = false,
            .did = "c1"};
  }
  std::string Pending(const std::string& person, const std::string& point, int64_t at_ms) {
    const std::string id = base::NewId("cpn_");
    const checkin::Sealer sealer(Store().GalleryKey());
    store::PutPending(Store(), {.id = id,
                                .person_id = person,
                                .person_key = person.empty() ? "anon_0123456789abcdef" : person,
                                .person_name = sealer.Seal(checkin::kLabelPendingName, id, "Old name"),
                                .point_id = point,
                                .kind = "in",
                                .at_ms = at_ms,
                                .confidence = 0.5,
                                .masked = true,
                                .event_id = "evt_00000000000000aa",
                                .method = "",
                                .did = "c1"});
    return id;
  }
  std::string family_, ann_, point_;
};

TEST_F(CheckinApiTest, RefusesEveryBadQueryWithItsMessage) {
  const std::string id = "chk_0123456789abcdef";
  struct Case {
    std::string target, message;
  } cases[] = {
      {"/v1/checkins?limit=0", "limit must be 1 to 200"},
      {"/v1/checkins?limit=201", "limit must be 1 to 200"},
      {"/v1/checkins?limit=1e2", "limit must be 1 to 200"},
      {"/v1/checkins?limit=+5", "limit must be 1 to 200"},
      {"/v1/checkins?limit=%2B5", "limit must be 1 to 200"},
      {"/v1/checkins?limit=5.0", "limit must be 1 to 200"},
      {"/v1/checkins?to_ms=1125899906842625", "from_ms and to_ms are milliseconds"},
      {"/v1/checkins?from_ms=-1", "from_ms and to_ms are milliseconds"},
      {"/v1/checkins?from_ms=12x", "from_ms and to_ms are milliseconds"},
      {"/v1/checkins?group=grp_FAMILY", "group is malformed"},
      {"/v1/checkins?person=per_12", "person is malformed"},
      {"/v1/checkins?point=cpt_0123456789ABCDEF", "point is malformed"},
      {"/v1/checkins?kind=left", "kind must be in, out or seen"},
      {"/v1/checkins?cursor=***", "cursor is not valid"},
      {"/v1/checkins?cursor=" + Base64Url("not json"), "cursor is not valid"},
      {"/v1/checkins?cursor=" + Base64Url(R"({"t":1,"i":")" + id + R"(","x":2})"), "cursor is not valid"},
      {"/v1/checkins?cursor=" + Base64Url(R"({"t":1,"i":"evt_0123456789abcdef"})"), "cursor is not valid"},
      {"/v1/checkins?cursor=" + Base64Url(R"({"t":-1,"i":")" + id + R"("})"), "cursor is not valid"},
      {"/v1/checkins?cursor=" + Base64Url(R"({"t":1.5,"i":")" + id + R"("})"), "cursor is not valid"},
      {"/v1/checkins?cursor=" + Base64Url(R"({"t":1,"i":")" + id + R"("})") + "==", "cursor is not valid"},
      // Unknown and undecodable parameters are passed over; the first value counts.
      {"/v1/checkins?limit=0&colour=red", "limit must be 1 to 200"},
      {"/v1/checkins?limit=0&kind=%zz", "limit must be 1 to 200"},
      {"/v1/checkins?kind=left&kind=in", "kind must be in, out or seen"},
      {"/v1/checkins/summary?expected=7:30", "expected must be HH:MM"},
      {"/v1/checkins/summary?expected=24:00", "expected must be HH:MM"},
      {"/v1/checkins/summary?expected=08:60", "expected must be HH:MM"},
      {"/v1/checkins/summary?from_ms=0&to_ms=31622400001", "from_ms must be before to_ms, at most 366 days apart"},
      {"/v1/checkins/summary?from_ms=5&to_ms=5", "from_ms must be before to_ms, at most 366 days apart"},
      {"/v1/checkins/summary?to_ms=1125899906842625", "from_ms and to_ms are milliseconds"},
      {"/v1/checkins/summary?group=family", "group is malformed"},
      {"/v1/checkins/export.csv?from_ms=1&to_ms=31622400002", "from_ms must be before to_ms, at most 366 days apart"},
      {"/v1/checkins/export.csv?from_ms=%2B1", "from_ms and to_ms are milliseconds"},
      {"/v1/checkins/pending?limit=5", "unknown or repeated query parameter"},
  };
  for (const auto& c : cases) {
    const ApiReply r = Call("GET", c.target);
    EXPECT_EQ(r.status, 422) << c.target << ": " << r.text;
    EXPECT_EQ(r.body["error"]["code"], "invalid_request") << c.target;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.target;
  }
  // Both ends of the bounds pass.
  for (const std::string target :
       {"/v1/checkins?limit=1", "/v1/checkins?limit=200&to_ms=1125899906842624",
        "/v1/checkins/summary?from_ms=0&to_ms=31622400000&expected=23:59",
        "/v1/checkins/export.csv?from_ms=1&to_ms=31622400001",
        // A client's own parameters change nothing.
        "/v1/checkins?zz=1", "/v1/checkins?kind=in&kind=left", "/v1/checkins/summary?zz=1&limit=5",
        "/v1/checkins/export.csv?zz=1&expected=08:00"}) {
    EXPECT_EQ(Call("GET", target).status, 200) << target;
  }
  // A well-formed group the gallery does not know is answered before a
  // later fault.
  const ApiReply unknown = Call("GET", "/v1/checkins?group=grp_0123456789abcdef&kind=left");
  EXPECT_EQ(unknown.status, 404) << unknown.text;
}

TEST_F(CheckinApiTest, RefusesBadWritesWithTheirMessages) {
  const std::string deleted_point = NewPoint("Back door", "c2");
  ASSERT_EQ(Call("DELETE", "/v1/checkin/points/" + deleted_point).status, 204);
  const auto body = [&](const std::string& person, const std::string& point, const std::string& kind,
                        std::optional<int64_t> at) {
    Json j = {{"person_id", person}, {"point_id", point}, {"kind", kind}};
    if (at) j["at_ms"] = *at;
    return json::Dump(j);
  };
  struct Case {
    std::string body, message;
  } cases[] = {
      {body(ann_, point_, "left", std::nullopt), "kind must be in, out or seen"},
      {body(ann_, deleted_point, "in", std::nullopt), "point_id does not exist"},
      {body(ann_, "cpt_xyz", "in", std::nullopt), "point_id does not exist"},
      {body("per_12", point_, "in", std::nullopt), "person_id is malformed"},
      {body("per_0123456789abcdef", point_, "in", std::nullopt), "person_id does not exist"},
      {body(ann_, point_, "in", kTen + 61'000), "at_ms must not be in the future"},
      {body(ann_, point_, "in", 0), "at_ms must not be in the future"},
  };
  for (const auto& c : cases) {
    const ApiReply r = Call("POST", "/v1/checkins", c.body);
    EXPECT_EQ(r.status, 422) << c.body << ": " << r.text;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.body;
  }
  EXPECT_EQ(store::CountCheckins(Store(), {}), 0);
  EXPECT_EQ(Manual(ann_, "in", kTen + 59'000).status, 201);
  EXPECT_EQ(Call("POST", "/v1/checkins", "").status, 415);
  for (const std::string path : {"/v1/checkins/chk_0123456789abcdef", "/v1/checkins/chk_0123"}) {
    const ApiReply r = Call("GET", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["error"]["message"], "no such check-in");
    EXPECT_EQ(Call("DELETE", path).status, 404);
    EXPECT_EQ(Call("PUT", path, R"({"kind":"out"})").status, 404);
  }
}

TEST_F(CheckinApiTest, PagesThroughTiesOnceEachAndEndsOnAFullPage) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back("chk_000000000000000" + std::to_string(i));
    store::PutCheckin(Store(), Row(ids.back(), ann_, "Ann", kTen - kDay));
  }
  store::Checkin provisional = Row("chk_00000000000000ff", ann_, "Ann", kTen - 2 * kDay, "out");
  provisional.provisional = true;
  store::PutCheckin(Store(), provisional);
  for (const auto& [limit, pages] : {std::pair{2, std::vector<size_t>{2, 2, 2}},
                                     std::pair{3, std::vector<size_t>{3, 3}}, std::pair{6, std::vector<size_t>{6}}}) {
    std::vector<std::string> seen;
    std::string cursor;
    for (size_t n = 0; n < pages.size(); ++n) {
      const std::string target =
          "/v1/checkins?limit=" + std::to_string(limit) + (cursor.empty() ? "" : "&cursor=" + cursor);
      const ApiReply r = Call("GET", target);
      ASSERT_EQ(r.status, 200) << r.text;
      ASSERT_EQ(r.body["items"].size(), pages[n]) << target;
      for (const auto& item : r.body["items"]) seen.push_back(item["id"]);
      // The last page, exactly full, has no next.
      if (n + 1 == pages.size()) {
        EXPECT_EQ(r.body["next"], nullptr) << target;
      } else {
        ASSERT_TRUE(r.body["next"].is_string()) << target;
        cursor = r.body["next"];
      }
    }
    // Newest first, ties by id descending, the provisional check-out listed.
    EXPECT_EQ(seen, (std::vector<std::string>{ids[4], ids[3], ids[2], ids[1], ids[0], provisional.id})) << limit;
  }
  const ApiReply first = Call("GET", "/v1/checkins?limit=1");
  EXPECT_EQ(first.body["items"][0]["person"], "Ann");
  EXPECT_EQ(first.body["items"][0]["method"], "zone");
  EXPECT_EQ(DecodeCheckinCursor(first.body["next"].get<std::string>())->id, ids[4]);

  // Filters: a person outside the group is nobody; kind, point, times.
  const std::string staff = G().CreateGroupOf("Cooks", "staff", true).id;
  const ApiReply outside = Call("GET", "/v1/checkins?group=" + staff + "&person=" + ann_);
  ASSERT_EQ(outside.status, 200);
  EXPECT_EQ(outside.body["items"].size(), 0u);
  EXPECT_EQ(outside.body["next"], nullptr);
  EXPECT_EQ(Call("GET", "/v1/checkins?group=" + family_ + "&person=" + ann_).body["items"].size(), 6u);
  EXPECT_EQ(Call("GET", "/v1/checkins?kind=out").body["items"].size(), 1u);
  EXPECT_EQ(Call("GET", "/v1/checkins?point=cpt_0123456789abcdef").body["items"].size(), 0u);
  EXPECT_EQ(Call("GET", "/v1/checkins?to_ms=" + std::to_string(kTen - 2 * kDay)).body["items"].size(), 1u);
}

TEST_F(CheckinApiTest, ManualCheckinsAreCreatedEditedAndDeletedWithPresenceAndDays) {
  const std::string bo = Person("Bo");
  const ApiReply made = Manual(ann_, "in", kTen - 60 * kMin);
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["id"];
  EXPECT_TRUE(base::IsId(id, "chk_"));
  EXPECT_EQ(made.body["person"], "Ann");
  EXPECT_EQ(made.body["source"], "manual");
  EXPECT_EQ(made.body["method"], "manual");
  EXPECT_EQ(made.body["edited_by"], "owner");
  EXPECT_EQ(made.body["did"], nullptr);
  // Presence and the day moved with it; the name is stored sealed.
  const store::Checkin stored = store::GetCheckin(Store(), id);
  EXPECT_TRUE(stored.person_name.starts_with("v1."));
  auto days = store::CheckinDays(Store(), std::nullopt, "2026-03-10", "2026-03-10");
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].first_in_ms, kTen - 60 * kMin);
  const auto presence = store::Presences(Store());
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_EQ(presence[0].state, "present");
  EXPECT_EQ(presence[0].in_id, id);

  // One check-in carries the rule runs recorded under its id.
  store::AddActionRun(Store(), {.event_id = id, .rule_id = "", .kind = "push", .ok = true, .at_ms = kTen});
  const ApiReply one = Call("GET", "/v1/checkins/" + id);
  ASSERT_EQ(one.status, 200);
  ASSERT_EQ(one.body["actions"].size(), 1u);
  EXPECT_EQ(one.body["actions"][0]["rule_id"], nullptr);
  EXPECT_EQ(one.body["actions"][0]["kind"], "push");
  EXPECT_FALSE(one.body["actions"][0].contains("fallback"));

  // The same person leaves the sealed name as it was.
  ApiReply edit = Call("PUT", "/v1/checkins/" + id, R"({"person_id":")" + ann_ + R"(","kind":"seen"})");
  ASSERT_EQ(edit.status, 200) << edit.text;
  EXPECT_EQ(store::GetCheckin(Store(), id).person_name, stored.person_name);
  EXPECT_EQ(edit.body["kind"], "seen");

  // Another person and time: both people's days are recomputed.
  edit = Call("PUT", "/v1/checkins/" + id, json::Dump(Json{{"person_id", bo}, {"at_ms", kTen - kDay}}));
  ASSERT_EQ(edit.status, 200) << edit.text;
  EXPECT_EQ(edit.body["person"], "Bo");
  EXPECT_NE(store::GetCheckin(Store(), id).person_name, stored.person_name);
  EXPECT_TRUE(store::CheckinDays(Store(), std::vector<std::string>{ann_}, "2026-03-01", "2026-03-31").empty());
  days = store::CheckinDays(Store(), std::vector<std::string>{bo}, "2026-03-01", "2026-03-31");
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].day, "2026-03-09");
  const ApiReply future = Call("PUT", "/v1/checkins/" + id, json::Dump(Json{{"at_ms", kTen + 61'000}}));
  EXPECT_EQ(future.body["error"]["message"], "at_ms must not be in the future");

  // Deleted: gone with its day; nothing published for edits or deletions.
  EXPECT_EQ(Call("DELETE", "/v1/checkins/" + id).status, 204);
  EXPECT_EQ(Call("GET", "/v1/checkins/" + id).status, 404);
  EXPECT_TRUE(store::CheckinDays(Store(), std::nullopt, "2026-03-01", "2026-03-31").empty());
}

TEST_F(CheckinApiTest, AnEditMakesAProvisionalOutFirmAndDropsACameraTheNewPointDoesNotWatch) {
  const std::string other = NewPoint("Garage", "c2");
  store::Checkin c = Row("chk_00000000000000a1", ann_, "Ann", kTen - 10 * kMin, "out");
  c.provisional = true;
  store::PutCheckin(Store(), c);
  // The same point keeps the camera.
  ApiReply r = Call("PUT", "/v1/checkins/" + c.id, json::Dump(Json{{"point_id", point_}}));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["did"], "c1");
  EXPECT_EQ(r.body["provisional"], false);
  EXPECT_EQ(r.body["source"], "manual");
  EXPECT_EQ(r.body["method"], "manual");
  r = Call("PUT", "/v1/checkins/" + c.id, json::Dump(Json{{"point_id", other}}));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["did"], nullptr);
  EXPECT_EQ(r.body["point_id"], other);
  EXPECT_EQ(store::GetCheckin(Store(), c.id).did, "");
  for (const std::string bad : {R"({"point_id":"cpt_0123456789abcdef"})", R"({"kind":"left"})"}) {
    EXPECT_EQ(Call("PUT", "/v1/checkins/" + c.id, bad).status, 422) << bad;
  }
  EXPECT_EQ(Call("PUT", "/v1/checkins/" + c.id, "").status, 415);
}

TEST_F(CheckinApiTest, PendingCheckinsAreListedConfirmedAndRejected) {
  const std::string kept = Pending(ann_, point_, kTen - 3 * kMin);
  const std::string orphan = Pending("", point_, kTen - 2 * kMin);
  const std::string other = NewPoint("Garage", "c2");
  const std::string lost = Pending(ann_, other, kTen - kMin);
  ASSERT_EQ(Call("DELETE", "/v1/checkin/points/" + other).status, 204);

  const ApiReply list = Call("GET", "/v1/checkins/pending");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["items"].size(), 3u);
  EXPECT_EQ(list.body["items"][0]["id"], lost);  // newest first
  EXPECT_EQ(list.body["items"][2]["person"], "Old name");
  EXPECT_EQ(list.body["items"][2]["method"], "zone");
  EXPECT_EQ(list.body["next"], nullptr);

  const std::string confirm = "/v1/checkins/pending/";
  ApiReply r = Call("POST", confirm + orphan + "/confirm");
  EXPECT_EQ(r.body["error"]["message"], "person_id is required: the person was deleted");
  r = Call("POST", confirm + lost + "/confirm", "{}");
  EXPECT_EQ(r.body["error"]["message"], "the check-in point was deleted");
  EXPECT_EQ(Call("POST", confirm + kept + "/confirm", R"({"person_id":"per_12"})").status, 422);

  // The reviewer names someone else for the orphan; the kept one as it is.
  const std::string bo = Person("Bo");
  r = Call("POST", confirm + orphan + "/confirm", R"({"person_id":")" + bo + R"("})");
  ASSERT_EQ(r.status, 201) << r.text;
  EXPECT_EQ(r.body["person"], "Bo");
  EXPECT_EQ(r.body["method"], "zone");
  EXPECT_EQ(r.body["masked"], true);
  EXPECT_EQ(r.body["event_id"], "evt_00000000000000aa");
  EXPECT_EQ(r.body["confidence"], 0.5);
  EXPECT_EQ(r.body["did"], "c1");
  r = Call("POST", confirm + kept + "/confirm");
  ASSERT_EQ(r.status, 201) << r.text;
  EXPECT_EQ(r.body["person"], "Ann");
  EXPECT_EQ(r.body["source"], "manual");
  EXPECT_EQ(store::Presences(Store()).size(), 2u);
  EXPECT_EQ(Call("POST", confirm + kept + "/confirm").status, 404);

  // Reject: a member in the body is refused by the decoder; unknown ids 404.
  EXPECT_EQ(Call("POST", confirm + lost + "/reject", R"({"why":"x"})").status, 422);
  EXPECT_EQ(Call("POST", confirm + lost + "/reject", "{}").status, 204);
  r = Call("POST", confirm + lost + "/reject");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"]["message"], "no such pending check-in");
  EXPECT_EQ(Call("GET", "/v1/checkins/pending").body["items"].size(), 0u);
}

// The instant of 08:00 on 2026-03-29 in Berlin as zdump tells the offset
// after that morning's change to summer time.
int64_t EightOnChangeDay() {
  const auto r = base::RunProcess({"/usr/bin/zdump", "-v", "-c", "2026,2027", "Europe/Berlin"}, {});
  EXPECT_EQ(r.exit_code, 0);
  std::istringstream in{std::string(base::AsText(r.out))};
  std::smatch m;
  const std::regex line("Mar 29 .* isdst=1 gmtoff=(\\d+)");
  for (std::string l; std::getline(in, l);) {
    if (std::regex_search(l, m, line)) {
      // 2026-03-29T00:00:00Z plus eight hours, less the offset.
      return 1'774'742'400'000 + 8 * 3'600'000 - std::stoll(m[1]) * 1000;
    }
  }
  ADD_FAILURE() << "no change to summer time in zdump's output";
  return 0;
}

TEST_F(CheckinApiTest, SummaryCountsDaysAndLatenessAcrossTheChangeToSummerTime) {
  const int64_t eight = EightOnChangeDay();
  clock_.Set(eight + 12 * 3'600'000);
  const std::string bo = Person("Bo");
  ASSERT_EQ(Manual(ann_, "in", eight - 10 * kMin).status, 201);
  ASSERT_EQ(Manual(ann_, "out", eight + 8 * 3'600'000).status, 201);
  ASSERT_EQ(Manual(bo, "out", eight - kDay).status, 201);  // the day before: a lone out
  const std::string range = "from_ms=" + std::to_string(eight - 2 * kDay) + "&to_ms=" + std::to_string(eight + kDay);
  ApiReply r = Call("GET", "/v1/checkins/summary?" + range + "&expected=08:00");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["timezone"], "Europe/Berlin");
  EXPECT_EQ(r.body["from_day"], "2026-03-27");
  EXPECT_EQ(r.body["to_day"], "2026-03-30");
  ASSERT_EQ(r.body["people"].size(), 2u);
  const Json& ann = r.body["people"][0];  // sorted by label
  EXPECT_EQ(ann["person"], "Ann");
  EXPECT_EQ(ann["person_id"], ann_);
  EXPECT_EQ(ann["days_present"], 1);
  EXPECT_EQ(ann["present_ms"], 8 * 3'600'000 + 10 * kMin);
  ASSERT_EQ(ann["days"].size(), 1u);
  EXPECT_EQ(ann["days"][0]["day"], "2026-03-29");
  EXPECT_EQ(ann["days"][0]["late_ms"], -600'000);
  EXPECT_EQ(ann["days"][0]["complete"], true);
  const Json& bo_day = r.body["people"][1]["days"][0];
  EXPECT_EQ(bo_day["first_in_ms"], nullptr);
  EXPECT_EQ(bo_day["late_ms"], nullptr);

  // A staff group's expected start stands in when none is asked for.
  const std::string staff = G().CreateGroupOf("Cooks", "staff", true).id;
  G().AddToGroup(staff, ann_);
  SaveGroupExtra(Store(), staff, {.expected_start = "07:45", .color = std::nullopt, .icon = std::nullopt});
  r = Call("GET", "/v1/checkins/summary?" + range + "&group=" + staff);
  ASSERT_EQ(r.body["people"].size(), 1u);
  EXPECT_EQ(r.body["people"][0]["days"][0]["late_ms"], 5 * kMin);
  r = Call("GET", "/v1/checkins/summary?" + range);
  EXPECT_EQ(r.body["people"][0]["days"][0]["late_ms"], nullptr);

  // Without parameters: the 7 days before now; a range without days is empty.
  r = Call("GET", "/v1/checkins/summary");
  EXPECT_EQ(r.body["to_day"], "2026-03-29");
  EXPECT_EQ(r.body["from_day"], "2026-03-22");
  r = Call("GET", "/v1/checkins/summary?from_ms=1&to_ms=1000");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["people"], Json::array());
}

// The fields of one CSV line without quotes (the test's rows hold none).
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string f; std::getline(in, f, ',');) out.push_back(f);
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

TEST_F(CheckinApiTest, ExportWritesFourteenColumnsInLocalAndUtcTimeAndSkipsProvisionalRows) {
  const int64_t eight = EightOnChangeDay();
  clock_.Set(eight + 12 * 3'600'000);
  store::PutCheckin(Store(), Row("chk_00000000000000b1", ann_, "=1+1", eight - kDay));
  store::PutCheckin(Store(), Row("chk_00000000000000b2", ann_, "Ann", eight));
  store::Checkin provisional = Row("chk_00000000000000b3", ann_, "Ann", eight + kMin, "out");
  provisional.provisional = true;
  store::PutCheckin(Store(), provisional);
  // The point goes after its check-ins: its name column is empty then.
  const std::string garage = NewPoint("Garage", "c2");
  store::Checkin gone = Row("chk_00000000000000b4", ann_, "Ann", eight + 2 * kMin);
  gone.point_id = garage;
  store::PutCheckin(Store(), gone);
  ASSERT_EQ(Call("DELETE", "/v1/checkin/points/" + garage).status, 204);
  const std::string staff = G().CreateGroupOf("Cooks", "staff", true).id;
  G().AddToGroup(staff, ann_);
  ASSERT_EQ(Call("PUT", "/v1/groups/" + staff + "/members/" + ann_, R"({"external_id":"@E7"})").status, 200);

  const httpserver::ResponseRecorder w = Record(*mux_, "GET", "/v1/checkins/export.csv");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.headers().Get("Content-Disposition"), "attachment; filename=\"checkins-2026-02-26-2026-03-29.csv\"");
  std::vector<std::vector<std::string>> lines;
  std::stringstream in(w.body());
  for (std::string l; std::getline(in, l);) lines.push_back(Fields(l));
  ASSERT_EQ(lines.size(), 4u) << w.body();
  EXPECT_EQ(lines[0], (std::vector<std::string>{"id", "person_id", "person", "external_id", "point_id", "point", "kind",
                                                "local_time", "utc_time", "timezone", "confidence", "source",
                                                "edited_by", "method"}));
  const auto& before = lines[1];
  ASSERT_EQ(before.size(), 14u);
  EXPECT_EQ(before[2], "'=1+1");
  EXPECT_EQ(before[3], "'@E7");
  EXPECT_EQ(before[5], "Front door");
  EXPECT_TRUE(before[7].ends_with("+01:00")) << before[7];
  EXPECT_EQ(before[9], "Europe/Berlin");
  EXPECT_EQ(before[10], "0.87");
  EXPECT_EQ(before[13], "zone");
  const auto& on = lines[2];
  EXPECT_EQ(on[7], "2026-03-29T08:00:00.000+02:00");
  EXPECT_TRUE(on[8].ends_with(":00:00.000Z"));
  EXPECT_EQ(lines[3][0], gone.id);
  EXPECT_EQ(lines[3][4], garage);
  EXPECT_EQ(lines[3][5], "");
}

TEST_F(CheckinApiTest, AnExportOfMoreThanItsCapIsRefusedRatherThanCut) {
  // Everyone's check-ins of one range: exactly the cap, then one more.
  store::Checkin c = Row("", ann_, "", kTen - kDay);
  c.person_name.clear();
  Store().Tx([&](store::Db& db) {
    for (int64_t i = 0; i < kMaxExportRows; ++i) {
      c.id = base::NewId("chk_");
      c.at_ms = kTen - kDay + i;
      store::PutCheckinIn(db, c);
    }
  });
  const std::string target =
      "/v1/checkins/export.csv?from_ms=" + std::to_string(kTen - kDay) + "&to_ms=" + std::to_string(kTen);
  httpserver::ResponseRecorder w = Record(*mux_, "GET", target);
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(std::count(w.body().begin(), w.body().end(), '\n'), kMaxExportRows + 1);
  store::PutCheckin(Store(), Row("chk_ffffffffffffffff", ann_, "Ann", kTen));
  const ApiReply r = Call("GET", target);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"]["code"], "invalid_request");
  EXPECT_EQ(r.body["error"]["message"], "more than 100000 check-ins match: ask for a shorter range");
}

}  // namespace
}  // namespace tavrel::worker
