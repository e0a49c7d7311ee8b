// The tags on the service kit: the two routes through the kit's mux, the
// gallery with a fixed-vector face extractor, harvests that come ready from
// the store or wait for the test, and a recording look service.
#include "worker/tags/tags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "base/json.h"
#include "store/review.h"
#include "store/track_labels.h"
#include "testkit/eventually.h"
#include "testkit/process.h"
#include "vision/gallery/gallery_testing.h"
#include "vision/skeleton/carrier.h"
#include "vision/xcam/look_store.h"
#include "worker/hub/periodic.h"
#include "worker/look/look_service.h"
#include "worker/tags/tags_testing.h"

namespace tavrel::worker {
namespace {

using namespace worker::testing;

std::string Body(const std::vector<std::string>& tags) {
  std::string s = R"({"tags":[)";
  for (size_t i = 0; i < tags.size(); ++i) s += (i ? "," : "") + tags[i];
  return s + "]}";
}

std::string TagOf(uint64_t n, const std::string& rest) { return R"({"track_id":")" + EventID(n) + "\"," + rest + "}"; }

class TagsTest : public TagsKit {
 protected:
  std::vector<std::string> Types(const json::Json& samples) {
    std::vector<std::string> t;
    for (const auto& s : samples) t.push_back(s.value("type", ""));
    return t;
  }
  ApiReply Tag(uint64_t event, const std::vector<std::string>& tags) {
    return Call("POST", "/v1/events/" + EventID(event) + "/people/tags", Body(tags));
  }
};

// ---- Validation over the routes.

TEST_F(TagsTest, PeopleTagsRefuseBadBodiesWithTheirMessage) {
  Row(1);
  const std::string p = R"("person_id":"per_0000000000000001")";
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back(TagOf(100 + i, R"("verdict":"unknown")"));
  const std::string frames25 = [] {
    std::string s = "[";
    for (int i = 0; i < 25; ++i)
      s += std::string(i ? "," : "") + "\"frm_" + std::string(15, '0') + "abcdefghijklmnop"[i % 16] + "\"";
    return s + "]";
  }();
  const struct {
    std::string body, message;
  } cases[] = {
      {Body({}), "tags takes 1 to 32 tags"},
      {Body(many), "tags takes 1 to 32 tags"},
      {Body({TagOf(1, p), TagOf(1, p)}), "track_id: distinct track ids of the event"},
      {Body({R"({"track_id":"evt_000000000000000A","verdict":"unknown"})"}),
       "track_id: distinct track ids of the event"},
      {Body({TagOf(1, p + R"(,"verdict":"unknown")")}), "each tag has one of person_id, new_person, verdict"},
      {Body({R"({"track_id":")" + EventID(1) + "\"}"}), "each tag has one of person_id, new_person, verdict"},
      {Body({TagOf(1, R"("person_id":"per_1")")}), "person_id is malformed"},
      {Body({TagOf(1, R"("verdict":"person")")}), "verdict is unknown, not_a_person or clear"},
      {Body({TagOf(1, R"("new_person":{"name":"   ","consent":true})")}), "new_person.name must be 1 to 64 characters"},
      {Body({TagOf(1, R"("new_person":{"name":"a\nb","consent":true})")}),
       "new_person.name must be 1 to 64 characters"},
      {Body({TagOf(1, R"("new_person":{"name":"a\rb","consent":true})")}),
       "new_person.name must be 1 to 64 characters"},
      {Body({TagOf(1, R"("new_person":{"name":"a\u0000b","consent":true})")}),
       "new_person.name must be 1 to 64 characters"},
      {Body({TagOf(1, R"("new_person":{"name":")" + std::string(65, 'x') + R"(","consent":true})")}),
       "new_person.name must be 1 to 64 characters"},
      {Body({TagOf(
           1, R"("new_person":{"name":"Ann","groups":[)" +
                  [] {
                    std::string s;
                    for (int i = 0; i < 17; ++i)
                      s += std::string(i ? "," : "") + "\"grp_" + std::string(15, '0') + char('a' + i % 6) + "\"";
                    return s;
                  }() +
                  "]}")}),
       "new_person.groups: at most 16"},
      {Body({TagOf(1, R"("verdict":"unknown","frames":[])")}),
       "frames: distinct frame ids of the track, with a person"},
      {Body({TagOf(1, p + R"(,"frames":["frm_000000000000000A"])")}),
       "frames: distinct frame ids of the track, with a person"},
      {Body({TagOf(1, p + R"(,"frames":["frm_0000000000000001","frm_0000000000000001"])")}),
       "frames: distinct frame ids of the track, with a person"},
      {Body({TagOf(1, p + R"(,"frames":)" + frames25)}), "frames: distinct frame ids of the track, with a person"},
  };
  for (const auto& c : cases) {
    const auto r = Call("POST", "/v1/events/" + EventID(1) + "/people/tags", c.body);
    EXPECT_EQ(r.status, 422) << c.body;
    EXPECT_EQ(r.body["error"].value("message", ""), c.message) << c.body;
  }
  // Invalid UTF-8 in a name never reaches the gallery.
  const auto bad = Call("POST", "/v1/events/" + EventID(1) + "/people/tags",
                        Body({TagOf(1, "\"new_person\":{\"name\":\"a\xff\",\"consent\":true}")}));
  EXPECT_NE(bad.status, 200);
  EXPECT_TRUE(g_->ListPeople().empty());
}

