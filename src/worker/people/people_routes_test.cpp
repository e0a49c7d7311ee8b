// The people routes through the worker's own route table, with the gallery
// recognition opens.
#include "worker/people/people_routes.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "httpserver/file_reply.h"
#include "httpserver/recorder.h"
#include "store/checkins.h"
#include "testkit/log_capture.h"
#include "vision/gallery/store.h"
#include "worker/hub/api_testing.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker {
namespace {

using Strings = std::vector<std::string>;

class PeopleRoutesTest : public CameraApiTest {
 protected:
  gallery::Store& G() { return *worker_->recognition().Gallery(); }
  std::string NewGroup(const std::string& name, const std::string& kind = "custom") {
    return G().CreateGroupOf(name, kind, true).id;
  }
  std::string Create(const json::Json& body) {
    const ApiReply r = Call("POST", "/v1/people", json::Dump(body));
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.is_object() ? r.body.value("id", "") : "";
  }
  std::string Person(const std::string& name = "Anna") { return Create({{"name", name}, {"consent", true}}); }
  Strings GroupsOf(const std::string& person) {
    Strings out;
    for (const auto& g : G().GroupsOf(person)) out.push_back(g.id);
    return out;
  }
  void Sql(const std::string& sql) {
    Store().Run([&](store::Db& db) { db.Run(sql); });
  }
  static store::Checkin CheckinOf(const std::string& id, const std::string& person) {
    return {.id = id, .person_id = person, .person_key = person, .point_id = "cpt_1", .kind = "in", .at_ms = 1};
  }
  std::string Family() { return G().EnsureFamily("Family").id; }
};

TEST_F(PeopleRoutesTest, CreateChecksInItsOrder) {
  const std::string staff = NewGroup("Cleaners", "staff");
  const std::string custom = NewGroup("Friends");
  Strings seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("grp_" + std::string(15, '0') + char('a' + i % 6));
  const struct {
    json::Json body;
    int status;
    std::string code, message;
  } cases[] = {
      {{{"name", ""}, {"consent", false}}, 422, "consent_required", "the person's consent is required"},
      {{{"name", "Anna"}}, 422, "consent_required", "the person's consent is required"},
      {{{"name", ""}, {"consent", true}}, 422, "invalid_request", "name must be 1 to 64 characters"},
      {{{"name", " Anna"}, {"consent", true}}, 422, "invalid_request", "name must be 1 to 64 characters"},
      {{{"name", std::string(65, 'a')}, {"consent", true}}, 422, "invalid_request", "name must be 1 to 64 characters"},
      {{{"name", "Anna"}, {"consent", true}, {"groups", seventeen}}, 422, "invalid_request", "at most 16 groups"},
      {{{"name", "Anna"}, {"consent", true}, {"groups", {custom, custom}}},
       422,
       "unknown_group",
       "groups names a group the worker does not have, or twice"},
      {{{"name", "Anna"}, {"consent", true}, {"groups", {"grp_0000000000000001"}}},
       422,
       "unknown_group",
       "groups names a group the worker does not have, or twice"},
      {{{"name", "Anna"}, {"consent", true}, {"groups", {"GRP_family"}}},
       422,
       "unknown_group",
       "groups names a group the worker does not have, or twice"},
      {{{"name", "Anna"}, {"consent", true}, {"groups", {custom, staff}}},
       422,
       "consent_required",
       "adding a person to a staff group needs a consent record (PUT /groups/{id}/members/{person_id})"},
      {{{"name", "Anna"}, {"consent", true}, {"nick", "A"}},
       422,
       "invalid_request",
       "unknown field or wrong type in the request"},
      {{{"name", "Anna"}, {"consent", "yes"}}, 422, "invalid_request", "unknown field or wrong type in the request"},
  };
  for (const auto& c : cases) {
    const ApiReply r = Call("POST", "/v1/people", json::Dump(c.body));
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.body.dump();
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.body.dump();
    if (c.code == "unknown_group" || c.message.starts_with("adding")) {
      EXPECT_EQ(r.body["error"]["field"], "groups") << c.body.dump();
    }
  }
  EXPECT_TRUE(G().ListPeople().empty()) << "nothing refused created a person";
  EXPECT_EQ(Call("POST", "/v1/people", "not json").status, 400);
}

TEST_F(PeopleRoutesTest, CreateJoinsTheFamilyUnlessGroupsAreNamed) {
  const std::string family = Family();
  const std::string friends = NewGroup("Friends");
  clock_.Set(1'700'000'123'456);
  const std::string a = Create({{"name", "Anna"}, {"consent", true}});
  const std::string b = Create({{"name", "Ben"}, {"consent", true}, {"groups", json::Json::array()}});
  const std::string c = Create({{"name", "Cleo"}, {"consent", true}, {"groups", {family}}});
  const std::string d = Create({{"name", "Dan"}, {"consent", true}, {"groups", {friends}}});
  EXPECT_EQ(GroupsOf(a), Strings{family});
  EXPECT_EQ(GroupsOf(b), Strings{family});
  EXPECT_EQ(GroupsOf(c), Strings{family});
  EXPECT_EQ(GroupsOf(d), Strings{friends});
  const auto info = store::GetMemberInfo(Store(), friends, d);
  EXPECT_EQ(info.joined_ms, 1'700'000'123'456);
  EXPECT_EQ(info.external_id, "");

  const ApiReply one = Call("GET", "/v1/people/" + d);
  ASSERT_EQ(one.status, 200) << one.text;
  EXPECT_EQ(one.body["name"], "Dan");
  EXPECT_EQ(one.body["ready"], false);
  EXPECT_EQ(one.body["counts"]["face"], 0);
  EXPECT_GT(one.body["consent_at"].get<int64_t>(), 0);
  EXPECT_EQ(one.body["consent_at"], one.body["created_at"]);
  // The detail view carries the person's views, also under coverage.
  EXPECT_TRUE(one.body["views"].is_object()) << one.text;
  EXPECT_TRUE(one.body["missing_views"].is_array()) << one.text;
  EXPECT_EQ(one.body["coverage"]["views"], one.body["views"]);
  // The plain person view of a rename has none of them.
  EXPECT_FALSE(Call("PATCH", "/v1/people/" + d, R"({"name":"Dan"})").body.contains("views"));
}

TEST_F(PeopleRoutesTest, ListsEveryPersonWithoutPaging) {
  const std::string a = Person("Anna"), b = Person("Ben");
  const ApiReply r = Call("GET", "/v1/people?limit=1");
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body["items"].size(), 2u);
  EXPECT_EQ(r.body["items"][0]["id"], a);
  EXPECT_EQ(r.body["items"][1]["id"], b);
  EXPECT_TRUE(r.body["next"].is_null());
}

