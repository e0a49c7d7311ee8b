#include "analysis/reference.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/error.h"
#include "base/json.h"
#include "vision/models/sha256.h"

namespace tavrel::analysis {
namespace {

using vision::detect::Class;
using vision::detect::Object;

constexpr int64_t kDay = 1'700'000'000'000;  // 08:00 on some day
constexpr int64_t kNight = kDay + 12 * 3'600'000;

// A box of fractions of a 1000 x 500 picture.
Object At(float x, float y, float w, float h, float score = 0.9f, std::string_view label = "car",
          Class cls = Class::kVehicle) {
  return {{x * 1000, y * 500, (x + w) * 1000, (y + h) * 500}, score, cls, label};
}

std::string ID(const std::string& did, const std::string& lighting, int64_t ms, int i) {
  return "det_" + vision::models::Sha256::Of(did + "|" + lighting + "|" + std::to_string(ms) + "|" + std::to_string(i))
                      .substr(0, 12);
}

class ReferenceTest : public ::testing::Test {
 protected:
  ReferenceTest()
      : refs_(std::make_shared<lock::References>()),
        det_(
            [this](const vision::runtime::Context&, const img::RGB& pic, float min) {
              ++runs_;
              EXPECT_EQ(min, 0.35f);
              last_w_ = pic.w();
              if (fail_) throw Error("detect: model run failed");
              return objects_;
            },
            [this](const std::string& did) {
              EXPECT_EQ(did, "cam1");
              return std::make_pair(std::vector<lock::Lock>{}, std::shared_ptr<const lock::References>(refs_));
            }) {}

  void Pictures(int64_t day_ms, int64_t night_ms) {
    refs_->day = day_ms ? img::RGB::Black(1000, 500) : img::RGB();
    refs_->night = night_ms ? img::RGB::Black(1000, 500) : img::RGB();
    refs_->day_at_ms = day_ms;
    refs_->night_at_ms = night_ms;
  }

  std::shared_ptr<lock::References> refs_;
  std::vector<Object> objects_{At(0.1f, 0.1f, 0.2f, 0.2f)};
  std::atomic<int> runs_{0};
  int64_t last_w_ = 0;
  bool fail_ = false;
  ReferenceDetector det_;
};

TEST_F(ReferenceTest, ChoosesTheLighting) {
  struct Case {
    int64_t day, night;
    std::string asked, used;
    bool available;
  };
  const std::vector<Case> cases = {
      {kDay, kNight, "", "night", true},  // the night picture is newer
      {kNight, kDay, "", "day", true},    // the day picture is newer
      {kDay, 0, "", "day", true},         {0, kNight, "", "night", true}, {0, kNight, "day", "day", false},
      {kDay, 0, "night", "night", false}, {0, 0, "", "day", false},       {kDay, kNight, "day", "day", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked + " " + std::to_string(c.day) + " " + std::to_string(c.night));
    Pictures(c.day, c.night);
    const RefDetections r = det_.ForReference({}, "cam1", c.asked);
    EXPECT_EQ(r.lighting, c.used);
    EXPECT_EQ(r.available, c.available);
    EXPECT_EQ(r.items.size(), c.available ? 1u : 0u);
    if (c.available) EXPECT_EQ(r.taken_at_ms, c.used == "day" ? c.day : c.night);
  }
  for (const char* word : {"DAY", "dusk", " day"}) {
    try {
      det_.ForReference({}, "cam1", word);
      ADD_FAILURE() << word;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("analysis: lighting \"") + word + "\"");
    }
  }
}

TEST_F(ReferenceTest, KeepsDistinctUsefulBoxesWithStableIDs) {
  // Second box: IoU 0.75 with the first (same height, 0.75 of the union
  // wide); third: 4 % x 4 % (area 0.0016); fourth survives as index 1.
  const std::vector<Object> objs = {At(0.1f, 0.1f, 0.2f, 0.2f, 0.9f, "car"),
                                    At(0.1f + 0.2f / 7, 0.1f, 0.2f, 0.2f, 0.8f, "truck"),
                                    At(0.6f, 0.6f, 0.04f, 0.04f, 0.7f, "cat", Class::kAnimal),
                                    At(0.5f, 0.1f, 0.1f, 0.3f, 0.6f, "person", Class::kPerson)};
  EXPECT_NEAR(objs[0].box.IoU(objs[1].box), 0.75f, 1e-4);
  const auto kept = KeepDetections(objs, 1000, 500, "cam1", "day", kDay);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].cls, "car");
  EXPECT_EQ(kept[0].kind, "vehicle");
  EXPECT_EQ(kept[0].id, ID("cam1", "day", kDay, 0));
  EXPECT_EQ(kept[1].cls, "person");
  EXPECT_EQ(kept[1].kind, "person");
  EXPECT_EQ(kept[1].id, ID("cam1", "day", kDay, 1));
  EXPECT_FLOAT_EQ(kept[1].box.x, 0.5f);
  EXPECT_FLOAT_EQ(kept[1].box.h, 0.3f);
  EXPECT_EQ(kept[1].confidence, 0.6f);

  std::vector<Object> many;
  for (int i = 0; i < 40; ++i) many.push_back(At(0.02f * i, float(i % 2) * 0.5f, 0.02f, 0.2f));
  const auto first32 = KeepDetections(many, 1000, 500, "cam1", "night", kNight);
  ASSERT_EQ(first32.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(first32[i].id, ID("cam1", "night", kNight, i));
}

