// The worker's recording service while recording is off (the worker is not
// running): no manager, and every event's clip is unavailable.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/version.h"
#include "worker/admin/admin_routes.h"
#include "worker/hub/api_testing.h"
#include "worker/recorder/recorder.h"

namespace tavrel::worker {
namespace {

class RecordingOffTest : public CameraApiTest {};

TEST_F(RecordingOffTest, EventsGetNoClip) {
  EXPECT_EQ(worker_->recorder().Manager(), nullptr);
  for (const char* text : {R"({"id":"evt_1"})", R"({"id":5})", R"({})"}) {
    json::Json event = json::Parse(text);
    worker_->recorder().WithClip(event);
    EXPECT_EQ(event["clip"], json::Parse(R"({"available":false,"state":"none"})")) << text;
  }
  json::Json list = json::Json::array();
  worker_->recorder().WithClip(list);
  EXPECT_EQ(list, json::Json::array());
}

// The worker's own table answers the recording rows; the admin socket
// shares the storage handlers.
TEST_F(RecordingOffTest, RoutesAreServed) {
  auto info = Call("GET", "/v1/worker");
  ASSERT_EQ(info.status, 200) << info.text;
  EXPECT_EQ(info.body["worker_id"], worker_->WorkerId());
  EXPECT_EQ(info.body["version"], kVersion);
  EXPECT_EQ(info.body["clock_synced"], nullptr);
  EXPECT_EQ(info.body["time_ms"], clock_.NowMs());
  EXPECT_EQ(info.text.rfind(R"({"worker_id":)", 0), 0u) << info.text;
  const httpserver::Mux admin(httpserver::MuxOptions{.listener = "admin"}, AdminRoutes(worker_->ApiBindings(), {}));
  for (const char* method : {"GET", "PUT"}) {
    EXPECT_EQ(Call(method, "/v1/storage", "{}").status, 503) << method;
    EXPECT_EQ(ServeOn(admin, method, "/admin/v1/storage", "{}").status, 503) << method;
  }
}

}  // namespace
}  // namespace tavrel::worker
