// Test kit of the tags: the service over the kit's store and clock, a
// gallery whose extractor gives every face one fixed vector (so a
// correction sees real cosines), a harvester whose harvests either come
// ready from the store or wait until the test lets them run, and a
// recording look service.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analysis/pictures.h"
#include "base/json.h"
#include "store/training.h"
#include "vision/gallery/gallery_testing.h"
#include "vision/gallery/store.h"
#include "worker/frames/frame_meta_json.h"
#include "worker/harvest/harvest_view.h"
#include "worker/harvest/harvester.h"
#include "worker/hub/service_testing.h"
#include "worker/people/people_testing.h"
#include "worker/people/view_service.h"
#include "worker/tags/tags.h"

namespace tavrel::worker::testing {

// Every face extracts as `face`; other types as nothing.
class FaceVecExtractor : public gallery::FakeExtractor {
 public:
  gallery::Extraction Extract(std::stop_token, const gallery::Modality& m, const base::Bytes&) override {
    gallery::Extraction x;
    if (m == "face") x.embeddings["plain"] = face;
    return x;
  }
  std::vector<float> face = gallery::UnitVec(1.0f);
};

// 17 keypoints of an upright figure in the crop box (x0, y0, x1, y1), all
// seen at score.
inline std::vector<vision::pose::Keypoint> Figure17(float x0, float y0, float x1, float y1, float score = 0.9f) {
  std::vector<vision::pose::Keypoint> kp;
  const float w = x1 - x0, h = y1 - y0;
  const float ys[17] = {.05f, .04f, .04f, .05f, .05f, .2f, .2f, .35f, .35f, .5f, .5f, .5f, .5f, .72f, .72f, .95f, .95f};
  for (int i = 0; i < 17; ++i) {
    const float side = i == 0 ? 0.5f : (i % 2 == 1 ? 0.35f : 0.65f);
    kp.push_back({x0 + side * w, y0 + ys[i] * h, score});
  }
  return kp;
}

// A harvested frame: a 200 x 400 crop of a 640 x 480 picture with the
// person box inside, read as given.
inline FrameMeta Meta(std::vector<std::string> has, std::string facing = "front", bool suggested = true,
                      std::string reason = "") {
  FrameMeta m;
  m.w = 200;
  m.h = 400;
  m.facing = std::move(facing);
  m.view = "level";
  m.has = std::move(has);
  m.quality = 0.5;
  m.suggested = suggested;
  m.reason = std::move(reason);
  m.frame_w = 640;
  m.frame_h = 480;
  m.crop = {100, 40, 300, 440};
  m.box = {120, 60, 280, 420};
  m.kp = Figure17(20, 20, 180, 380);
  m.luma = 120;
  m.sat = 0.2f;
  return m;
}

class TagsKit : public ServiceKit {
 public:
  static constexpr int64_t kStart = 1'700'000'000'000;

  void SetUp() override {
    std::filesystem::create_directories(Data());
    g_ = gallery::Store::Open(Data() / "gallery", gallery::TestKey(),
                              {.extractor = &ex_, .thresholds = {}, .clock = &clock_, .log = {}, .yield = {}});
    views_ = std::make_unique<ViewService>(ViewServiceOptions{.store = &Store(), .clock = &clock_, .gallery = {}});
    harvester_ = std::make_unique<Harvester>(HarvesterOptions{.store = &Store(),
                                                              .clock = &clock_,
                                                              .data_dir = Data(),
                                                              .views = views_.get(),
                                                              .start =
                                                                  [this](std::function<void(std::stop_token)> fn) {
                                                                    std::lock_guard lock(held_mu_);
                                                                    held_.push_back(std::move(fn));
                                                                  },
                                                              .clip_parts = {},
                                                              .pose = {},
                                                              .gate_available = [] { return false; },
                                                              .face_gate = {},
                                                              .degrade_level = {},
                                                              .labels = {},
                                                              .frame_pace = base::Millis(0),
                                                              .walk_pace = base::Millis(0)});
    tags_ = std::make_unique<Tags>(Options());
    RouteBindings b;
    tags_->BindRoutes(b);
    mux_ = GatedMux(b);
  }
  void TearDown() override {
    tasks_.Stop();
    tasks_.Join();
    tags_.reset();
    g_->Close();
  }