TEST_F(TagsTest, BatchRefusesBadBodiesBeforeLookingAtEvents) {
  std::string fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one += std::string(i ? "," : "") + "\"" + EventID(i + 1) + "\"";
  const struct {
    std::string body, message;
  } cases[] = {
      {R"({"event_ids":[],"verdict":"unknown"})", "event_ids takes 1 to 50 events"},
      {R"({"event_ids":[)" + fifty_one + R"(],"verdict":"unknown"})", "event_ids takes 1 to 50 events"},
      {R"({"event_ids":["x"],"verdict":"unknown","person_id":"per_0000000000000001"})", "one of person_id, verdict"},
      {R"({"event_ids":["x"]})", "one of person_id, verdict"},
      {R"({"event_ids":["x"],"person_id":"per_x"})", "person_id is malformed"},
      {R"({"event_ids":["x"],"verdict":"person"})", "verdict is unknown, not_a_person or clear"},
      {R"({"event_ids":["evt_000000000000000A"],"verdict":"unknown"})", "event_ids: distinct event ids"},
      {R"({"event_ids":[")" + EventID(1) + R"(",")" + EventID(1) + R"("],"verdict":"unknown"})",
       "event_ids: distinct event ids"},
  };
  for (const auto& c : cases) {
    const auto r = Call("POST", "/v1/events/tags", c.body);
    EXPECT_EQ(r.status, 422) << c.body;
    EXPECT_EQ(r.body["error"].value("message", ""), c.message) << c.body;
  }
  EXPECT_EQ(Call("POST", "/v1/events/tags", "").status, 415);  // an empty body is refused
  EXPECT_EQ(Call("POST", "/v1/events/tags", R"({"event_ids":[],"extra":1})").status, 422);
}

TEST_F(TagsTest, SharedViewersNeedPeopleAndPlayback) {
  Row(1);
  role_ = Role::kViewer;
  viewer_account_ = "acct_1";
  viewer_perms_ = {"live", "playback"};
  EXPECT_EQ(Call("POST", "/v1/events/tags", R"({"event_ids":[")" + EventID(1) + R"("],"verdict":"unknown"})").status,
            403);
  viewer_perms_ = {"live", "people"};
  const auto r = Call("POST", "/v1/events/tags", R"({"event_ids":[")" + EventID(1) + R"("],"verdict":"unknown"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"].value("message", ""), "this share does not include playback");
  EXPECT_EQ(Tag(1, {TagOf(1, R"("verdict":"unknown")")}).status, 403);
  EXPECT_TRUE(store::TrackLabels(Store(), {EventID(1)}).empty());
}

TEST(TaggerTest, NamesTheOwnerCredentialOrTheViewersAccount) {
  base::FakeClock clock;
  httpserver::Request r;
  r.SetValue(Caller{.role = Role::kOwner, .credential = Credential::kAccount});
  EXPECT_EQ(Tagger(r), "owner:account");
  r.SetValue(Caller{.role = Role::kOwner, .credential = Credential::kDevice});
  EXPECT_EQ(Tagger(r), "owner");
  sharing::Grant g;
  g.account_id = "acct_7";
  r.SetValue(Caller{.role = Role::kViewer,
                    .view = std::make_shared<const GrantView>(ViewerContext{nullptr, {}, &clock}, g, "local", 0)});
  EXPECT_EQ(Tagger(r), "shared:acct_7");
}

TEST(PersonKeyTest, TrimsUnicodeSpaceAndLowerCasesBeyondAscii) {
  EXPECT_EQ(PersonKey("  Ann "), "ann");
  EXPECT_EQ(PersonKey("\u00a0\u00c9VA\u2003"), "\u00e9va");
  EXPECT_EQ(PersonKey("\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7"),
            PersonKey("\u03b4\u0397\u039c\u0389\u03a4\u03a1\u0397"));
  EXPECT_NE(PersonKey("Ann"), PersonKey("Anna"));
}

// ---- New people.

