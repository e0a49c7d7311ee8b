#include "worker/events/event_faces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/test_fixture.h"
#include "worker/events/event_faces_testing.h"

namespace tavrel::worker {
namespace {

using testing::EventID;
using testing::FaceID;
using testing::PutTrack;
using testing::SharpCrop;

class EventFacesTest : public store::testing::StoreTest {
 protected:
  std::filesystem::path Data() { return DataDir(); }
};

TEST_F(EventFacesTest, TheCropsTimeLiesWithinItsTrack) {
  const struct {
    const char* name;
    int64_t crop_ms;
    int64_t want;
  } cases[] = {
      {"written during the track", 1'700'000'004'000, 1'700'000'004'000},
      {"written after its end", 1'700'000'050'000, 1'700'000'010'000},
      {"written before its start", 1'699'999'990'000, 1'700'000'000'000},
  };
  for (const auto& c : cases) {
    const store::Event e = PutTrack(*store_, Data(), {.crop = SharpCrop(), .crop_ms = c.crop_ms});
    auto crop = TrackFace(Data(), e.snapshot, e.start_ms, e.end_ms);
    ASSERT_TRUE(crop.has_value()) << c.name;
    EXPECT_EQ(crop->ts_ms, c.want) << c.name;
    EXPECT_EQ(crop->bytes, SharpCrop()) << c.name;
  }
  EXPECT_FALSE(TrackFace(Data(), "", 0, 0));
  EXPECT_FALSE(TrackFace(Data(), "events/../../etc/passwd.jpg", 0, 0));
  EXPECT_FALSE(TrackFace(Data(), "events/2023/11/14/evt_00000000000000ff.jpg", 0, 0));  // no crop file
}

TEST(SuggestFacesTest, MarksAtMostThreeUsableFacesByQuality) {
  auto items = [](std::vector<std::pair<double, std::string>> grades) {
    std::vector<FaceItem> out;
    for (auto& [q, reason] : grades) out.push_back(FaceItem{.quality = q, .reason = reason});
    return out;
  };
  auto marked = [](const std::vector<FaceItem>& list) {
    std::vector<bool> out;
    for (const auto& i : list) out.push_back(i.suggested);
    return out;
  };
  const struct {
    const char* name;
    std::vector<FaceItem> items;
    std::vector<bool> want;
  } cases[] = {
      {"two of five with a reason",
       items({{0.9, "too_dark"}, {0.5, ""}, {0.4, ""}, {0.95, "overexposed"}, {0.3, ""}}),
       {false, true, true, false, true}},
      {"five usable", items({{0.2, ""}, {0.8, ""}, {0.5, ""}, {0.9, ""}, {0.6, ""}}), {false, true, false, true, true}},
      {"two equal", items({{0.5, ""}, {0.5, ""}}), {true, true}},
      {"four equal: the first three", items({{0.5, ""}, {0.5, ""}, {0.5, ""}, {0.5, ""}}), {true, true, true, false}},
      {"none usable", items({{0.0, "unreadable"}}), {false}},
  };
  for (auto c : cases) {
    SuggestFaces(c.items);
    EXPECT_EQ(marked(c.items), c.want) << c.name;
  }
}

TEST_F(EventFacesTest, ADisplayedEventListsTheCropsOfItsTracksInStartOrder) {
  PutTrack(*store_, Data(), {.n = 1, .start_ms = 1'700'000'000'000, .crop = SharpCrop(0)});
  PutTrack(*store_, Data(), {.n = 2, .did = "cam2", .start_ms = 1'700'000'003'000, .merged_into = 1});
  PutTrack(*store_, Data(),
           {.n = 3, .did = "cam3", .start_ms = 1'700'000'001'000, .crop = base::Bytes{'x'}, .merged_into = 1});
  const EventFaceList faces = EventFaces(*store_, Data(), store::GetEvent(*store_, EventID(1)));
  ASSERT_EQ(faces.items.size(), 2u);
  EXPECT_EQ(faces.items[0].face_id, FaceID(1));
  EXPECT_EQ(faces.items[0].track_id, EventID(1));
  EXPECT_TRUE(faces.items[0].suggested);
  // A crop that is not a picture is listed, graded, and not suggested.
  EXPECT_EQ(faces.items[1].face_id, FaceID(3));
  EXPECT_EQ(faces.items[1].event_id, EventID(1));
  EXPECT_EQ(faces.items[1].track_id, EventID(3));
  EXPECT_EQ(faces.items[1].did, "cam3");
  EXPECT_EQ(faces.items[1].reason, "unreadable");
  EXPECT_FALSE(faces.items[1].suggested);
  EXPECT_EQ(faces.items[1].thumb_url, "/v1/events/" + EventID(1) + "/faces/" + FaceID(3) + "/thumb");
  EXPECT_EQ(faces.crops.at(FaceID(3)), base::Bytes{'x'});
}

}  // namespace
}  // namespace tavrel::worker