  virtual TagsOptions Options() {
    return TagsOptions{.store = &Store(),
                       .clock = &clock_,
                       .people = People(),
                       .gallery = [this] { return g_; },
                       .vision_why = [] { return std::string(); },
                       .face_extractor = [this]() -> gallery::Extractor* { return &ex_; },
                       .pose = {},
                       .observe = {},
                       .start_harvest = [this](const std::vector<PersonTrack>& people,
                                               const store::Event& ev) { return harvester_->StartHarvest(people, ev); },
                       .queue_enrollment = {},
                       .start = [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); },
                       .relabelled = {},
                       .review_json =
                           [](const GrantView*, const store::Review& r) {
                             return json::Json{{"id", r.event.id}, {"kind", r.kind}};
                           },
                       .look_on = [this] { return look_on_.load(); },
                       .look_tagged =
                           [this](const std::vector<xcam::Sample>& samples, const std::vector<float>& gait,
                                  const store::TrackLabel& tag, const xcam::Track& track) {
                             std::lock_guard lock(taught_mu_);
                             taught_.push_back({samples, gait, tag, track});
                           },
                       .describer = {}};
  }

  std::filesystem::path Data() const { return dir_ / "data"; }
  PeopleContext People() {
    return {.store = &Store(), .data_dir = Data(), .clock = &clock_, .person_name = [](const std::string&) {
              return std::string();
            }};
  }

  // A person track row n with its picture and face crop.
  store::Event Row(uint64_t n, const std::string& person_id = "", bool crop = true, uint64_t merged_into = 0) {
    PersonRow p{.n = n,
                .kind = person_id.empty() ? "person_unknown" : "person_known",
                .start_ms = kStart,
                .end_ms = kStart + 10'000,
                .person_id = person_id,
                .identity = person_id.empty() ? "" : R"({"by":"face"})",
                .picture_w = 640,
                .picture_h = 480,
                .merged_into = merged_into};
    store::Event e = PutPerson(Store(), Data(), p);
    if (crop) analysis::WritePrivate(Data(), analysis::FacePathOf(e.snapshot), SharpCrop(int(n)));
    return e;
  }

  std::vector<PersonTrack> PeopleOf(const store::Event& ev) { return EventPeople(People(), ev).people; }

  // A ready harvest of the event as the harvester would find it stored.
  std::vector<HarvestFrame> StoreHarvest(const store::Event& ev, const std::string& track,
                                         const std::vector<FrameMeta>& metas,
                                         const std::map<std::string, Walk>& walks = {}) {
    std::vector<store::EventFrame> rows;
    std::vector<HarvestFrame> out;
    for (size_t i = 0; i < metas.size(); ++i) {
      const int64_t ts = kStart + 400 * int64_t(i);
      const std::string id = FrameID(track, ts);
      rows.push_back({.id = id,
                      .event_id = ev.id,
                      .track_id = track,
                      .ts_ms = ts,
                      .meta = FrameMetaText(metas[i]),
                      .jpeg = SharpCrop(int(i), 200),
                      .created_ms = clock_.NowMs()});
      out.push_back({.id = id, .track_id = track, .ts_ms = ts, .m = metas[i]});
    }
    store::PutHarvest(Store(),
                      {.event_id = ev.id,
                       .state = "ready",
                       .sig = HarvestSig(false, false, {}, PeopleOf(ev)),
                       .meta = HarvestMetaText(walks, {}),
                       .created_ms = clock_.NowMs()},
                      rows, {});
    return out;
  }

  // Lets the harvests that waited run on the kit's tasks.
  void RunHeldHarvests() {
    std::vector<std::function<void(std::stop_token)>> held;
    {
      std::lock_guard lock(held_mu_);
      held.swap(held_);
    }
    for (auto& fn : held) tasks_.Start(std::move(fn));
  }
  size_t HeldHarvests() {
    std::lock_guard lock(held_mu_);
    return held_.size();
  }

  std::string NewPerson(const std::string& name = "Ann") { return g_->CreatePerson(name, true).id; }

  struct Taught {
    std::vector<xcam::Sample> samples;
    std::vector<float> gait;
    store::TrackLabel tag;
    xcam::Track track;
  };
  std::vector<Taught> TaughtNow() {
    std::lock_guard lock(taught_mu_);
    return taught_;
  }

  FaceVecExtractor ex_;
  std::shared_ptr<gallery::Store> g_;
  std::unique_ptr<ViewService> views_;
  std::unique_ptr<Harvester> harvester_;
  std::unique_ptr<Tags> tags_;
  std::atomic<bool> look_on_{true};
  std::mutex held_mu_;
  std::vector<std::function<void(std::stop_token)>> held_;
  std::mutex taught_mu_;
  std::vector<Taught> taught_;
};

}  // namespace tavrel::worker::testing