TEST_F(PeopleRoutesTest, ShowRenameAndTheirRefusals) {
  const std::string a = Person("Anna");
  const std::string unknown = "/v1/people/per_0000000000000000";
  const struct {
    std::string method, target, body;
    int status;
    std::string message;
  } cases[] = {
      {"GET", unknown, "", 404, "no such person"},
      {"GET", "/v1/people/per_ABC", "", 404, "no such person"},
      {"GET", "/v1/people/" + a + "x", "", 404, "no such person"},
      {"PATCH", unknown, R"({"name":"B"})", 404, "no such person"},
      {"PATCH", "/v1/people/" + a, "{}", 422, "name must be 1 to 64 characters"},
      {"PATCH", "/v1/people/" + a, R"({"name":"B\n"})", 422, "name must be 1 to 64 characters"},
      {"PATCH", "/v1/people/" + a, R"({"name":"B","x":1})", 422, "unknown field or wrong type in the request"},
      // The body is read before the path id.
      {"PATCH", "/v1/people/per_ABC", R"({"x":1})", 422, "unknown field or wrong type in the request"},
      {"GET", unknown + "/profile", "", 404, "no such person"},
      {"GET", unknown + "/export", "", 404, "no such person"},
  };
  for (const auto& c : cases) {
    const ApiReply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.text;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.method << " " << c.target;
  }
  const ApiReply renamed = Call("PATCH", "/v1/people/" + a, R"({"name":"Anne"})");
  ASSERT_EQ(renamed.status, 200) << renamed.text;
  EXPECT_EQ(renamed.body["name"], "Anne");
  EXPECT_EQ(G().GetPerson(a).name, "Anne");
}