TEST_F(TagsTest, NewPeopleByKeyConsentStaffAndFamily) {
  Row(1);
  Row(2, "", true, 1);
  const gallery::Group family = g_->EnsureFamily("Family");
  const gallery::Group staff = g_->CreateGroupOf("Staff", "staff", true);

  // Missing consent and a staff group are refused before anyone is made.
  auto r = Tag(1, {TagOf(1, R"("new_person":{"name":"Eva"})")});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"].value("code", ""), "consent_required");
  EXPECT_EQ(r.body["error"].value("field", ""), "new_person.consent");
  r = Tag(1, {TagOf(1, R"("new_person":{"name":"Eva","consent":true,"groups":[")" + staff.id + R"("]})")});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"].value("field", ""), "new_person.groups");
  r = Tag(1, {TagOf(1, R"("new_person":{"name":"Eva","consent":true,"groups":["grp_0000000000000009"]})")});
  EXPECT_EQ(r.body["error"].value("code", ""), "unknown_group");
  EXPECT_TRUE(g_->ListPeople().empty());

  // Two names of one key make one person, in the family group.
  r = Tag(1, {TagOf(1, R"("new_person":{"name":" \u00c9va ","consent":true},"frames":[])"),
              TagOf(2, R"("new_person":{"name":"\u00e9VA"},"frames":[])")});
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body["created_people"].size(), 1u);
  const std::string eva = r.body["created_people"][0].value("id", "");
  EXPECT_EQ(r.body["results"][0].value("person_id", ""), eva);
  EXPECT_EQ(r.body["results"][1].value("person_id", ""), eva);
  EXPECT_EQ(g_->GetPerson(eva).name, "\u00c9va");
  const auto groups = g_->GroupsOf(eva);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, family.id);

  // A person of the same key is reused as is, without consent.
  r = Tag(1, {TagOf(1, R"("new_person":{"name":"\u00c9VA","groups":[")" + staff.id + R"("]},"frames":[])")});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_TRUE(r.body["created_people"].empty());
  EXPECT_EQ(g_->ListPeople().size(), 1u);
}

// ---- Stored tags.

TEST_F(TagsTest, UnchangedChangedAndClearTags) {
  const store::Event ev = Row(1);
  const std::string ann = NewPerson("Ann"), bob = NewPerson("Bob");
  StoreHarvest(ev, EventID(1), {});  // ready, without frames: the track's own picture serves
  auto r = Tag(1, {TagOf(1, R"("person_id":")" + ann + R"(","frames":[])")});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_TRUE(r.body["results"][0].value("changed", false));
  EXPECT_TRUE(r.body["results"][0]["previous"].is_null());

  const struct {
    std::string tag;
    bool changed;
    std::string verdict_after;  // empty: no tag stored
  } steps[] = {
      {R"("person_id":")" + ann + "\"", false, "person"},                // no list: unchanged
      {R"("person_id":")" + ann + R"(","frames":[])", false, "person"},  // same empty list
      {R"("person_id":")" + bob + R"(","frames":[])", true, "person"},   // another person
      {R"("verdict":"unknown")", true, "unknown"},
      {R"("verdict":"unknown")", false, "unknown"},
      {R"("verdict":"not_a_person")", true, "not_a_person"},
      {R"("verdict":"clear")", true, ""},
      {R"("verdict":"clear")", false, ""},
  };
  for (const auto& s : steps) {
    const int64_t before = store::TrackLabels(Store(), {EventID(1)}).count(EventID(1))
                               ? store::GetTrackLabel(Store(), EventID(1)).at_ms
                               : 0;
    clock_.Advance(base::Millis(1000));
    r = Tag(1, {TagOf(1, s.tag)});
    ASSERT_EQ(r.status, 200) << s.tag << r.text;
    EXPECT_EQ(r.body["results"][0].value("changed", true), s.changed) << s.tag;
    const auto labels = store::TrackLabels(Store(), {EventID(1)});
    if (s.verdict_after.empty()) {
      EXPECT_TRUE(labels.empty()) << s.tag;
      continue;
    }
    ASSERT_EQ(labels.size(), 1u) << s.tag;
    EXPECT_EQ(labels.at(EventID(1)).verdict, s.verdict_after);
    // An unchanged tag writes nothing: its version stays.
    if (!s.changed) {
      EXPECT_EQ(labels.at(EventID(1)).at_ms, before) << s.tag;
    }
  }
}

TEST_F(TagsTest, CorrectionRemovesOnlyMatchingAutoFaceSamples) {
  const std::string ann = NewPerson("Ann"), bob = NewPerson("Bob");
  Row(1, ann);  // recognition said Ann; the face crop extracts as axis 0
  const std::string near_auto = gallery::Enrol(*g_, ann, {.plain = gallery::UnitVec(0.9f)}, "face", "auto");
  const std::string far_auto = gallery::Enrol(*g_, ann, {.plain = gallery::UnitVec(0.2f)}, "face", "auto");
  const std::string near_user = gallery::Enrol(*g_, ann, {.plain = gallery::UnitVec(0.95f)}, "face", "user");

  const auto r = Tag(1, {TagOf(1, R"("person_id":")" + bob + R"(","frames":[])")});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_TRUE(r.body["results"][0].value("correction", false));
  std::vector<std::string> left;
  for (const auto& s : g_->ListSamples(ann, "face")) left.push_back(s.id);
  EXPECT_EQ(left, (std::vector<std::string>{far_auto, near_user}));
  EXPECT_TRUE(store::GetTrackLabel(Store(), EventID(1)).correction);
  EXPECT_EQ(store::GetTrackLabel(Store(), EventID(1)).was_person_id, ann);
  EXPECT_EQ(store::GetTrackLabel(Store(), EventID(1)).was_by, "face");
}

TEST_F(TagsTest, NotAPersonOnAnUnnamedTrackIsACorrectionThatRemovesNothing) {
  const std::string ann = NewPerson("Ann");
  gallery::Enrol(*g_, ann, {.plain = gallery::UnitVec(1.0f)}, "face", "auto");
  Row(1);
  const auto r = Tag(1, {TagOf(1, R"("verdict":"not_a_person")")});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_TRUE(r.body["results"][0].value("correction", false));
  EXPECT_EQ(g_->ListSamples(ann).size(), 1u);
}

