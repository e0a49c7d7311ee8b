// The harvester on the service kit: person rows, pictures and paths as
// the engine leaves them, clip parts scripted in memory (the ffmpeg kit's
// real clips are in the peer test), a stick-figure pose estimator and a
// counting face gate.
#include "worker/harvest/harvester.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "store/training.h"
#include "testkit/eventually.h"
#include "vision/img/still.h"
#include "worker/frames/choose_frames.h"
#include "worker/frames/errors.h"
#include "worker/frames/person_frame_testing.h"
#include "worker/harvest/harvest_routes.h"
#include "worker/harvest/harvest_view.h"
#include "worker/harvest/walks.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/service_testing.h"
#include "worker/people/people_testing.h"
#include "worker/people/view_service.h"

namespace tavrel::worker {
namespace {

using namespace worker::testing;
constexpr int64_t kStart = 1'700'000'000'000;

TEST(HarvestViewTest, FrameIdAndSignatureVectors) {
  EXPECT_EQ(FrameID("evt_0000000000000001", 1'700'000'000'400), "frm_54c0bea14af1e855");
  PersonTrack a, b;
  a.track_id = "evt_0000000000000001";
  a.end_ms = 5000;
  a.path.resize(3);
  a.face = FaceItem{};
  a.picture = PictureRef{};
  a.picture->ts_ms = 1200;
  b.track_id = "evt_0000000000000002";
  b.end_ms = 7000;
  ClipPart p1, p2;
  p1.start_ms = 1000, p1.end_ms = 4000, p2.start_ms = 4000, p2.end_ms = 9000;
  const std::vector<ClipPart> parts = {p1, p2};
  const std::vector<PersonTrack> tracks = {a, b};
  EXPECT_EQ(HarvestSig(true, false, parts, tracks), "88c649f28b4b3072c4de3ff3");
  EXPECT_EQ(HarvestSig(false, true, {}, {}), "df48abbe76cf2de86ac0c2c0");
}

TEST(HarvestViewTest, StoredMetaReadsBackOrNotAtAll) {
  HarvestStats st{.decoded = 3, .looked = 4, .kept = 2, .dropped = {{"too_small", 1}}, .views = {{"", 2}}, .ms = 9};
  Walk w{.fps = 10, .frames = {}};
  WalkFrame f;
  f.ts_ms = 5;
  f.kp.assign(17, {0.5f, 0.5f, 0.9f});
  w.frames.push_back(f);
  const std::string text = HarvestMetaText({{"evt_0000000000000001", w}}, st);
  const auto back = ParseHarvestMeta(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(HarvestMetaText(back->walks, back->stats), text);
  EXPECT_EQ(text.find(R"({"walks":)"), 0u);
  EXPECT_EQ(HarvestMetaText({}, st).find(R"({"stats":{"decoded":3,"looked":4,"kept":2,"dropped":{"too_small":1},)"),
            0u);

  auto sixteen = json::Parse(text);
  sixteen["walks"]["evt_0000000000000001"]["frames"][0]["kp"].erase(0);
  auto no_ms = json::Parse(text);
  no_ms["stats"].erase("ms");
  for (const std::string& bad : {std::string("{"), std::string("[]"), std::string("{}"), json::Dump(sixteen),
                                 json::Dump(no_ms), std::string(R"({"stats":{"decoded":"x"}})")})
    EXPECT_FALSE(ParseHarvestMeta(bad)) << bad;
}

// A clip part of the event's camera whose decoding hands out gradient
// pictures at the rate asked for, counting its runs.
struct FakeClip {
  std::atomic<int> runs{0};       // harvest decodings
  std::atomic<int> walk_runs{0};  // walk decodings, at 10 fps
  std::atomic<int> in_flight{0}, most{0};
  std::function<void(const base::Deadline&)> during{};  // called inside each run
  bool fail = false;

  ClipPart Part(int64_t start, int64_t end) {
    ClipPart p;
    p.start_ms = start;
    p.end_ms = end;
    p.width = 640;
    p.height = 480;
    p.frames = [this](const base::Deadline& ctx, int64_t from, int64_t to, const TimedFrameFn& fn, double fps) {
      ++(fps == 10 ? walk_runs : runs);
      const int now = ++in_flight;
      most = std::max(most.load(), now);
      struct Out {
        std::atomic<int>& n;
        ~Out() { --n; }
      } out{in_flight};
      if (during) during(ctx);
      if (fail) throw Error(kErrNoFFmpeg);
      if (ctx.stop().stop_requested()) throw Error(kErrFramesStopped);
      const img::RGB pic = GradientPicture(640, 480);
      for (int64_t i = 0;; ++i) {
        const int64_t t = from + int64_t(double(i) * 1000 / fps);
        if (t > to || !fn(t, pic)) return;
      }
    };
    return p;
  }
};

class HarvesterTest : public ServiceKit {
 protected:
  void SetUp() override {
    views_ = std::make_unique<ViewService>(ViewServiceOptions{.store = &Store(), .clock = &clock_, .gallery = {}});
    Make();
  }
  void Make() {
    harvester_ = std::make_unique<Harvester>(
        HarvesterOptions{.store = &Store(),
                         .clock = &clock_,
                         .data_dir = Data(),
                         .views = views_.get(),
                         .start = [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); },
                         .clip_parts = [this](std::string_view) { return parts_; },
                         .pose = [this]() -> PoseEstimate {
                           if (!pose_) return {};
                           return [](const img::RGB&, const img::Rect& box) { return Figure(box, 0); };
                         },
                         .gate_available = [] { return false; },
                         .face_gate =
                             [this](std::stop_token, std::span<const uint8_t>) {
                               ++gates_;
                               return std::string();
                             },
                         .degrade_level = [this] { return level_.load(); },
                         .labels = labels_,
                         .frame_pace = pace_,
                         .walk_pace = base::Millis(0)});
  }
  std::filesystem::path Data() const { return dir_ / "data"; }
  // Person rows 1 and 2 of the event, row 2 merged into 1, each with a
  // picture and a 6 s path of a person walking across the picture.
  void PutEvent(int64_t end_ms = kStart + 10'000) {
    PutPerson(Store(), Data(),
              {.n = 1, .end_ms = end_ms, .picture_w = 640, .picture_h = 480, .picture_ms = kStart + 1'000});
    PutPerson(Store(), Data(),
              {.n = 2,
               .start_ms = kStart + 1,
               .picture_w = 640,
               .picture_h = 480,
               .picture_ms = kStart + 2'000,
               .merged_into = 1});
    for (uint64_t n : {1u, 2u}) {
      std::vector<Point> path;
      for (int64_t t = 0; t <= 6000; t += 500) {
        const double x = n == 1 ? 0.05 + 0.05 * double(t) / 1000 : 0.55 + 0.04 * double(t) / 1000;
        path.push_back({t, x, 0.1, x + 0.15, 0.95});
      }
      PutPath(Store(), n, kStart, path);
    }
  }
  PeopleContext Context() { return {.store = &Store(), .data_dir = Data(), .clock = &clock_, .person_name = {}}; }
  store::Event Displayed() { return store::GetEvent(Store(), EventID(1)); }
  // Each with a face item: a tall person without one reads as seen from behind.
  std::vector<PersonTrack> Tracks() {
    auto people = EventPeople(Context(), Displayed()).people;
    for (auto& t : people) t.face = FaceItem{};
    return people;
  }
  HarvestView Harvest() {
    auto job = harvester_->StartHarvest(Tracks(), Displayed());
    EXPECT_TRUE(job->Wait({}));
    return job->view();
  }

  std::unique_ptr<ViewService> views_;
  std::unique_ptr<Harvester> harvester_;
  std::vector<ClipPart> parts_;
  FakeClip clip_;
  bool pose_ = true;
  std::atomic<int> gates_{0};
  std::atomic<int> level_{0};
  std::function<std::map<std::string, store::TrackLabel>(const std::vector<std::string>&)> labels_{};
  base::Millis pace_{0};
};

TEST_F(HarvesterTest, HarvestsStoresAndReusesWhileTheSignatureHolds) {
  PutEvent();
  parts_ = {clip_.Part(kStart - 1'000, kStart + 4'000), clip_.Part(kStart + 4'000, kStart + 20'000)};
  const HarvestView v = Harvest();
  EXPECT_EQ(v.state, "ready");
  EXPECT_FALSE(v.partial);
  EXPECT_EQ(clip_.runs, 2);
  // 0..4000 and 4000..6000 at 2.5 fps.
  EXPECT_EQ(v.stats.decoded, 11 + 6);
  ASSERT_EQ(v.tracks.size(), 2u);
  for (const auto& [tid, frames] : v.tracks) {
    EXPECT_LE(frames.size(), kMaxChosenFrames);
    for (const auto& f : frames) EXPECT_EQ(f.id, FrameID(tid, f.ts_ms));
  }
  const auto row = store::HarvestOf(Store(), EventID(1));
  EXPECT_EQ(row.sig.size(), 24u);
  EXPECT_EQ(row.state, "ready");
  EXPECT_EQ(int64_t(store::EventFrames(Store(), EventID(1)).size()), v.stats.kept);
  // Walks: the figure walks across for 6 s, read again over 3 s at 10 fps.
  ASSERT_FALSE(v.walks.empty()) << json::Dump(json::Parse(HarvestMetaText(v.walks, v.stats)));
  EXPECT_GE(v.walks.begin()->second.frames.size(), kWalkMinFrames);
  EXPECT_GT(gates_, 0);
  EXPECT_LE(gates_, kHarvestFaceGates);

  // Unchanged: the stored harvest, no decoding.
  auto again = harvester_->StartHarvest(Tracks(), Displayed());
  EXPECT_TRUE(again->Done());
  EXPECT_EQ(clip_.runs, 2);
  EXPECT_EQ(again->view().tracks.size(), 2u);
  EXPECT_EQ(again->view().walks.size(), v.walks.size());

  // A later end of a track: harvested again.
  store::Event e = Displayed();
  e.end_ms += 1;
  store::PutEvent(Store(), e);
  Harvest();
  EXPECT_EQ(clip_.runs, 4);
}

TEST_F(HarvesterTest, OneHarvestAtATimeAndASecondRequestJoins) {
  PutEvent();
  PutPerson(Store(), Data(), {.n = 3, .picture_w = 640, .picture_h = 480});
  PutPath(Store(), 3, kStart, {{0, 0.1, 0.1, 0.3, 0.9}, {1000, 0.2, 0.1, 0.4, 0.9}});
  base::Signal second_entered;
  clip_.during = [&](const base::Deadline&) {
    if (clip_.runs == 1) second_entered.WaitFor(base::Millis(300), {});  // a second run would end this at once
    if (clip_.runs > 1) second_entered.Fire();
  };
  parts_ = {clip_.Part(kStart, kStart + 6'000)};
  auto a = harvester_->StartHarvest(Tracks(), Displayed());
  const auto e3 = store::GetEvent(Store(), EventID(3));
  auto b = harvester_->StartHarvest(EventPeople(Context(), e3).people, e3);
  EXPECT_EQ(harvester_->StartHarvest(Tracks(), Displayed()), a);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->Wait({}));
  EXPECT_TRUE(b->Wait({}));
  EXPECT_EQ(clip_.most, 1);
  EXPECT_EQ(clip_.runs, 2);
  EXPECT_TRUE(testkit::Eventually([&] { return harvester_->Running() == 0; }));
}

TEST_F(HarvesterTest, StopEndsTheRunningHarvestAndTheWaitForTheSlot) {
  PutEvent();
  PutPerson(Store(), Data(), {.n = 3, .picture_w = 640, .picture_h = 480});
  base::Signal inside;
  clip_.during = [&](const base::Deadline& ctx) {
    inside.Fire();
    base::Signal never;
    never.Wait(ctx.stop());
  };
  parts_ = {clip_.Part(kStart, kStart + 6'000)};
  auto a = harvester_->StartHarvest(Tracks(), Displayed());
  ASSERT_TRUE(inside.WaitFor(base::Millis(10'000), {}));
  const auto e3 = store::GetEvent(Store(), EventID(3));
  auto b = harvester_->StartHarvest(EventPeople(Context(), e3).people, e3);
  EXPECT_FALSE(a->Within(base::Millis(0)));
  tasks_.Stop();
  ASSERT_TRUE(tasks_.Wait(std::chrono::seconds(10)));
  EXPECT_TRUE(a->Done());
  EXPECT_TRUE(a->view().partial);
  EXPECT_TRUE(b->Done());
  EXPECT_TRUE(b->view().partial);
  EXPECT_EQ(clip_.runs, 1);  // b never got the slot
  EXPECT_EQ(harvester_->Running(), 0);
  EXPECT_TRUE(a->Within(base::Millis(0)));
}

TEST_F(HarvesterTest, APartialHarvestIsStoredWithoutSignatureAndMadeAgain) {
  PutEvent();
  clip_.fail = true;
  parts_ = {clip_.Part(kStart, kStart + 6'000)};
  const HarvestView v = Harvest();
  EXPECT_TRUE(v.partial);
  EXPECT_TRUE(v.walks.empty());
  const auto row = store::HarvestOf(Store(), EventID(1));
  EXPECT_EQ(row.sig, "");
  EXPECT_EQ(row.state, "ready");
  // The own pictures still gave frames.
  EXPECT_FALSE(v.tracks.empty());
  clip_.fail = false;
  EXPECT_FALSE(Harvest().partial);
  EXPECT_EQ(clip_.runs, 2);

  // Load shedding at level 2 stops the reading: partial too.
  Store().Run([](store::Db& db) { db.Run("UPDATE event_harvests SET sig = 'abc'"); });  // a sig of another length
  level_ = 2;
  std::jthread t([&] {
    // The yield waits 20 s in steps of 250 ms on the clock.
    for (int i = 1; i <= 80; ++i) {
      clock_.WaitForSleepCall(i);
      clock_.Advance(base::Millis(250));
    }
  });
  EXPECT_TRUE(Harvest().partial);
  EXPECT_EQ(store::HarvestOf(Store(), EventID(1)).sig, "");
}

TEST_F(HarvesterTest, WithoutRecordingsOnlyTheOwnPictures) {
  PutEvent();
  const HarvestView v = Harvest();
  EXPECT_EQ(v.state, "no_clip");
  EXPECT_EQ(v.stats.decoded, 0);
  ASSERT_EQ(v.tracks.size(), 2u);
  for (const auto& [tid, frames] : v.tracks) {
    ASSERT_EQ(frames.size(), 1u) << tid;
    EXPECT_TRUE(frames[0].m.snapshot);
  }
  EXPECT_TRUE(v.walks.empty());
  EXPECT_EQ(store::HarvestOf(Store(), EventID(1)).state, "no_clip");
}

TEST_F(HarvesterTest, PacingOnTheWorkerClock) {
  pace_ = kHarvestFramePace;
  Make();
  PutEvent();
  parts_ = {clip_.Part(kStart, kStart + 6'000)};
  auto job = harvester_->StartHarvest(Tracks(), Displayed());
  // The first picture's step sleeps what is left of 30 ms.
  EXPECT_EQ(clock_.WaitForSleepCall(1), kHarvestFramePace);
  tasks_.Stop();
  EXPECT_TRUE(job->Wait({}));
}

TEST_F(HarvesterTest, StoredFramesThatDoNotParseAreLeftOut) {
  PutEvent();
  const std::string meta = HarvestMetaText({}, {});
  store::PutHarvest(Store(), {EventID(1), "ready", "s", "not json", kStart},
                    {{FrameID(EventID(1), 5), EventID(1), EventID(1), 5, "{}", {1, 2}, kStart}}, {});
  const HarvestView v = LoadHarvest(Store(), EventID(1), store::HarvestOf(Store(), EventID(1)));
  EXPECT_TRUE(v.tracks.empty());
  EXPECT_EQ(v.stats.decoded, 0);
  EXPECT_EQ(v.state, "ready");
}

TEST_F(HarvesterTest, PruningKeepsFramesOfTagsOfMergedRowsAndSkipsUnreadableTags) {
  PutEvent();
  Harvest();
  const auto frames = store::EventFrames(Store(), EventID(1));
  std::string kept;
  for (const auto& f : frames)
    if (f.track_id == EventID(2)) kept = f.id;
  ASSERT_FALSE(kept.empty());
  PutTag(Store(), 2, 1, "person", "per_a");
  auto tag = store::GetTrackLabel(Store(), EventID(2));
  tag.frame_ids = std::vector<std::string>{kept};
  store::PutTrackLabel(Store(), tag);

  // Tags that cannot be read: nothing of the event is pruned.
  labels_ = [](const std::vector<std::string>&) -> std::map<std::string, store::TrackLabel> {
    throw Error("store: disk I/O error");
  };
  Make();
  clock_.Advance(base::Millis(kHarvestKeepMs + 1));
  harvester_->Prune();
  EXPECT_EQ(store::EventFrames(Store(), EventID(1)).size(), frames.size());
  EXPECT_NO_THROW(store::HarvestOf(Store(), EventID(1)));

  labels_ = {};
  Make();
  harvester_->Prune();
  const auto left = store::EventFrames(Store(), EventID(1));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, kept);
  EXPECT_THROW(store::HarvestOf(Store(), EventID(1)), Error);
}

TEST_F(HarvesterTest, ATaskThatCannotStartFinishesTheJob) {
  PutEvent();
  parts_ = {clip_.Part(kStart, kStart + 6'000)};
  Harvester h(HarvesterOptions{.store = &Store(),
                               .clock = &clock_,
                               .data_dir = Data(),
                               .views = views_.get(),
                               .start = [](std::function<void(std::stop_token)>) { throw Error("task: no thread"); },
                               .clip_parts = [this](std::string_view) { return parts_; },
                               .pose = {},
                               .gate_available = {},
                               .face_gate = {},
                               .degrade_level = {},
                               .labels = {}});
  auto job = h.StartHarvest(Tracks(), Displayed());
  EXPECT_TRUE(job->Done());
  EXPECT_TRUE(job->view().partial);
  EXPECT_EQ(h.Running(), 0);
  EXPECT_EQ(clip_.runs, 0);
}

class HarvestRoutesTest : public HarvesterTest {
 protected:
  void SetUp() override {
    HarvesterTest::SetUp();
    routes_ = std::make_unique<HarvestRoutes>(Context(), harvester_.get());
    RouteBindings b;
    routes_->BindRoutes(b);
    mux_ = GatedMux(b);
  }
  std::unique_ptr<HarvestRoutes> routes_;
};

TEST_F(HarvestRoutesTest, FramesOfTheEventsPeople) {
  PutEvent();
  PutPerson(Store(), Data(), {.n = 9, .picture_w = 64, .picture_h = 48});
  const std::string base = "/v1/events/" + EventID(1) + "/people/frames";
  const ApiReply r = Call("GET", base);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["event_id"], EventID(1));
  EXPECT_EQ(r.body["state"], "no_clip");
  ASSERT_EQ(r.body["tracks"].size(), 2u);
  const auto& f = r.body["tracks"][0]["frames"][0];
  EXPECT_EQ(f["thumb_url"], base + "/" + f["frame_id"].get<std::string>() + "/thumb");
  EXPECT_TRUE(f["has"].is_array());
  EXPECT_EQ(f["used"], false);
  for (const char* key : {"ts_ms", "width", "height", "facing", "view", "quality", "suggested", "reason"})
    EXPECT_TRUE(f.contains(key)) << key;

  const ApiReply one = Call("GET", base + "?track_id=" + EventID(2));
  ASSERT_EQ(one.status, 200);
  ASSERT_EQ(one.body["tracks"].size(), 1u);
  EXPECT_EQ(one.body["tracks"][0]["track_id"], EventID(2));

  for (const std::string& q :
       {"?track_id=" + EventID(2) + "&track_id=" + EventID(2), std::string("?track_id=evt_00000000000000AB"),
        std::string("?w=32"), std::string("?track_id=evt_1")}) {
    const ApiReply bad = Call("GET", base + q);
    EXPECT_EQ(bad.status, 422) << q;
    EXPECT_EQ(bad.body["error"]["message"], "track_id is a track of the event") << q << bad.text;
  }
  EXPECT_EQ(Call("GET", base + "?track_id=" + EventID(9)).status, 404);
}

TEST_F(HarvestRoutesTest, ThumbnailWidthsAndCaching) {
  PutEvent();
  const HarvestView v = Harvest();
  const auto& f = v.tracks.at(EventID(1)).at(0);
  const std::string base = "/v1/events/" + EventID(1) + "/people/frames/" + f.id + "/thumb";
  const auto width = [&](const std::string& target) -> int64_t {
    auto w = Record(*mux_, "GET", target);
    if (w.status() != 200) return -w.status();
    EXPECT_EQ(w.Header().Get("Cache-Control"), "private, max-age=86400");
    const std::string& b = w.body();
    const auto h = img::ReadStillHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    return h ? h->w : 0;
  };
  EXPECT_EQ(width(base), f.m.w);
  EXPECT_EQ(width(base + "?w=32"), 32);
  EXPECT_EQ(width(base + "?w=1280"), f.m.w);  // not wider: the stored bytes
  EXPECT_EQ(width(base + "?w=31"), -422);
  EXPECT_EQ(width(base + "?w=1281"), -422);
  EXPECT_EQ(width(base + "?w=32&w=32"), -422);
  const std::string other = "/v1/events/" + EventID(1) + "/people/frames/";
  EXPECT_EQ(width(other + "frm_0000000000000000/thumb"), -404);
  EXPECT_EQ(width(other + "frm_ABCDEF0000000000/thumb"), -404);
  PutPerson(Store(), Data(), {.n = 7});
  EXPECT_EQ(width("/v1/events/" + EventID(7) + "/people/frames/" + f.id + "/thumb"), -404);
}

}  // namespace
}  // namespace tavrel::worker