TEST_F(PeopleRoutesTest, DeleteKeepsOrDeletesTheCheckins) {
  const std::string family = Family();
  const std::string keep = Person("Anna"), drop = Person("Ben");
  store::PutCheckin(Store(), CheckinOf("chk_1", keep));
  store::PutCheckin(Store(), CheckinOf("chk_2", drop));
  const struct {
    std::string query;
    int status;
    std::string message;
  } refused[] = {
      {"?checkins=KEEP", 422, "checkins must be keep or delete"},
      {"?checkins=all", 422, "checkins must be keep or delete"},
  };
  for (const auto& c : refused) {
    const ApiReply r = Call("DELETE", "/v1/people/" + keep + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.query;
  }
  EXPECT_EQ(Call("DELETE", "/v1/people/per_0000000000000000").body["error"]["message"], "no such person");
  EXPECT_EQ(Call("DELETE", "/v1/people/PER_0000000000000000").status, 404);
  EXPECT_EQ(store::Checkins(Store(), {}).size(), 2u) << "nothing refused deleted anything";

  EXPECT_EQ(Call("DELETE", "/v1/people/" + keep).status, 204);
  const auto kept = store::GetCheckin(Store(), "chk_1");
  EXPECT_EQ(kept.person_id, "");
  EXPECT_TRUE(kept.person_key.starts_with("anon_")) << kept.person_key;
  EXPECT_TRUE(store::MemberInfos(Store()).size() == 1u) << "only Ben's family row stays";

  EXPECT_EQ(Call("DELETE", "/v1/people/" + drop + "?checkins=delete").status, 204);
  EXPECT_EQ(store::Checkins(Store(), {}).size(), 1u);
  EXPECT_TRUE(store::MemberInfos(Store()).empty());
  EXPECT_EQ(Call("GET", "/v1/people/" + drop).status, 404);
  EXPECT_EQ(Call("DELETE", "/v1/people/" + drop).status, 404);
}

// The hub's own tables go first: when that fails the person stays in the
// gallery, and the retry still finds and deletes them.
TEST_F(PeopleRoutesTest, AFailedDeleteLeavesThePersonForTheRetry) {
  Family();
  const std::string a = Person("Anna");
  store::PutCheckin(Store(), CheckinOf("chk_1", a));
  Sql("CREATE TRIGGER refuse_forget BEFORE DELETE ON group_member_info BEGIN SELECT RAISE(ABORT, 'no'); END");
  const ApiReply failed = Call("DELETE", "/v1/people/" + a + "?checkins=delete");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["error"]["message"], "internal error");
  EXPECT_EQ(Call("GET", "/v1/people/" + a).status, 200) << "still in the gallery";
  Sql("DROP TRIGGER refuse_forget");
  EXPECT_EQ(Call("DELETE", "/v1/people/" + a + "?checkins=delete").status, 204);
  EXPECT_EQ(Call("GET", "/v1/people/" + a).status, 404);
  EXPECT_TRUE(store::Checkins(Store(), {}).empty());
}

TEST_F(PeopleRoutesTest, ProfileNamesSimilarPeopleAndIsAlwaysAList) {
  const std::string a = Person("Anna");
  const ApiReply r = Call("GET", "/v1/people/" + a + "/profile");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["similar_people"], json::Json::array());
  EXPECT_EQ(r.body["ready"], false);
  EXPECT_TRUE(r.body["suggestions"].is_array());
  EXPECT_TRUE(r.body["views"].is_object()) << r.text;
  EXPECT_TRUE(r.body["coverage"]["missing_views"].is_array()) << r.text;
}

// Descriptors this process holds on files under dir (deleted ones too).
int OpenUnder(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir.string())) ++n;
  }
  return n;
}

// Files left under dir by anything but the store and the gallery.
Strings StrayFiles(const std::filesystem::path& dir) {
  Strings out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string p = e.path().string();
    if (p.find("export") != std::string::npos || p.find(".zip") != std::string::npos) out.push_back(p);
  }
  return out;
}