TEST_F(ReferenceTest, CachesOneEntryPerCameraAndLighting) {
  Pictures(kDay, 0);
  const RefDetections a = det_.ForReference({}, "cam1", "day");
  const RefDetections b = det_.ForReference({}, "cam1", "");
  EXPECT_EQ(runs_.load(), 1);
  ASSERT_EQ(b.items.size(), 1u);
  EXPECT_EQ(a.items[0].id, b.items[0].id);

  Pictures(kDay + 1, 0);  // a new reference picture replaces the entry
  const RefDetections c = det_.ForReference({}, "cam1", "day");
  EXPECT_EQ(runs_.load(), 2);
  EXPECT_NE(c.items[0].id, a.items[0].id);
  Pictures(kDay, 0);  // the old one was dropped, not kept beside it
  det_.ForReference({}, "cam1", "day");
  EXPECT_EQ(runs_.load(), 3);

  fail_ = true;
  Pictures(kDay + 2, 0);
  EXPECT_THROW(det_.ForReference({}, "cam1", "day"), Error);
  fail_ = false;
  det_.ForReference({}, "cam1", "day");
  EXPECT_EQ(runs_.load(), 5) << "a failed detection was cached";
}

TEST_F(ReferenceTest, CapturedPicturesHaveNoLightingAndOwnIDs) {
  Pictures(kDay, 0);
  const img::RGB pic = img::RGB::Black(1000, 500);
  const RefDetections cap = det_.ForPicture({}, "cam1", &pic, kDay);
  const RefDetections ref = det_.ForReference({}, "cam1", "day");
  ASSERT_TRUE(cap.available);
  EXPECT_EQ(cap.items[0].id, ID("cam1", "capture", kDay, 0));
  EXPECT_NE(cap.items[0].id, ref.items[0].id);
  det_.ForPicture({}, "cam1", &pic, kDay);
  EXPECT_EQ(runs_.load(), 3) << "captured pictures are not cached";
  const json::Json j = RefDetectionsJSON(cap);
  EXPECT_FALSE(j.contains("lighting"));
  EXPECT_EQ(json::Dump(j["items"][0]["box"]), R"({"h":0.2,"w":0.2,"x":0.1,"y":0.1})");
  EXPECT_EQ(json::Dump(RefDetectionsJSON(ref)).find(R"("lighting":"day")") != std::string::npos, true);

  const img::RGB empty;
  EXPECT_FALSE(det_.ForPicture({}, "cam1", &empty, kDay).available);
  EXPECT_FALSE(det_.ForPicture({}, "cam1", nullptr, kDay).available);
  EXPECT_EQ(json::Dump(RefDetectionsJSON({})), R"({"available":false,"items":[]})");

  ReferenceDetector none(nullptr, nullptr);
  EXPECT_FALSE(none.ForReference({}, "cam1", "").available);
  EXPECT_FALSE(none.ForPicture({}, "cam1", &pic, kDay).available);
}

}  // namespace
}  // namespace tavrel::analysis
