// Test helper: a recording manager over a temporary data directory (from
// the recording's own fixture) with one person event of camera "cam1" and
// clip rows a test adds, their files where the test wants them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "recording/manager.h"
#include "recording/manager_testing.h"
#include "store/events.h"
#include "store/recording.h"

namespace tavrel::worker::testing {

inline constexpr const char* kClipEvent = "evt_00000000000000f1";

class ClipPartsFixture : public recording::testing::ManagerFixture {
 protected:
  void SetUp() override {
    t0_ = clock_.NowMs() - 600'000;
    store::Event e;
    e.id = kClipEvent;
    e.kind = "person_unknown";
    e.did = "cam1";
    e.start_ms = t0_ + 1000;
    e.end_ms = t0_ + 3000;
    store::PutEvent(*store_, e);
    manager_ = std::make_unique<recording::Manager>(MakeConfig());
  }
  void TearDown() override { manager_->Close(); }

  // Clip part `part` of the event at rel (without ".mp4"), t0_ to t0_ + ms.
  void Row(int64_t part, const std::string& rel, int64_t w, int64_t h, int64_t ms = 3000) {
    store::PutEventClip(*store_, {kClipEvent, part, "cam1", "hd", t0_, t0_ + ms, 1000, rel, "H264", w, h, 10});
  }
  std::filesystem::path File(const std::string& rel) const { return data() / (rel + ".mp4"); }

  int64_t t0_ = 0;
  std::unique_ptr<recording::Manager> manager_;
};

}  // namespace tavrel::worker::testing
