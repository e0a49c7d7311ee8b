// The worker's recording service while recording is off (the worker is not
// running): no manager, and every event's clip is unavailable.
#include <gtest/gtest.h>

#include "base/json.h"
#include "worker/api_testing.h"

namespace tavrel::worker {
namespace {

class RecordingOffTest : public CameraApiTest {};

TEST_F(RecordingOffTest, EventsGetNoClip) {
  EXPECT_EQ(worker_->Recorder(), nullptr);
  for (const char* text : {R"({"id":"evt_1"})", R"({"id":5})", R"({})"}) {
    json::Json event = json::Parse(text);
    worker_->WithClip(event);
    EXPECT_EQ(event["clip"], json::Parse(R"({"available":false,"state":"none"})")) << text;
  }
  json::Json list = json::Json::array();
  worker_->WithClip(list);
  EXPECT_EQ(list, json::Json::array());
}

}  // namespace
}  // namespace tavrel::worker
