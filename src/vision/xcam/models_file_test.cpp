#include "vision/xcam/models_file.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "vision/xcam/errors.h"
#include "vision/xcam/graph_json.h"
#include "vision/xcam/household_testing.h"
#include "vision/xcam/look_keys.h"
#include "vision/xcam/model_json.h"

namespace tavrel::xcam {
namespace {

const base::Bytes kKey(32, 0x11);

std::shared_ptr<Model> Learned(const std::string& kind) {
  auto m = std::make_shared<Model>();
  m->kind = kind;
  for (size_t i = kind == "body" ? 3 : 0; i < kFeatures; ++i) m->use[i] = true;
  m->weights = std::array<double, 9>{-1, 2, 0.5, 0.25, 1, 1, 1, 1, 0.125};
  m->feat_mean = Features{0.5, 0.25, 0.5, 0.5, 0.75, 0.5, 0.5, 0.5};
  m->op.ready = true;
  m->op.appearance = 0.875;
  return m;
}

Saved Full() {
  HouseholdOptions o;
  o.people = 2;
  o.days = 2;
  o.cameras = 3;
  Saved s;
  s.day = Learned("day");
  s.body = Learned("body");
  s.graph = std::make_shared<Graph>(LearnGraph(SimulateHousehold(o).tracks));
  s.stats = std::make_shared<json::Json>(json::Json{{"tracks", 40}, {"day_model", "learned"}, {"need_queries", 200}});
  return s;
}

TEST(ModelsFileTest, RoundTripsEveryPart) {
  Saved s = Full();
  ASSERT_FALSE(s.graph->links.empty());
  base::Bytes sealed = SealModels(kKey, s);
  EXPECT_EQ(WriteSaved(OpenModels(kKey, sealed)), WriteSaved(s));
  EXPECT_NE(SealModels(kKey, s), sealed) << "a fresh nonce per seal";
  EXPECT_EQ(WriteSaved(OpenModels(kKey, SealModels(kKey, {}))), "{}");
}

TEST(ModelsFileTest, RefusesFilesThatDoNotOpen) {
  base::Bytes sealed = SealModels(kKey, Full());
  struct Case {
    const char* what;
    base::Bytes key, sealed;
    const Sentinel& error;
  } cases[] = {
      {"another key", base::Bytes(32, 0x12), sealed, kErrNotAuthentic},
      {"cut short", kKey, base::Bytes(sealed.begin(), sealed.end() - 1), kErrNotAuthentic},
      {"shorter than its nonce", kKey, base::Bytes(sealed.begin(), sealed.begin() + 11), kErrSealedTooShort},
      {"a changed byte", kKey,
       [&] {
         base::Bytes b = sealed;
         b[40] ^= 4;
         return b;
       }(),
       kErrNotAuthentic},
      {"no key", {}, sealed, kErrNoKey},
  };
  for (const Case& c : cases) {
    try {
      OpenModels(c.key, c.sealed);
      ADD_FAILURE() << c.what << ": opened";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(c.error)) << c.what << ": " << e.what();
    }
  }
  EXPECT_THROW(SealModels({}, Full()), Error);
}

// The text of s with one change, sealed as the store seals it.
base::Bytes SealedWith(const Saved& s, const std::function<void(json::Json&)>& change) {
  json::Json j = json::Parse(WriteSaved(s));
  change(j);
  return LookKey(kKey, look_labels::kModels).Seal(base::AsBytes(j.dump()), look_labels::kModelsData);
}

TEST(ModelsFileTest, DropsModelsOfAnotherVersionAndKeepsTheRest) {
  Saved s = Full();
  Saved back = OpenModels(kKey, SealedWith(s, [](json::Json& j) { j["day"]["version"] = 2; }));
  EXPECT_FALSE(back.day);
  ASSERT_TRUE(back.body && back.graph && back.stats);
  EXPECT_EQ(WriteModel(*back.body), WriteModel(*s.body));
  EXPECT_EQ(WriteGraph(*back.graph), WriteGraph(*s.graph));
  EXPECT_EQ(*back.stats, *s.stats);
  back = OpenModels(kKey, SealedWith(s, [](json::Json& j) { j["body"].erase("version"); }));
  EXPECT_TRUE(back.day);
  EXPECT_FALSE(back.body);
}

TEST(ModelsFileTest, RefusesContentItNeverWrites) {
  const Saved s = Full();
  struct Case {
    const char* what;
    std::function<void(json::Json&)> change;
  } cases[] = {
      {"weights of 8", [](json::Json& j) { j["body"]["weights"].erase(0); }},
      {"feature means of 7", [](json::Json& j) { j["day"]["feat_mean"].erase(0); }},
      {"a body model as day", [](json::Json& j) { j["day"] = j["body"]; }},
      {"a graph of another horizon", [](json::Json& j) { j["graph"]["horizon_ms"] = 1; }},
      {"a status that is a list", [](json::Json& j) { j["stats"] = json::Json::array(); }},
      {"an unknown member", [](json::Json& j) { j["extra"] = 1; }},
      {"a list", [](json::Json& j) { j = json::Json::array(); }},
  };
  for (const Case& c : cases) EXPECT_THROW(OpenModels(kKey, SealedWith(s, c.change)), Error) << c.what;
  EXPECT_THROW(ReadSaved(WriteSaved(s).substr(0, 50)), Error);
}

}  // namespace
}  // namespace tavrel::xcam