// ---- Samples from harvested frames.

TEST_F(TagsTest, AReadyHarvestGivesSamplesOfItsSuggestedFramesWithAtMostThreeFaces) {
  const store::Event ev = Row(1);
  const std::string ann = NewPerson("Ann");
  std::vector<FrameMeta> metas(5, Meta({"face", "body", "skeleton"}));
  metas.push_back(Meta({"face"}, "front", false));  // not suggested
  StoreHarvest(ev, EventID(1), metas);
  const auto r = Tag(1, {TagOf(1, R"("person_id":")" + ann + "\"")});
  ASSERT_EQ(r.status, 200) << r.text;
  const json::Json& res = r.body["results"][0];
  EXPECT_FALSE(res.value("samples_pending", true));
  EXPECT_EQ(res["frames_used"].size(), 5u);
  const auto types = Types(res["samples"]);
  // The event's own crop counts: 1 + 2 faces from frames.
  EXPECT_EQ(std::count(types.begin(), types.end(), "face"), 3);
  EXPECT_EQ(std::count(types.begin(), types.end(), "body"), 5);
  EXPECT_EQ(std::count(types.begin(), types.end(), "skeleton"), 5);
  const auto label = store::GetTrackLabel(Store(), EventID(1));
  EXPECT_EQ(label.sample_ids.size(), res["samples"].size());
  ASSERT_TRUE(label.frame_ids);
  EXPECT_EQ(label.frame_ids->size(), 5u);
}

TEST_F(TagsTest, WithoutTheEventsCropFiveFacesGiveThreeAndUnknownFramesAreRefusedOrSkipped) {
  const store::Event ev = Row(1, "", false);
  const std::string ann = NewPerson("Ann");
  const auto frames = StoreHarvest(ev, EventID(1), std::vector<FrameMeta>(5, Meta({"face"})));
  auto r = Tag(1, {TagOf(1, R"("person_id":")" + ann + "\"")});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(Types(r.body["results"][0]["samples"]), (std::vector<std::string>{"face", "face", "face"}));

  // A frame the ready harvest does not have is refused before anything.
  r = Tag(1, {TagOf(1, R"("person_id":")" + ann + R"(","frames":["frm_00000000000000ff"])")});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"].value("message", ""), "frames: distinct frame ids of the track, with a person");
  // MakeTagSamples itself skips it.
  const auto people = PeopleOf(ev);
  const HarvestView view{.state = "ready", .tracks = {{EventID(1), frames}}};
  const MadeSamples made = tags_->MakeTagSamples(
      {}, people[0], ann, std::vector<std::string>{"frm_00000000000000ff", frames[0].id}, &view, ev);
  EXPECT_EQ(made.frame_ids, (std::vector<std::string>{frames[0].id}));
  EXPECT_EQ(made.skipped, (std::vector<std::string>{"frame:not_found"}));
}

// The gallery takes a tag's pictures in one batch, yet each refusal keeps
// its place among the other reasons: here every picture of the first frame
// is refused (an unknown person: kind "error") before the second frame is
// found missing.
TEST_F(TagsTest, GalleryRefusalsKeepTheirPlaceAmongTheReasons) {
  const store::Event ev = Row(1, "", false);
  const auto frames = StoreHarvest(ev, EventID(1), {Meta({"face", "body", "skeleton"})});
  HarvestFrame gone = frames[0];
  gone.id = "frm_00000000000000ff";
  const HarvestView view{.state = "ready", .tracks = {{EventID(1), {frames[0], gone}}}};
  const MadeSamples made = tags_->MakeTagSamples({}, PeopleOf(ev)[0], "per_0000000000000000", std::nullopt, &view, ev);
  EXPECT_TRUE(made.samples.empty());
  EXPECT_EQ(made.skipped, (std::vector<std::string>{"face:error", "body:error", "skeleton:error", "frame:not_found"}));
}

// The skeleton record read back out of the sample's original with rdjpgcom.
json::Json RecordByRdjpgcom(const base::Bytes& jpeg, const std::filesystem::path& dir) {
  const auto file = dir / "skeleton.jpg";
  FILE* f = std::fopen(file.c_str(), "wb");
  std::fwrite(jpeg.data(), 1, jpeg.size(), f);
  std::fclose(f);
  const std::string out = testkit::Run({"/usr/bin/rdjpgcom", file.string()}).out;
  const size_t a = out.find('{'), b = out.rfind('}');
  if (a == std::string::npos || b == std::string::npos) return nullptr;
  return json::Parse(out.substr(a, b - a + 1));
}

