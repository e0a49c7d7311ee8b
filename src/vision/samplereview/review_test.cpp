#include "vision/samplereview/review.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "base/json.h"
#include "base/json_writer.h"

namespace tavrel::samplereview {
namespace {

using Strings = std::vector<std::string>;

gallery::Sample S(std::string type, std::string status = "accepted", float quality = 0.8f, std::string pose = "",
                  std::string label = "", int64_t step = 0, std::string reason = "") {
  static int n = 0;
  gallery::Sample s;
  s.id = "smp_" + std::to_string(++n);
  s.type = std::move(type);
  s.status = std::move(status);
  s.quality = quality;
  s.pose = std::move(pose);
  s.reason = std::move(reason);
  if (!label.empty() || step != 0) s.guided = gallery::GuidedLabel{"gse_1", step, std::move(label), ""};
  return s;
}

TEST(ReviewTest, BucketOfFollowsTypeLabelStepAndPose) {
  struct Case {
    gallery::Sample s;
    std::string want;
  };
  const Case cases[] = {
      {S("body", "accepted", 1, "", "front_left"), "body_side"},
      {S("body", "accepted", 1, "", "back_right"), "body_back"},
      {S("body"), "body_front"},
      {S("skeleton", "accepted", 1, "", "front_left"), "skeleton_side"},
      {S("skeleton", "accepted", 1, "", "", 9), "skeleton_back"},
      {S("skeleton", "accepted", 1, "", "", 8), "skeleton_side"},
      {S("skeleton", "accepted", 1, "", "back", 8), "skeleton_back"},
      {S("skeleton"), "skeleton_front"},
      {S("gait"), "gait"},
      {S("face", "accepted", 1, "up"), "face_up"},
      {S("face", "accepted", 1, "down"), "face_down"},
      {S("face", "accepted", 1, "left", "straight"), "face_front"},
      {S("face", "accepted", 1, "front", "right"), "face_right"},
      {S("face", "accepted", 1, "left"), "face_left"},
      {S("face", "accepted", 1, "tilted"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BucketOf(c.s), c.want) << c.s.type << " " << c.s.pose;
}

TEST(ReviewTest, FlagsAndPoorMarks) {
  struct Case {
    gallery::Sample s;
    std::optional<float> consistency;
    Strings flags;
    bool poor;
  };
  const Case cases[] = {
      {S("face", "rejected", 0.9f, "front", "", 0, "multiple_people"), {}, {"no_face", "rejected"}, true},
      {S("face", "accepted", 0.25f, "front"), {}, {"low_quality"}, true},
      {S("body", "accepted", 0.1f), {}, {}, false},
      {S("face", "accepted", 0.8f, "front"), 0.224f, {"other_person"}, true},
      {S("face", "conflict", 0.8f, "front", "", 0, "unlike_person"), 0.224f, {"other_person"}, false},
      {S("face", "accepted", 0.8f, "front", "", 0, "unlike_person"), 0.224f, {"other_person"}, true},
      // 0.255 rounds to 0.26, not below 0.25.
      {S("face", "accepted", 0.8f, "front"), 0.255f, {}, false},
      {S("face", "pending", 0.f, "", "", 0, "too_dark"), {}, {"dark"}, false},
  };
  for (const Case& c : cases) {
    std::map<std::string, float> cons;
    if (c.consistency) cons[c.s.id] = *c.consistency;
    const Review r = Of({c.s}, cons, 0.25f);
    EXPECT_EQ(r.samples[0].flags, c.flags) << c.s.reason << " " << c.s.quality;
    EXPECT_EQ(r.samples[0].poor, c.poor) << c.s.reason << " " << c.s.quality;
    EXPECT_EQ(r.poor_ids, c.poor ? Strings{c.s.id} : Strings{});
  }
  EXPECT_EQ(Of({S("face")}, {{"x", 0.f}}, 0.25f).samples[0].consistency, std::nullopt);
}

TEST(ReviewTest, CoverageCountsGoodAndPendingBodySamplesAndMissingRidesAlong) {
  std::vector<gallery::Sample> samples;
  for (int i = 0; i < 4; ++i) samples.push_back(S("face", "accepted", 0.8f, "front"));
  samples.push_back(S("body"));
  samples.push_back(S("body", "pending"));
  samples.push_back(S("face", "pending", 0, "left"));         // pending faces do not count
  samples.push_back(S("face", "accepted", 0.1f, "right"));    // poor
  samples.push_back(S("face", "accepted", 0.9f, "up"));       // no row
  samples.push_back(S("skeleton", "pending", 0, "", "", 9));  // counts
  const Review r = Of(samples, {}, 0.25f);
  ASSERT_EQ(r.coverage.size(), 9u);
  std::map<std::string, int> count;
  for (const auto& c : r.coverage) count[c.key] = c.count;
  EXPECT_EQ(count, (std::map<std::string, int>{{"face_front", 4},
                                               {"body_front", 2},
                                               {"skeleton_front", 0},
                                               {"face_left", 0},
                                               {"face_right", 0},
                                               {"body_side", 0},
                                               {"skeleton_side", 0},
                                               {"body_back", 0},
                                               {"skeleton_back", 1}}));
  EXPECT_TRUE(r.coverage[0].done && r.coverage[0].essential);
  EXPECT_EQ(r.coverage[2].key, "skeleton_front");
  EXPECT_FALSE(r.coverage[2].done);
  EXPECT_EQ(r.Missing(),
            (Strings{"face_left", "face_right", "body_side", "skeleton_side", "body_back", "skeleton_back"}));
  // Only extra rows missing: they are asked for themselves.
  Review only_extras = r;
  for (auto& c : only_extras.coverage) c.done = c.key.starts_with("skeleton") ? c.done : true;
  EXPECT_EQ(only_extras.Missing(), (Strings{"skeleton_front", "skeleton_side", "skeleton_back"}));
}

TEST(ReviewTest, JsonHasNullsAndAnEmptyFlagList) {
  gallery::Sample s = S("face", "accepted", 0.9f, "tilted");
  json::Json j = Of({s}, {}, 0.25f).samples[0];
  EXPECT_TRUE(j.at("bucket").is_null());
  EXPECT_TRUE(j.at("consistency").is_null());
  EXPECT_EQ(j.at("flags"), json::Json::array());
  EXPECT_EQ(j.at("poor"), false);
  EXPECT_EQ(j.at("id"), s.id);
  EXPECT_FALSE(j.contains("skeleton"));
  json::Json c = Of({s}, {{s.id, 0.224f}}, 0.f).samples[0];
  EXPECT_EQ(c.at("consistency").dump(), "0.22");
}

// Views with every member present and absent in turn, odd texts (quotes,
// control bytes, UTF-8 and bytes that are not), edge and random numbers and
// overlays, written or kept as text.
TEST(ReviewTest, WriteViewWritesTheTreesBytes) {
  std::mt19937 rng(116);
  const auto pick = [&](auto... v) {
    const std::vector<std::common_type_t<decltype(v)...>> all{v...};
    return all[rng() % all.size()];
  };
  const auto text = [&] { return std::string(pick("", "a", "front", "q\"u\\o\n", "\x01\x7f", "\xc3\xa9", "\xff\xfe")); };
  // Now and then any finite float, from its bits.
  const auto number = [&] {
    if (rng() % 3 == 0) {
      const float f = std::bit_cast<float>(uint32_t(rng()));
      if (std::isfinite(f)) return f;
    }
    return pick(0.f, -0.f, 0.9f, 1e-7f, 3.4e38f, -2.5f, 1.f / 3);
  };
  for (int i = 0; i < 3000; ++i) {
    gallery::Sample s;
    s.id = text();
    s.person_id = text();
    s.type = pick("face", "body", "skeleton", "gait");
    s.source = text();
    s.origin = text();
    s.status = pick("accepted", "rejected", "pending", "conflict");
    s.reason = pick("", "too_blurry", "unlike_person", "\x80");
    s.quality = number();
    s.pose = text();
    s.lighting = text();
    s.masked = rng() % 2;
    if (rng() % 2) s.expires_at = pick(int64_t{0}, int64_t{-1}, int64_t{1767225600}, INT64_MAX, INT64_MIN);
    if (rng() % 3 == 0) s.conflict_with = gallery::Conflict{text(), number()};
    if (rng() % 3 == 0) s.guided = gallery::GuidedLabel{text(), int64_t(rng() % 12), text(), text()};
    s.has_thumb = rng() % 2;
    s.size = pick(int64_t{0}, int64_t{2048}, INT64_MAX);
    s.created_at = pick(int64_t{1}, int64_t{1767225600});
    std::map<std::string, float> consistency;
    if (rng() % 2) consistency[s.id] = number();
    SampleView v = Of({s}, consistency, number()).samples[0];
    if (rng() % 3 == 0) {
      skeleton::Overlay o{text(), number(), {}, int64_t(rng() % 100), bool(rng() % 2)};
      for (int k = int(rng() % 4); k > 0; --k) o.points.push_back({number(), number(), number()});
      v.skeleton = o;
    }
    std::string out;
    json::Writer w(out);
    WriteView(w, v);
    const std::string tree = json::Dump(json::Json(v));
    ASSERT_EQ(out, tree) << i;
    // The overlay given as its kept text instead.
    SampleView bare = v;
    bare.skeleton.reset();
    std::string kept;
    json::Writer kw(kept);
    WriteView(kw, bare, v.skeleton ? OverlayJson(*v.skeleton) : "");
    ASSERT_EQ(kept, tree) << i;
  }
}

}  // namespace
}  // namespace tavrel::samplereview
