// The development page's offers reach the running worker's WebRTC engine,
// and nothing between workers.
#include "worker_exchange.h"

#include <gtest/gtest.h>

#include "worker/hub/api_testing.h"
#include "worker/cameras/cameras.h"
#include "worker/liveview/live_view.h"

namespace tavrel::cmd {
namespace {

class WorkerExchangeTest : public worker::CameraApiTest {};

TEST_F(WorkerExchangeTest, OffersReachTheRunningWorkersEngineOnly) {
  mi_->SetReady(true);
  PutMiCamera("101", "192.168.1.5", true);
  mi_->SetDial([](std::stop_token) { return worker::VideoProducer(); });
  auto stream = worker_->cameras().Source("101", "hd");
  WorkerExchange exchange;
  auto refused = [&] {
    try {
      exchange.Exchange(stream, worker::Offer(1));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("answered");
  };
  EXPECT_EQ(refused(), "the worker is not running");
  exchange.Set(worker_.get());
  const std::string answer = exchange.Exchange(stream, worker::Offer(1));
  EXPECT_EQ(answer.rfind("v=0", 0), 0u) << answer;
  EXPECT_NE(answer.find("a=fingerprint:sha-256 "), std::string::npos) << answer;
  worker_->liveview().CloseLiveSessions("closed");
  exchange.Set(nullptr);
  EXPECT_EQ(refused(), "the worker is not running");
}

}  // namespace
}  // namespace tavrel::cmd
