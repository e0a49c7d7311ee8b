// The recording service on its own: the manager it builds over the kit's
// store and its order at stop.
#include "worker/recorder/recorder.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "recording/manager.h"
#include "worker/hub/service_testing.h"

namespace tavrel::worker {
namespace {

class RecorderTest : public ServiceKit {
 protected:
  std::unique_ptr<Recorder> Make(bool disabled) {
    return std::make_unique<Recorder>(
        RecorderOptions{.store = &Store(),
                        .clock = &clock_,
                        .data_dir = dir_ / "data",
                        .disabled = disabled,
                        .zone = base::Zone::Named("UTC"),
                        .zone_name = "UTC",
                        // No camera answers: the rings wait and retry.
                        .source = [](std::string_view, std::string_view) -> std::shared_ptr<live::Stream> {
                          throw Error("no camera here");
                        },
                        .close_playbacks = [this] { closed_with_manager_.push_back(rec_->Manager() != nullptr); },
                        .sync_analysis = [this] { ++syncs_; },
                        .journal = {},
                        .worker = {}});
  }
  void TearDown() override {
    if (rec_) rec_->Stop();
  }

  std::unique_ptr<Recorder> rec_;
  int syncs_ = 0;
  std::vector<bool> closed_with_manager_;
};

TEST_F(RecorderTest, SwitchedOffBuildsNothingAndEventsGetNoClip) {
  rec_ = Make(true);
  rec_->Start();
  EXPECT_EQ(rec_->Manager(), nullptr);
  EXPECT_EQ(syncs_, 0);
  json::Json event = json::Parse(R"({"id":"evt_1"})");
  rec_->WithClip(event);
  EXPECT_EQ(event["clip"], json::Parse(R"({"available":false,"state":"none"})"));
}

TEST_F(RecorderTest, StopClosesThePlaybacksBeforeTheManager) {
  rec_ = Make(false);
  rec_->Start();
  ASSERT_NE(rec_->Manager(), nullptr);
  rec_->Stop();
  EXPECT_EQ(closed_with_manager_, std::vector<bool>{true});
  EXPECT_EQ(rec_->Manager(), nullptr);
}

}  // namespace
}  // namespace tavrel::worker