TEST_F(PeopleRoutesTest, ExportStreamsTheArchiveAndLeavesNothingBehind) {
  const std::string a = Person("Anna");
  for (int i = 0; i < 3; ++i) G().AddSample(a, "face", base::RandomBytes(700'000 + size_t(i)), "phone", "user");
  const int before = OpenUnder(config_.data_dir);
  httpserver::ResponseRecorder whole = Record(*mux_, "GET", "/v1/people/" + a + "/export");
  ASSERT_EQ(whole.status(), 200) << whole.body().substr(0, 200);
  EXPECT_EQ(whole.headers().Value("Content-Type"), "application/zip");
  EXPECT_EQ(whole.headers().Value("Content-Disposition"), "attachment; filename=\"" + a + ".zip\"");
  EXPECT_TRUE(whole.body().starts_with("PK\x03\x04"));
  EXPECT_GT(whole.body().size(), 2'000'000u);
  EXPECT_EQ(OpenUnder(config_.data_dir), before);

  // A client that leaves after the first piece.
  struct Leaving : httpserver::ResponseRecorder {
    int flushes = 0;
    bool Flush() override { return ++flushes < 2; }
  } leaving;
  httpserver::Request r;
  r.method = "GET";
  r.target = r.path = "/v1/people/" + a + "/export";
  r.SetBody("", false);
  mux_->Prepare(r);
  mux_->Serve(leaving, r);
  EXPECT_EQ(leaving.flushes, 2);
  EXPECT_LT(leaving.body().size(), whole.body().size());
  EXPECT_EQ(OpenUnder(config_.data_dir), before) << "the archive's descriptor is closed";
  EXPECT_EQ(StrayFiles(config_.data_dir), Strings{});
}

// Each export is made fresh: a date a client sends back never stands for it.
TEST_F(PeopleRoutesTest, AnExportIsNeverAnsweredFromTheClientsCopy) {
  const std::string a = Person("Anna");
  G().AddSample(a, "face", base::RandomBytes(5'000), "phone", "user");
  // The request time, which an answer's Last-Modified would have carried, and a day later.
  const std::string now = httpserver::HttpDate(clock_.NowMs() / 1000);
  const std::string later = httpserver::HttpDate(clock_.NowMs() / 1000 + 86'400);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"If-Modified-Since", now}, {"If-Modified-Since", later}, {"If-Range", now}}) {
    SCOPED_TRACE(name);
    httpserver::ResponseRecorder w;
    httpserver::Request r;
    r.method = "GET";
    r.target = r.path = "/v1/people/" + a + "/export";
    r.headers.Set(name, value);
    r.headers.Set("Range", "bytes=0-9");
    r.SetBody("", false);
    mux_->Prepare(r);
    mux_->Serve(w, r);
    EXPECT_EQ(w.status(), name == "If-Range" ? 200 : 206);
    EXPECT_TRUE(w.body().starts_with("PK\x03\x04"));
    EXPECT_FALSE(w.headers().Has("Last-Modified"));
  }
}

// Every route, its errors included: the log carries ids and counts, never
// a name, an external id or a picture's bytes.
TEST_F(PeopleRoutesTest, NoNameReachesTheLog) {
  testkit::LogCapture logs;
  const std::string secret = "Zorbulon";
  const std::string friends = NewGroup(secret + " Friends");
  const std::string a = Create({{"name", secret + " One"}, {"consent", true}, {"groups", {friends}}});
  G().AddSample(a, "face", base::Bytes(1000, 'Z'), "phone", "user");
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/v1/people", ""},
           {"GET", "/v1/people/" + a, ""},
           {"PATCH", "/v1/people/" + a, R"({"name":")" + secret + R"( Two"})"},
           {"PATCH", "/v1/people/" + a, R"({"name":")" + secret + "\\n\"}"},
           {"POST", "/v1/people", R"({"name":")" + secret + R"(","consent":false})"},
           {"POST", "/v1/people", R"({"name":")" + secret + R"(","consent":true,"groups":["grp_0000000000000001"]})"},
           {"GET", "/v1/people/" + a + "/profile", ""},
           {"GET", "/v1/people/" + a + "/export", ""},
           {"GET", "/v1/groups", ""},
           {"PUT", "/v1/groups/" + friends, R"({"name":")" + secret + R"( Pals","color":"#00ff00"})"},
           {"POST", "/v1/groups", R"({"name":")" + secret + R"( Staff","kind":"staff"})"},
           {"POST", "/v1/groups", R"({"name":")" + secret + R"( staff","kind":"staff"})"},
           {"DELETE", "/v1/groups/" + friends, ""},
           {"DELETE", "/v1/people/" + a, ""},
       }) {
    Call(method, target, body);
  }
  EXPECT_FALSE(logs.With({"person created", a}).empty());
  EXPECT_FALSE(logs.With({"person deleted", a}).empty());
  EXPECT_EQ(logs.With({secret}), Strings{});
  EXPECT_EQ(logs.With({"ZZZZ"}), Strings{});
}

}  // namespace
}  // namespace tavrel::worker