TEST_F(TagsTest, SkeletonRecordsReadBackWithRdjpgcom) {
  const store::Event ev = Row(1, "", false);
  const std::string ann = NewPerson("Ann");
  struct Case {
    std::string facing;
    float sat, luma;
    std::string view, lighting;
  };
  const Case cases[] = {
      {"front_left", 0.2f, 120, "front", "day"},
      {"back_right", 0.03f, 200, "back", "infrared"},
      {"left", 0.2f, 84.9f, "side", "dim"},
      {"right", 0.04f, 85, "side", "day"},
  };
  std::vector<FrameMeta> metas;
  for (const auto& c : cases) {
    FrameMeta m = Meta({"body", "skeleton"}, c.facing);
    m.sat = c.sat;
    m.luma = c.luma;
    m.yaw = 12.25f;
    metas.push_back(m);
  }
  FrameMeta top = Meta({"body", "skeleton"}, "top");
  metas.push_back(top);
  Walk walk{.fps = 10, .frames = {}};
  for (int i = 0; i < 400; ++i) {
    WalkFrame f;
    f.ts_ms = TagsKit::kStart + 100 * i;
    f.box = {0.1f, 0.1f, 0.3f, 0.9f};
    f.kp.assign(17, {0.5f, 0.5f, 0.9f});
    f.yaw = 3.5f;
    walk.frames.push_back(f);
  }
  StoreHarvest(ev, EventID(1), metas, {{EventID(1), walk}});
  const auto r = Tag(1, {TagOf(1, R"("person_id":")" + ann + "\"")});
  ASSERT_EQ(r.status, 200) << r.text;
  const json::Json& res = r.body["results"][0];
  std::vector<json::Json> records;
  for (const auto& s : res["samples"])
    if (s.value("type", "") == "skeleton")
      records.push_back(RecordByRdjpgcom(g_->Original(s.value("id", "")), dir_.path()));
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const auto& rec = records[i];
    ASSERT_TRUE(rec.is_object()) << i;
    EXPECT_EQ(rec.value("view", ""), cases[i].view) << i;
    EXPECT_EQ(rec.value("facing", ""), cases[i].facing) << i;
    EXPECT_EQ(rec.value("lighting", ""), cases[i].lighting) << i;
    EXPECT_EQ(rec.value("infrared", false), cases[i].lighting == "infrared") << i;
    EXPECT_EQ(rec.value("session_id", ""), "tag_" + EventID(1).substr(4));
    EXPECT_EQ(rec.value("camera", ""), "cam1");
    EXPECT_DOUBLE_EQ(rec.value("body_yaw", 0.0), 12.3);  // half away from zero
    EXPECT_DOUBLE_EQ(rec["crop"].value("x0", 0.0), 0.156);
  }
  // Only one frame carries the walk, cut to fit the comment segment.
  int with_walk = 0;
  for (const auto& rec : records) {
    const auto n = rec["sequence"]["frames"].size();
    if (n > 0) {
      ++with_walk;
      EXPECT_LT(n, 400u);
    }
  }
  EXPECT_EQ(with_walk, 1);
  const auto& skipped = res["skipped"];
  EXPECT_NE(std::find(skipped.begin(), skipped.end(), "skeleton:no_keypoints"), skipped.end());
}

// ---- Pending tags.

TEST_F(TagsTest, ATagWhoseHarvestRunsGoesPendingAndCompletesWhenItEnds) {
  const store::Event ev = Row(1);
  const std::string ann = NewPerson("Ann");
  auto reply = std::async(std::launch::async, [&] { return Tag(1, {TagOf(1, R"("person_id":")" + ann + "\"")}); });
  // The request waits its second on the worker clock.
  clock_.WaitForSleepers(1);
  clock_.Advance(kTagHarvestWait);
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto r = reply.get();
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_TRUE(r.body["results"][0].value("samples_pending", false));
  EXPECT_TRUE(r.body["results"][0]["samples"].empty());
  ASSERT_EQ(r.body["jobs"].size(), 1u);
  EXPECT_TRUE(r.body["jobs"][0].value("pending_samples", false));
  EXPECT_TRUE(store::GetTrackLabel(Store(), EventID(1)).pending);
  EXPECT_TRUE(TaughtNow().empty());

  RunHeldHarvests();
  ASSERT_TRUE(testkit::Eventually([&] { return !store::GetTrackLabel(Store(), EventID(1)).pending; }));
  const auto label = store::GetTrackLabel(Store(), EventID(1));
  EXPECT_FALSE(label.sample_ids.empty());
  EXPECT_EQ(g_->ListSamples(ann).size(), label.sample_ids.size());
  ASSERT_TRUE(testkit::Eventually([&] { return TaughtNow().size() == 1; }));
  EXPECT_EQ(TaughtNow()[0].tag.person_id, ann);
}

