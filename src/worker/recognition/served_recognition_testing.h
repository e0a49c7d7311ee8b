// Test fixture for peer tests of recognition in the built tavrel's serve:
// the served scene camera of ServedCameraTest on the ONNX Runtime that
// scripts/setup unpacks, python3-aiortc "state" channels held by the
// parties, and sqlite3 reading what the hub stored.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "live/aiortc_testing.h"
#include "testkit/certs.h"
#include "testkit/scoped_env.h"
#include "vision/runtime/runtime_testing.h"
#include "worker/cameras/served_camera_testing.h"

namespace tavrel::worker::testing {

class ServedRecognitionTest : public ServedCameraTest {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(lib);
    env_.Set("TAVREL_ORT_LIB", lib);
  }

  static json::Json Camera(const std::string& name, const std::string& main, const std::string& sub) {
    return {{"provider", "rtsp"}, {"name", name}, {"url", main}, {"sd_url", sub}};
  }

  // A "state" channel of python3-aiortc in the viewer's namespace, on a
  // live session without video opened with `cert`; it greets the hub with
  // a hello "h1". Its folder is dir_/<who>.
  void OpenState(const std::string& who, const testkit::Cert& cert) {
    const std::filesystem::path dir = dir_ / who;
    std::filesystem::create_directories(dir);
    const json::Json plan = {
        {"channels", {{{"label", "state"}, {"send", {{{"text", R"({"type":"hello","id":"h1"})"}}}}}}}};
    std::ofstream(dir / "plan.json") << plan.dump();
    auto [peer, offer] = live::testing::StartAiortcPeer(*viewer_, dir, "../../live/testdata/state_peer.py");
    peers_.push_back(std::move(peer));
    ASSERT_FALSE(offer.empty());
    auto r = CurlApi(net_->hub.name(), &cert, "POST", "/v1/live/sessions",
                     json::Json({{"sdp", offer}, {"tracks", json::Json::array()}}).dump());
    ASSERT_EQ(r.status, 201) << who << ": " << r.text;
    live::testing::AnswerAiortcPeer(dir, r.body["sdp"]);
  }

  // Every message the party's channel received, in batch order.
  std::vector<json::Json> Messages(const std::string& who) {
    auto batches = live::testing::StateBatches(live::testing::ReadText(dir_ / who / "state.txt"), 0);
    std::sort(batches.begin(), batches.end(), [](const auto& a, const auto& b) { return a["seq"] < b["seq"]; });
    std::vector<json::Json> out;
    for (const auto& b : batches) out.insert(out.end(), b["messages"].begin(), b["messages"].end());
    return out;
  }

  // The first message of the party that match accepts, waiting up to
  // `limit`; null (with a test failure naming `what`) when none came.
  json::Json Await(const std::string& who, const std::string& what, const std::function<bool(const json::Json&)>& match,
                   std::chrono::seconds limit) {
    json::Json found;
    const bool seen = testkit::WaitUntil(
        [&] {
          for (const auto& m : Messages(who)) {
            if (match(m)) {
              found = m;
              return true;
            }
          }
          return false;
        },
        limit);
    EXPECT_TRUE(seen) << who << " never got " << what << "\n"
                      << live::testing::ReadText(dir_ / who / "state.txt") << hub_->Log();
    return found;
  }

  // A query's rows through the sqlite3 program, read-only, one per line.
  std::string Query(const std::string& sql) {
    auto r = testkit::Run({"sqlite3", "-readonly", "-batch", "-noheader", (DataDir() / "tavrel.db").string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  testkit::ScopedEnv env_;
  std::vector<std::unique_ptr<testkit::Process>> peers_;
};

}  // namespace tavrel::worker::testing
