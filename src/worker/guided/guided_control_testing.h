// Test kit of the guided control routes: the guided service over a real
// gallery, view priors and enrolment on the kit's fake clock, a session
// put in place as a start would leave it (its engine fed frames directly),
// and a reply writer that another thread reads while a stream writes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "httpserver/mux.h"
#include "testkit/eventually.h"
#include "vision/gallery/gallery_testing.h"
#include "vision/gallery/store.h"
#include "vision/guided/coverage_testing.h"
#include "vision/img/picture_testing.h"
#include "vision/img/still_testing.h"
#include "worker/events/enrol_after_tags.h"
#include "worker/guided/guided_session.h"
#include "worker/hub/service_testing.h"
#include "worker/people/sample_testing.h"
#include "worker/people/view_service.h"

namespace tavrel::worker::testing {

// A reply writer whose body another thread may read while the handler
// writes; a closed gate holds every flush until it opens (a client that
// reads nothing).
class StreamWriter : public httpserver::ResponseWriter {
 public:
  httpserver::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (status_ == 0) status_ = 200;
    pending_.append(data);
  }
  bool Flush() override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
    sent_ += std::exchange(pending_, "");
    cv_.notify_all();
    return !gone_;
  }
  std::string Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  // Waits (10 s at most) until the body sent holds text.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.find(text) != std::string::npos; });
  }
  void Gate(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  // Waits until a flush is held at the closed gate.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }
  void Go() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  httpserver::Headers headers_;
  int status_ = 0;
  std::string pending_, sent_;
  bool open_ = true, gone_ = false;
  int waiting_ = 0;
};

// Frames never come: a session publishes on its ticks only.
class QuietVision : public GuidedVision {
 public:
  guided::Vision Vision() override { return {}; }
  std::function<void()> Watch(const std::string&, vision::pipeline::WatchFn) override {
    return [] {};
  }
};

// Face and nothing else has a model (none when face_model is off): body
// and skeleton samples are stored but not enrolled.
class FaceOnlyExtractor : public CommentExtractor {
 public:
  gallery::ModelTag Model(const gallery::Modality& m) override {
    return m == "face" && face_model ? gallery::ModelTag{"fake", "1"} : gallery::ModelTag{"none", "0"};
  }
  std::atomic<bool> face_model = true;
};

class GuidedKit : public ServiceKit {
 public:
  static constexpr const char* kCamera = "c1";

  void SetUp() override {
    std::filesystem::create_directories(dir_ / "data");
    g_ = gallery::Store::Open(dir_ / "data" / "gallery", gallery::TestKey(),
                              {.extractor = &ex_, .thresholds = {}, .clock = &clock_, .log = {}, .yield = {}});
    views_ = std::make_unique<ViewService>(ViewServiceOptions{.store = &Store(), .clock = &clock_, .gallery = {}});
    enrolment_ = std::make_unique<TagEnrolment>(
        TagEnrolmentOptions{.clock = &clock_, .tasks = &tasks_, .gallery = [this] { return g_; }, .after_read = {}});
    guided_ = std::make_unique<Guided>(GuidedOptions{.clock = &clock_,
                                                     .store = &Store(),
                                                     .state = &state_,
                                                     .gallery = [this] { return g_; },
                                                     .vision_why = [] { return std::string(); },
                                                     .views = views_.get(),
                                                     .enrolment = enrolment_.get()});
    RouteBindings b;
    guided_->BindControlRoutes(b);
    // The viewers of these tests start sessions: their grant has an id.
    viewer_grant_ = "g-ana";
    viewer_perms_ = {"people"};
    mux_ = GatedMux(b);
    person_ = g_->CreatePerson("Ana Guided", true).id;
  }
  void TearDown() override {
    EndAllGuided(state_, clock_);
    ex_.Open();
    tasks_.Stop();
    tasks_.Join();
    g_->Close();
  }

  // A running session of the person on kCamera, as a start leaves it:
  // started now, its first status published. viewer: the starting grant.
  std::shared_ptr<GuidedSession> Start(const std::string& viewer = "") {
    auto s = std::make_shared<GuidedSession>();
    s->id = NewGuidedID();
    s->person = person_;
    s->did = kCamera;
    s->lang = "en";
    s->viewer = viewer;
    const int64_t now = clock_.NowMs();
    s->started = s->active = s->last_frame = s->log_at = now;
    s->m = guided::Coverage(now, guided::testing::Followed({.time_limit_ms = int64_t{1} << 50}));
    {
      std::lock_guard lock(s->mu);
      PublishLocked(*s, now, s->m.Tick(now));
    }
    EXPECT_EQ(state_.Claim(s), nullptr);
    return s;
  }

  // Frames of the followed person (track 1) as the session task hands them
  // to the engine, each crop a real JPEG: faces front, left and right, then
  // the body from the front, the side and the back.
  void Capture(GuidedSession& s) {
    const auto jpeg = std::make_shared<const std::vector<uint8_t>>(
        img::testing::MakeJpeg(img::testing::NoiseRgb(64, 96), TJSAMP_420));
    std::lock_guard lock(s.mu);
    int64_t t = clock_.NowMs();
    auto feed = [&](guided::FrameObs o) {
      o.jpeg = [jpeg] { return jpeg; };
      s.last_seen = o.at_ms;
      s.m.Observe(o);
    };
    using guided::testing::Body, guided::testing::Embedding, guided::testing::Face, guided::testing::Person;
    for (float yaw : {0.0f, 30.0f, -30.0f}) {
      for (int i = 0; i < 4; ++i) feed(Person(t += 500, Face(yaw, 50, Embedding(i)), Body(0)));
    }
    for (double yaw : {90.0, 180.0, 0.0}) {
      for (int i = 0; i < 4; ++i) feed(Person(t += 500, std::nullopt, Body(yaw)));
    }
  }

  // A request served on a thread of its own into a StreamWriter.
  struct Open {
    StreamWriter w;
    std::jthread serve;
  };
  std::unique_ptr<Open> OpenStream(const std::string& sid) {
    auto o = std::make_unique<Open>();
    o->serve = std::jthread([this, sid, w = &o->w](std::stop_token stop) {
      httpserver::Request r;
      r.method = "GET";
      r.target = r.path = "/v1/guided/" + sid + "/events";
      r.stop = stop;
      r.SetBody("", false);
      (void)mux_->Prepare(r);
      mux_->Serve(*w, r);
    });
    return o;
  }

  size_t Subscribers(GuidedSession& s) {
    std::lock_guard lock(s.mu);
    return s.subs.size();
  }

  FaceOnlyExtractor ex_;
  std::shared_ptr<gallery::Store> g_;
  std::unique_ptr<ViewService> views_;
  std::unique_ptr<TagEnrolment> enrolment_;
  GuidedState state_;
  std::unique_ptr<Guided> guided_;
  std::string person_;
};

}  // namespace tavrel::worker::testing