TEST_F(TagsTest, APendingTagReplacedBeforeItsHarvestEndsMakesNoSamples) {
  Row(1);
  const std::string ann = NewPerson("Ann");
  const store::Event ev = store::GetEvent(Store(), EventID(1));
  TagBatch batch;
  const auto people = PeopleOf(ev);
  tags_->ApplyTags(
      {}, {TrackTag{.t = &people[0], .verdict = "person", .pid = ann, .frames = {}}}, people,
      {.ev = ev, .by = "owner", .at_ms = clock_.NowMs(), .wait_until_ms = clock_.NowMs(), .batch = &batch});
  ASSERT_EQ(batch.pending.size(), 1u);
  // Replaced by "unknown" before the harvest ends.
  clock_.Advance(base::Millis(5));
  const auto again = PeopleOf(ev);
  tags_->TagTrack({}, {.t = &again[0], .verdict = "unknown"}, clock_.NowMs(), {.ev = &ev, .by = "owner"});
  const auto pending = batch.pending;
  RunHeldHarvests();
  tags_->FinishTags({}, pending);
  EXPECT_TRUE(g_->ListSamples(ann).empty());
  EXPECT_EQ(store::GetTrackLabel(Store(), EventID(1)).verdict, "unknown");

  // A version that matches at the check but loses the update: the samples
  // made for it are deleted again.
  store::PutTrackLabel(Store(), {.track_id = EventID(1),
                                 .event_id = ev.id,
                                 .did = "cam1",
                                 .verdict = "person",
                                 .person_id = ann,
                                 .by_device = "owner",
                                 .at_ms = 42,
                                 .pending = true});
  EXPECT_TRUE(store::SetLabelSamples(Store(), EventID(1), 42, {}, std::nullopt));
  tags_->FinishTags({}, {PendingTag{.ev = ev, .track = EventID(1), .pid = ann, .at_ms = 42, .frames = {}, .job = {}}});
  EXPECT_TRUE(g_->ListSamples(ann).empty());
}

TEST_F(TagsTest, FinishingPendingTagsEndsWithTheWorkersStop) {
  const store::Event ev = Row(1);
  const std::string ann = NewPerson("Ann");
  const auto people = PeopleOf(ev);
  TagBatch batch;
  tags_->ApplyTags(
      {}, {TrackTag{.t = &people[0], .verdict = "person", .pid = ann, .frames = {}}}, people,
      {.ev = ev, .by = "owner", .at_ms = clock_.NowMs(), .wait_until_ms = clock_.NowMs(), .batch = &batch});
  tags_->TagJobs(batch);  // its finishing task waits for a harvest that never runs
  ASSERT_EQ(tasks_.Running(), 1);
  // Requests cannot pile up waiting tasks: beyond the bound tags stay stored.
  for (int i = 1; i < kMaxFinishing + 4; ++i) {
    TagBatch more;
    more.pending.push_back({.ev = ev,
                            .track = EventID(1),
                            .pid = ann,
                            .at_ms = 1,
                            .frames = {},
                            .job = harvester_->StartHarvest(people, ev)});
    tags_->TagJobs(more);
  }
  EXPECT_EQ(tasks_.Running(), kMaxFinishing);
  tasks_.Stop();
  EXPECT_TRUE(tasks_.Wait(std::chrono::seconds(10)));
  EXPECT_TRUE(store::GetTrackLabel(Store(), EventID(1)).pending);  // left for the next start
}

TEST_F(TagsTest, RequestsBeyondTheFinishingTasksWaitAndAreAllFinished) {
  const std::string ann = NewPerson("Ann");
  constexpr int kRequests = kMaxFinishing + 4;
  for (int n = 1; n <= kRequests; ++n) {
    const store::Event ev = Row(uint64_t(n));
    const auto people = PeopleOf(ev);
    TagBatch batch;
    tags_->ApplyTags(
        {}, {TrackTag{.t = &people[0], .verdict = "person", .pid = ann, .frames = {}}}, people,
        {.ev = ev, .by = "owner", .at_ms = clock_.NowMs(), .wait_until_ms = clock_.NowMs(), .batch = &batch});
    ASSERT_EQ(batch.pending.size(), 1u);
    tags_->TagJobs(batch);
  }
  EXPECT_EQ(tasks_.Running(), kMaxFinishing);
  EXPECT_EQ(tags_->Finishing().waiting, 4);
  EXPECT_EQ(store::PendingLabels(Store(), 100).size(), size_t(kRequests));
  RunHeldHarvests();
  ASSERT_TRUE(testkit::Eventually([&] { return store::PendingLabels(Store(), 100).empty(); }))
      << store::PendingLabels(Store(), 100).size() << " tags still pending";
  for (int n = 1; n <= kRequests; ++n)
    EXPECT_FALSE(store::GetTrackLabel(Store(), EventID(uint64_t(n))).sample_ids.empty());
  EXPECT_EQ(tags_->Finishing().waiting, 0);
  EXPECT_EQ(tags_->Finishing().left_over, 0);
}

TEST_F(TagsTest, EventsShareOneSecondOfWaiting) {
  for (uint64_t n : {1, 2, 3}) Row(n);
  const std::string ann = NewPerson("Ann");
  auto reply = std::async(std::launch::async, [&] {
    return Call("POST", "/v1/events/tags",
                R"({"event_ids":[")" + EventID(1) + R"(",")" + EventID(2) + R"(",")" + EventID(3) +
                    R"("],"person_id":")" + ann + R"("})");
  });
  clock_.WaitForSleepers(1);
  clock_.Advance(kTagHarvestWait);
  // Without the shared deadline the later events would each wait again.
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto r = reply.get();
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body["results"].size(), 3u);
  for (const auto& res : r.body["results"]) EXPECT_EQ(res.value("status", ""), "tagged");
  ASSERT_EQ(r.body["jobs"].size(), 1u);
  EXPECT_EQ(r.body["jobs"][0],
            (json::Json{{"job", nullptr}, {"person_id", ann}, {"queued", true}, {"pending_samples", true}}));
  EXPECT_EQ(HeldHarvests(), 3u);
}

