// A fixture for job tests: a gallery with the scripted extractor and a fake
// clock, samples made from text, and a subscriber's events as short texts.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "base/clock.h"
#include "vision/gallery/extractor_testing.h"
#include "vision/gallery/gallery_testing.h"

namespace tavrel::gallery {

class JobFixture : public ::testing::Test, public GalleryTest {
 protected:
  void SetUp() override { store_ = Open(); }

  std::unique_ptr<Store> Open() {
    StoreOptions o;
    o.extractor = &ext_;
    o.clock = &clock_;
    return OpenStore(TestKey(), std::move(o));
  }

  std::string Person(const std::string& name = "Ann") { return store_->CreatePerson(name, true).id; }

  std::string Add(const std::string& person, const std::string& text, const std::string& type = "face",
                  const std::string& source = "phone", const std::optional<GuidedLabel>& guided = std::nullopt) {
    return store_
        ->AddSample(person, type, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, source, "", guided)
        .id;
  }

  // "progress:<step>:<done>/<total>", "sample:<status>:<reason>" or
  // "done:<state>", until the stream ends (at most 10 s).
  static std::vector<std::string> Texts(Subscription& sub) {
    std::vector<std::string> out;
    Event e;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = sub.Next(e, std::chrono::milliseconds(100));
      if (r == Subscription::Recv::kEnd) break;
      if (r == Subscription::Recv::kTimeout) continue;
      if (e.type == "progress")
        out.push_back("progress:" + e.step + ":" + std::to_string(e.done) + "/" + std::to_string(e.total));
      if (e.type == "sample") out.push_back("sample:" + e.status + ":" + e.reason);
      if (e.type == "done") out.push_back("done:" + e.job->state);
    }
    return out;
  }

  // True when got is want as a slow reader may see it: the hub lets a
  // "progress" event replace the unread "progress" event right before it.
  static bool SeenAs(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    size_t g = 0;
    for (size_t w = 0; w < want.size(); ++w) {
      if (g < got.size() && got[g] == want[w]) {
        ++g;
        continue;
      }
      const bool replaced =
          want[w].starts_with("progress:") && w + 1 < want.size() && want[w + 1].starts_with("progress:");
      if (!replaced) return false;
    }
    return g == got.size();
  }

  Job WaitJob(const std::string& id) {
    std::stop_source stop;
    std::jthread limit([&](std::stop_token t) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, t, std::chrono::seconds(20), [] { return false; })) stop.request_stop();
    });
    return store_->Wait(stop.get_token(), id);
  }

  int64_t Count(const std::string& sql) {
    Reader r = store_->Read();
    return *r->QueryInt(sql);
  }

  ScriptedExtractor ext_;
  base::FakeClock clock_;
  std::unique_ptr<Store> store_;
};

}  // namespace tavrel::gallery
