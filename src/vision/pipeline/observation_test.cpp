#include "vision/pipeline/observation.h"

#include <gtest/gtest.h>

#include "vision/pipeline/pipeline_testing.h"

namespace tavrel::vision::pipeline {
namespace {

TEST(Observation, JsonGoldens) {
  struct Case {
    const char* name;
    Observation o;
    std::string want;
  };
  Observation mode;
  mode.kind = "camera_mode";
  mode.camera = "cam1";
  mode.time_ns = 1'700'000'000'123'999'999;
  mode.ts_ms = 1'700'000'000'123;
  mode.mode = "awake";

  Observation region;
  region.kind = "region_occupancy";
  region.camera = "cam1";
  region.region = "door";
  region.occupied = false;
  region.occupancy = 0.1f;

  Observation ended;
  ended.kind = "track_ended";
  ended.camera = "c";
  ended.ts_ms = 5;
  ended.track_id = 7;
  ended.cls = "person";
  ended.label = "person";
  ended.duration_s = 2.5;
  ended.path = {PathPoint{1000, 0.5f, 0.9f, Box{0.4f, 0.3f, 0.6f, 0.9f}}};
  ended.identity = Identity{.kind = "pending"};
  // Never serialised: pictures, trace, people, gesture.
  ended.frame = std::make_shared<const img::RGB>(img::RGB::Black(4, 4));
  ended.face_crop = std::make_shared<const img::RGB>(img::RGB::Black(2, 2));
  ended.trace = std::make_shared<Trace>();
  ended.people = {lock::PersonNear{}};
  ended.gesture = GestureInfo{123};

  Observation linked;
  linked.kind = "identity_linked";
  linked.camera = "c2";
  linked.ts_ms = 9;
  linked.track_id = 3;
  linked.track_start_ms = 4;
  linked.cls = "person";
  linked.box = Box{0.1f, 0.2f, 0.3f, 0.9f};
  linked.score = 0.7f;
  linked.identity = Identity{"person_known", "p1", {"family", "kids"}, 0.93f, true, "handoff", 0.51f, 3, "c1"};

  Observation lock_event;
  lock_event.kind = "lock_event";
  lock_event.camera = "c";
  lock_event.person_id = "p9";
  lock_event.lock = LockInfo{"l1", "moved", "", 0.25f, 1.5f};
  lock_event.quality = 0.3f;

  Case cases[] = {
      {"mode", mode, R"({"kind":"camera_mode","did":"cam1","ts_ms":1700000000123,"mode":"awake"})"},
      {"free region keeps occupied false", region,
       R"({"kind":"region_occupancy","did":"cam1","ts_ms":0,"region":"door","occupied":false,"occupancy":0.1})"},
      {"ended: flat path points, identity zeros written", ended,
       R"({"kind":"track_ended","did":"c","ts_ms":5,"track_id":7,"class":"person","label":"person","duration_s":2.5,"identity":{"kind":"pending","confidence":0,"masked":false,"faces":0},"path":[{"t":1000,"x":0.5,"y":0.9,"x0":0.4,"y0":0.3,"x1":0.6,"y1":0.9}]})"},
      {"linked", linked,
       R"({"kind":"identity_linked","did":"c2","ts_ms":9,"track_id":3,"class":"person","box":{"x0":0.1,"y0":0.2,"x1":0.3,"y1":0.9},"score":0.7,"track_start_ms":4,"identity":{"kind":"person_known","person_id":"p1","groups":["family","kids"],"confidence":0.93,"masked":true,"by":"handoff","face":0.51,"faces":3,"from_did":"c1"}})"},
      {"lock", lock_event,
       R"({"kind":"lock_event","did":"c","ts_ms":0,"quality":0.3,"lock":{"id":"l1","event":"moved","shift":0.25,"meters":1.5},"person_id":"p9"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarshalJSON(c.o), c.want) << c.name;
}

TEST(Observation, SharedPictureReturnsToThePoolOnlyWhenTheLastHolderLetsGo) {
  auto pool = std::make_shared<ScriptedSource>();
  Observation held;
  {
    RGBPtr pic = SharePicture(pool, img::RGB::Black(8, 8));
    held.frame = pic;
  }
  EXPECT_EQ(pool->recycled(), 0) << "an observation still holds the picture";
  Observation copy = held;
  held.frame.reset();
  EXPECT_EQ(pool->recycled(), 0);
  copy.frame.reset();
  EXPECT_EQ(pool->recycled(), 1);

  // A decoder gone before the picture: the buffer is simply freed.
  RGBPtr orphan = SharePicture(pool, img::RGB::Black(8, 8));
  pool.reset();
  orphan.reset();
}

}  // namespace
}  // namespace tavrel::vision::pipeline