TEST_F(TagsTest, ARestartFinishesTheOldest200PendingTagsAfter20Seconds) {
  // Tags whose events are gone are cleared without samples.
  for (int i = 0; i < 250; ++i)
    store::PutTrackLabel(Store(), {.track_id = EventID(1000 + i),
                                   .event_id = EventID(5000 + i),
                                   .did = "cam1",
                                   .verdict = "person",
                                   .person_id = "per_0000000000000001",
                                   .by_device = "owner",
                                   .at_ms = 1000 + i,
                                   .frame_ids = std::vector<std::string>{},
                                   .pending = true});
  Periodic periodic(clock_, tasks_);
  harvester_->Start(periodic, [this](std::stop_token s) { tags_->ResumePendingTags(s); });
  clock_.WaitForSleepers(1);
  EXPECT_EQ(store::PendingLabels(Store(), 300).size(), 250u);
  clock_.Advance(kHarvestLoopDelay);
  ASSERT_TRUE(testkit::Eventually([&] { return store::PendingLabels(Store(), 300).size() == 50; }));
  const auto left = store::PendingLabels(Store(), 300);
  EXPECT_EQ(left.front().at_ms, 1200);
}

// ---- The batch route.

TEST_F(TagsTest, BatchResultsUndoAndTheWrongFeedback) {
  const std::string ann = NewPerson("Ann");
  Row(1);                       // untagged: tagged now, undo clear
  Row(2), Row(3, "", true, 2);  // two people: several_people
  Row(4);
  PutTag(Store(), 4, 4, "not_a_person");  // the only one, tagged again
  Row(5);
  PutTag(Store(), 5, 5, "person", ann);  // undo names Ann
  Row(6), Row(7, "", true, 6);
  PutTag(Store(), 7, 6, "not_a_person");  // of two, the other is tagged
  Row(9);
  PutTag(Store(), 9, 9, "not_a_person");
  Row(8, "", true, 9);  // merged into 9: the displayed event's other person is tagged
  const std::vector<uint64_t> ids = {1, 2, 4, 5, 6, 8, 99};
  std::string list;
  for (auto n : ids) list += std::string(list.empty() ? "" : ",") + "\"" + EventID(n) + "\"";
  const auto r = Call("POST", "/v1/events/tags", R"({"event_ids":[)" + list + R"(],"verdict":"unknown"})");
  ASSERT_EQ(r.status, 200) << r.text;
  const auto& res = r.body["results"];
  ASSERT_EQ(res.size(), ids.size());
  const struct {
    std::string status, reason;
    json::Json undo;
  } want[] = {
      {"tagged", "", {{"track_id", EventID(1)}, {"verdict", "clear"}}},
      {"skipped", "several_people", nullptr},
      {"tagged", "", {{"track_id", EventID(4)}, {"verdict", "not_a_person"}}},
      {"tagged", "", {{"track_id", EventID(5)}, {"person_id", ann}}},
      {"tagged", "", {{"track_id", EventID(6)}, {"verdict", "clear"}}},
      {"tagged", "", {{"track_id", EventID(8)}, {"verdict", "clear"}}},
      {"skipped", "not_found", nullptr},
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(res[i].value("event_id", ""), EventID(ids[i]));
    EXPECT_EQ(res[i].value("status", ""), want[i].status) << i;
    EXPECT_EQ(res[i].value("reason", "x"), want[i].reason) << i;
    if (want[i].undo.is_null()) {
      EXPECT_TRUE(res[i]["undo"].empty()) << i;
    } else {
      EXPECT_EQ(res[i]["undo"], json::Json::array({want[i].undo})) << i;
    }
  }
  EXPECT_TRUE(res[6]["event"].is_null());
  EXPECT_FALSE(res[1]["event"].is_null());
  EXPECT_EQ(store::GetTrackLabel(Store(), EventID(7)).verdict, "not_a_person");

  // Every person track "not_a_person": feedback wrong, unless given.
  store::SetFeedback(Store(), EventID(2), R"({"verdict":"right"})");
  ASSERT_EQ(
      Call("POST", "/v1/events/tags", R"({"event_ids":[")" + EventID(1) + R"("],"verdict":"not_a_person"})").status,
      200);
  EXPECT_EQ(store::ReviewOf(Store(), EventID(1)).feedback, R"({"verdict":"wrong"})");
  ASSERT_EQ(Tag(2, {TagOf(2, R"("verdict":"not_a_person")"), TagOf(3, R"("verdict":"not_a_person")")}).status, 200);
  EXPECT_EQ(store::ReviewOf(Store(), EventID(2)).feedback, R"({"verdict":"right"})");
}

// ---- Teaching the look.

