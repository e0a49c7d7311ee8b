#include <gtest/gtest.h>

#include "store/sharing.h"
#include "worker/owner/owner_api_testing.h"

namespace tavrel::worker {
namespace {

using json::Json;

class CameraGroupsTest : public PairedApiTest {
 protected:
  void SetUp() override {
    PairedApiTest::SetUp();
    for (const char* did : {"rtsp:porch", "rtsp:hall", "rtsp:garden"}) PutCamera(did);
  }
  ApiReply Create(const Json& body) { return Call("POST", "/v1/camera-groups", json::Dump(body)); }
  std::string CreateId(const std::string& name, const Json& cameras = Json::array()) {
    ApiReply r = Create({{"name", name}, {"cameras", cameras}});
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.value("id", "");
  }
};

TEST_F(CameraGroupsTest, Routes) {
  const std::string hall = CreateId("Inside", {"rtsp:hall"});
  struct Step {
    const char* what;
    const char* method;
    std::string path;
    Json body;  // null: no body
    int status;
    std::string code;     // the error's code, or "" on success
    std::string message;  // the error's message when checked
  } steps[] = {
      {"a name in another case", "POST", "/v1/camera-groups", {{"name", "INSIDE"}, {"cameras", Json::array()}}, 409,
       "name_taken", "a camera group has that name"},
      {"65 ids of one camera", "POST", "/v1/camera-groups",
       {{"name", "Many"}, {"cameras", std::vector<std::string>(65, "rtsp:porch")}}, 422, "invalid_request",
       "at most 64 cameras in a group"},
      {"an unknown camera", "POST", "/v1/camera-groups", {{"name", "Out"}, {"cameras", {"rtsp:shed"}}}, 422,
       "invalid_request", "no camera rtsp:shed"},
      {"not a camera id", "POST", "/v1/camera-groups", {{"name", "Out"}, {"cameras", {"bad:"}}}, 422,
       "invalid_request", "cameras are camera ids"},
      {"a name of spaces", "POST", "/v1/camera-groups", {{"name", "  "}, {"cameras", Json::array()}}, 422,
       "invalid_request", "name must be 1 to 64 characters"},
      {"no name", "POST", "/v1/camera-groups", {{"cameras", Json::array()}}, 422, "invalid_request",
       "name must be 1 to 64 characters"},
      {"an unknown member", "POST", "/v1/camera-groups", {{"name", "X"}, {"extra", 1}}, 422, "invalid_request", ""},
      {"a malformed id", "GET", "/v1/camera-groups/cg_XYZ", nullptr, 404, "not_found", "no such camera group"},
      {"an upper-case id", "GET", "/v1/camera-groups/" + base::Upper(hall), nullptr, 404, "not_found", ""},
      {"an unknown id", "GET", "/v1/camera-groups/cg_0000000000000000", nullptr, 404, "not_found", ""},
      {"the body before the group", "PUT", "/v1/camera-groups/cg_0000000000000000", {{"nme", "x"}}, 422,
       "invalid_request", ""},
      {"a good body for no group", "PUT", "/v1/camera-groups/cg_0000000000000000", {{"name", "x"}}, 404,
       "not_found", ""},
      {"its own name in another case", "PUT", "/v1/camera-groups/" + hall, {{"name", "INSIDE"}}, 200, "", ""},
      {"delete an unknown one", "DELETE", "/v1/camera-groups/cg_0000000000000000", nullptr, 404, "not_found", ""},
  };
  for (const auto& s : steps) {
    ApiReply r = Call(s.method, s.path, s.body.is_null() ? "" : json::Dump(s.body));
    EXPECT_EQ(r.status, s.status) << s.what << ": " << r.text;
    if (!s.code.empty()) {
      EXPECT_EQ(r.body["error"]["code"], s.code) << s.what;
    }
    if (!s.message.empty()) {
      EXPECT_EQ(r.body["error"]["message"], s.message) << s.what;
    }
  }
  EXPECT_EQ(store::CountCameraGroups(worker_->store()), 1);
}

TEST_F(CameraGroupsTest, MembersAreCanonicalOnceAndSorted) {
  ApiReply r = Create({{"name", "Outside"}, {"cameras", {"rtsp:porch", "rtsp:garden", "rtsp:porch"}}});
  ASSERT_EQ(r.status, 201) << r.text;
  const std::string id = r.body["id"];
  EXPECT_EQ(r.body, (Json{{"id", id},
                          {"name", "Outside"},
                          {"cameras", {"rtsp:garden", "rtsp:porch"}},
                          {"created_at", clock_.NowMs() / 1000}}));
  EXPECT_EQ(Call("GET", "/v1/camera-groups/" + id).body, r.body);
  EXPECT_EQ(Call("GET", "/v1/camera-groups").body, (Json{{"items", {r.body}}, {"next", nullptr}}));

  // An absent member keeps, an empty list empties; every update closes the
  // shared viewers' sessions.
  viewers_->TakeClosed();
  r = Call("PUT", "/v1/camera-groups/" + id, R"({"name":"Garden side","cameras":null})");
  EXPECT_EQ(r.body["cameras"], (Json{"rtsp:garden", "rtsp:porch"}));
  EXPECT_EQ(r.body["name"], "Garden side");
  r = Call("PUT", "/v1/camera-groups/" + id, R"({"cameras":[]})");
  EXPECT_EQ(r.body["cameras"], Json::array());
  EXPECT_EQ(r.body["name"], "Garden side");
  EXPECT_EQ(viewers_->TakeClosed(), (std::vector<std::string>{"", ""}));

  // A clash found while storing still closes them.
  CreateId("Hall", {"rtsp:hall"});
  viewers_->TakeClosed();
  EXPECT_EQ(Call("PUT", "/v1/camera-groups/" + id, R"({"name":"hall"})").status, 409);
  EXPECT_EQ(viewers_->TakeClosed(), (std::vector<std::string>{""}));

  // Deleting closes nothing.
  EXPECT_EQ(Call("DELETE", "/v1/camera-groups/" + id).status, 204);
  EXPECT_EQ(Call("GET", "/v1/camera-groups/" + id).status, 404);
  EXPECT_TRUE(viewers_->TakeClosed().empty());
}

TEST_F(CameraGroupsTest, ThirtyTwoGroupsAtMost) {
  for (int i = 0; i < 32; ++i) CreateId("Group " + std::to_string(i));
  ApiReply r = Create({{"name", "One more"}, {"cameras", Json::array()}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "too_many_groups");
  EXPECT_EQ(r.body["error"]["message"], "at most 32 camera groups");
  EXPECT_EQ(store::CountCameraGroups(worker_->store()), 32);
}

TEST_F(CameraGroupsTest, ViewLogPagesNewestFirstBehindItsCursor) {
  auto& s = worker_->store();
  // Two views at one start time: the id orders them.
  store::StartView(s, "g1", "viewer-1", "rtsp:porch", "live_a", 1'000);
  const int64_t open = store::StartView(s, "g1", "viewer-1", "rtsp:hall", "live_b", 2'000);
  const int64_t ended = store::StartView(s, "g2", "viewer-2", "rtsp:porch", "live_c", 2'000);
  store::EndView(s, ended, 2'500);
  ApiReply r = Call("GET", "/v1/view-log?limit=2");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body, (Json{{"items",
                           {{{"id", ended},
                             {"grant_id", "g2"},
                             {"account_id", "viewer-2"},
                             {"did", "rtsp:porch"},
                             {"session", "live_c"},
                             {"start_ms", 2'000},
                             {"end_ms", 2'500}},
                            {{"id", open},
                             {"grant_id", "g1"},
                             {"account_id", "viewer-1"},
                             {"did", "rtsp:hall"},
                             {"session", "live_b"},
                             {"start_ms", 2'000},
                             {"end_ms", nullptr}}}},
                          {"next", "2000." + std::to_string(open)}}));
  r = Call("GET", "/v1/view-log?limit=2&cursor=" + std::string(r.body["next"]));
  ASSERT_EQ(r.body["items"].size(), 1u);
  EXPECT_EQ(r.body["items"][0]["start_ms"], 1'000);
  EXPECT_EQ(r.body["next"], nullptr);
  EXPECT_EQ(Call("GET", "/v1/view-log?did=rtsp%3Aporch&grant_id=g1").body["items"].size(), 1u);
  r = Call("GET", "/v1/view-log?limit=201");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"]["message"], "limit must be 1 to 200");
}

}  // namespace
}  // namespace tavrel::worker
