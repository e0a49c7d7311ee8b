// A fixture for connection tests against the camera simulator: the camera
// in one network namespace, the hub in another, joined by a veth pair, and a
// FakeClock that only the test moves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/clock.h"
#include "provider/mihome/miss/cs2/conn.h"
#include "testkit/camsim_cs2.h"
#include "testkit/netns.h"

namespace tavrel::provider::mihome::miss::cs2::testing {

using testkit::CamSimCs2;

inline constexpr char kCameraIp[] = "10.231.0.1";
inline constexpr char kHubIp[] = "10.231.0.2";
// A second address on the camera's side, for datagrams that only claim to be
// from the camera's network.
inline constexpr char kSpoofIp[] = "10.231.0.3";
// Limit on every wait, so a fault fails fast instead of hanging.
inline constexpr std::chrono::seconds kLimit{10};

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<testkit::CameraNet>(kCameraIp, kHubIp, kSpoofIp);
    camera_ns_ = &net_->camera();
    hub_ns_ = &net_->hub();
  }

  void TearDown() override {
    if (conn_) conn_->Close();
    conn_.reset();
    camera_.reset();
  }

  void StartCamera(CamSimCs2::Options options = {}) {
    options.ip = kCameraIp;
    options.spoof_ip = kSpoofIp;
    camera_ns_->Call([&] { camera_ = std::make_unique<CamSimCs2>(std::move(options)); });
  }

  // Dial from the hub's namespace on its own thread: the handshake may wait
  // for the test to move the clock.
  std::future<std::unique_ptr<Conn>> DialAsync(std::string transport = "") {
    return std::async(std::launch::async, [this, transport] {
      std::unique_ptr<Conn> conn;
      hub_ns_->Call([&] { conn = Dial(kCameraIp, transport, clock_); });
      return conn;
    });
  }

  // Dial with a camera that answers at once (no time needs to pass).
  void Connect(std::string transport = "") {
    auto dial = DialAsync(transport);
    ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
    conn_ = dial.get();
  }

  // Runs a blocking call with a limit; on time-out the connection is closed
  // so the call returns, and the test fails.
  template <typename F>
  auto Within(F f) {
    auto result = std::async(std::launch::async, f);
    if (result.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "call did not return in time";
      if (conn_) conn_->Close();
    }
    return result.get();
  }

  CamSimCs2::Bytes ReadMedia() {
    return Within([this] { return conn_->ReadPacket().bytes; });
  }

  base::FakeClock clock_;
  std::unique_ptr<testkit::CameraNet> net_;
  testkit::Netns* camera_ns_ = nullptr;
  testkit::Netns* hub_ns_ = nullptr;
  std::unique_ptr<CamSimCs2> camera_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace tavrel::provider::mihome::miss::cs2::testing
