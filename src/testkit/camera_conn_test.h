// A base fixture for camera transport tests against a camera simulator: the
// camera in one network namespace, the hub in another, joined by a veth
// pair (CameraNet), and a FakeClock that only the test moves. Sim is a
// simulator with Options holding `ip` and `spoof_ip`; Conn has Close.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/clock.h"
#include "testkit/netns.h"

namespace tavrel::testkit {

// Limit on every wait of these tests, so a fault fails fast.
inline constexpr std::chrono::seconds kCameraTestLimit{10};

template <typename Sim, typename Conn>
class CameraConnTest : public ::testing::Test {
 protected:
  CameraConnTest(std::string camera_ip, std::string hub_ip, std::string spoof_ip)
      : camera_ip_(std::move(camera_ip)), hub_ip_(std::move(hub_ip)), spoof_ip_(std::move(spoof_ip)) {}

  void SetUp() override {
    if (!HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<CameraNet>(camera_ip_, hub_ip_, spoof_ip_);
    camera_ns_ = &net_->camera();
    hub_ns_ = &net_->hub();
  }

  void TearDown() override {
    if (conn_) conn_->Close();
    conn_.reset();
    camera_.reset();
  }

  void StartCamera(typename Sim::Options options = {}) {
    options.ip = camera_ip_;
    options.spoof_ip = spoof_ip_;
    camera_ns_->Call([&] { camera_ = std::make_unique<Sim>(std::move(options)); });
  }

  // Runs a blocking call with a limit; on time-out the connection is closed
  // so the call returns, and the test fails.
  template <typename F>
  auto Within(F f) {
    auto result = std::async(std::launch::async, f);
    if (result.wait_for(kCameraTestLimit) != std::future_status::ready) {
      ADD_FAILURE() << "call did not return in time";
      if (conn_) conn_->Close();
    }
    return result.get();
  }

  const std::string camera_ip_;
  const std::string hub_ip_;
  const std::string spoof_ip_;
  base::FakeClock clock_;
  std::unique_ptr<CameraNet> net_;
  Netns* camera_ns_ = nullptr;
  Netns* hub_ns_ = nullptr;
  std::unique_ptr<Sim> camera_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace tavrel::testkit
