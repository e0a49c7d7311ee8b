// Cameras added, removed and closed while eight stream tasks push packets:
// nothing may race (run under ThreadSanitizer) or hang, and every decoder
// built is closed at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vision/pipeline/pipeline.h"
#include "vision/pipeline/pipeline_testing.h"

namespace tavrel::vision::pipeline {
namespace {

TEST(Race, AddRemoveAndCloseWhilePushingFromEightThreads) {
  base::FakeClock fake;
  SourcePool pool;
  Config cfg;
  cfg.detector = std::make_shared<ScriptedDetector>(&fake);
  cfg.decoders = pool.Factory();
  auto p = Pipeline::New(cfg);
  auto rec = std::make_shared<Recording>();
  p->SetObserver(rec);
  p->Start({});
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  for (const auto& id : ids) p->AddCamera({.id = id, .codec = "H264"});

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> pushes{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 8; ++t) {
    pushers.emplace_back([&, t] {
      uint32_t ts = 0;
      for (uint64_t i = 0; !stop.load(); ++i) {
        auto cam = p->GetCamera(ids[(i + t) % ids.size()]);
        if (!cam) continue;
        // Mostly small packets with bursts of large ones, so size-gate
        // wakes race the camera tasks too.
        size_t size = (i % 40) > 36 ? 50000 : 300;
        cam->Push("H264", std::make_shared<const base::Bytes>(size, uint8_t{0}), ts += 4500, i % 50 == 0);
        pushes.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    const std::string& id = ids[round % ids.size()];
    p->RemoveCamera(id);
    p->AddCamera({.id = id, .codec = "H264", .always_awake = round % 2 == 0});
    p->ForceDegrade(round % 3);
    (void)p->Stats();
    pool.all().back()->Feed(FrameOf(Picture(32, 18, uint8_t(round * 7)), 1, 0, true));
  }
  p->Close();
  // Pushes after Close reach decoders that are closed: harmless.
  uint64_t at_close = pushes.load();
  auto limit = std::chrono::steady_clock::now() + kTestWait;
  while (pushes.load() < at_close + 1000 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_GE(pushes.load(), at_close + 1000);
  stop.store(true);
  for (auto& t : pushers) t.join();
  EXPECT_GT(pushes.load(), 0u);
  std::vector<std::shared_ptr<ScriptedSource>> sources = pool.all();
  EXPECT_EQ(sources.size(), ids.size() + 30);
  for (auto& s : sources) EXPECT_TRUE(s->closed());
}

}  // namespace
}  // namespace tavrel::vision::pipeline
