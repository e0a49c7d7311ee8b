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
#include "testkit/camera_conn_test.h"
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
inline constexpr std::chrono::seconds kLimit = testkit::kCameraTestLimit;

class ConnTest : public testkit::CameraConnTest<CamSimCs2, Conn> {
 protected:
  ConnTest() : CameraConnTest(kCameraIp, kHubIp, kSpoofIp) {}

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

  CamSimCs2::Bytes ReadMedia() {
    return Within([this] { return conn_->ReadPacket().bytes; });
  }
};

}  // namespace tavrel::provider::mihome::miss::cs2::testing