TEST_F(TagsTest, TeachLookTakesTheTaggedFramesAndTheFirstSmallOnes) {
  const store::Event ev = Row(1, "", false);
  const std::string ann = NewPerson("Ann");
  std::vector<FrameMeta> metas(3, Meta({"body"}));
  for (int i = 0; i < 5; ++i) metas.push_back(Meta({}, "front", false, "too_small"));
  FrameMeta close = Meta({"body"}, "front", false, "other_person_close");
  metas.push_back(close);
  const auto frames = StoreHarvest(ev, EventID(1), metas);
  const auto people = PeopleOf(ev);
  const HarvestView view{.state = "ready", .tracks = {{EventID(1), frames}}};
  store::TrackLabel record{.track_id = EventID(1), .event_id = ev.id, .verdict = "person", .person_id = ann};
  tags_->TeachLook(people[0], {frames[0], frames[1], frames[2]}, &view, record);
  ASSERT_TRUE(testkit::Eventually([&] { return TaughtNow().size() == 1; }));
  // Without a vision every sample carries only its shape from keypoints.
  EXPECT_EQ(TaughtNow()[0].samples.size(), 6u);
  EXPECT_EQ(TaughtNow()[0].tag.person_id, ann);
  EXPECT_EQ(TaughtNow()[0].track.id, EventID(1));

  // An empty frame list teaches no small frames; clear teaches nothing.
  record.frame_ids = std::vector<std::string>{};
  tags_->TeachLook(people[0], {}, &view, record);
  tags_->TeachLook(people[0], {frames[8]}, &view, {.track_id = EventID(1), .verdict = "clear"});
  ASSERT_TRUE(testkit::Eventually([&] { return TaughtNow().size() == 3; }));
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(TaughtNow()[i].samples.empty()) << i;
    EXPECT_TRUE(TaughtNow()[i].gait.empty()) << i;
  }
  look_on_ = false;
  tags_->TeachLook(people[0], frames, &view, record);
  tasks_.Stop();
  tasks_.Join();
  EXPECT_EQ(TaughtNow().size(), 3u);
}

TEST_F(TagsTest, FrameLookReadsTheFrame) {
  const HarvestFrame base{.id = "frm_0000000000000001", .track_id = EventID(1), .ts_ms = 5, .m = Meta({"body"})};
  auto [s, usable] = FrameLook(Store(), std::nullopt, EventID(1), base);
  EXPECT_TRUE(usable);
  EXPECT_EQ(s.at_ns, 5'000'000);
  EXPECT_EQ(s.facing, "front");
  EXPECT_FLOAT_EQ(s.box_h, 360);
  EXPECT_EQ(s.shape.size(), 6u);
  const struct {
    std::function<void(FrameMeta&)> change;
    bool usable, gray;
    std::string facing;
  } cases[] = {
      {[](FrameMeta& m) { m.reason = "other_person_close"; }, false, false, ""},
      {[](FrameMeta& m) { m.sat = 0.039f; }, true, true, "front"},
      {[](FrameMeta& m) { m.sat = 0.04f; }, true, false, "front"},
      {[](FrameMeta& m) { m.facing = "top"; }, true, false, ""},
      {[](FrameMeta& m) { m.kp.pop_back(); }, false, false, "front"},
      {[](FrameMeta& m) { m.box[3] = m.box[1] + 150; }, false, false, "front"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    HarvestFrame f = base;
    cases[i].change(f.m);
    auto [got, ok] = FrameLook(Store(), std::nullopt, EventID(1), f);
    EXPECT_EQ(ok, cases[i].usable) << i;
    EXPECT_EQ(got.gray, cases[i].gray) << i;
    EXPECT_EQ(got.facing, cases[i].facing) << i;
  }
}

// The same teaching into the real look service and its encrypted store.
class TagsLookTest : public TagsKit {
 protected:
  TagsOptions Options() override {
    look_ = std::make_unique<LookService>(
        LookOptions{.store = &Store(), .clock = &clock_, .key = Store().GalleryKey(), .dir = dir_ / "look"});
    look_->Enable();
    TagsOptions o = TagsKit::Options();
    o.look_on = [this] { return look_->On(); };
    o.look_tagged = [this](const std::vector<xcam::Sample>& samples, const std::vector<float>& gait,
                           const store::TrackLabel& tag,
                           const xcam::Track& track) { look_->Tagged(samples, gait, tag, track); };
    return o;
  }
  std::unique_ptr<LookService> look_;
};

TEST_F(TagsLookTest, ATaggedPersonReachesTheLookStore) {
  const store::Event ev = Row(1, "", false);
  const std::string ann = NewPerson("Ann");
  StoreHarvest(ev, EventID(1), std::vector<FrameMeta>(3, Meta({"body", "skeleton"})));
  ASSERT_EQ(Call("POST", "/v1/events/" + EventID(1) + "/people/tags", Body({TagOf(1, R"("person_id":")" + ann + "\"")}))
                .status,
            200);
  ASSERT_TRUE(testkit::Eventually([&] { return json::Parse(look_->Status().dump())["labelled_kept"] == 1; }));
  tasks_.Stop();
  tasks_.Join();
  look_->Close();
  auto st = xcam::TrackStore::Open(dir_ / "look", Store().GalleryKey());
  const auto kept = st->Since(0);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, EventID(1));
  EXPECT_EQ(kept[0].person, ann);
  EXPECT_TRUE(kept[0].tagged);
  st->Close();
}

}  // namespace
}  // namespace tavrel::worker
