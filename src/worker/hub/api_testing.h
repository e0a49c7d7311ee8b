// Test helper: the whole hub on the service kit (service_testing.h): a
// worker whose Mi Home place is taken by a FakeProvider and whose RTSP
// provider reaches no network (every camera answers), with its API table
// behind the kit's mux whose gate gives every request the role chosen.
// A test of one feature builds that service on the kit instead.
#pragma once

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "provider/rtsp/provider.h"
#include "testkit/fake_provider.h"
#include "worker/hub/service_testing.h"
#include "worker/worker.h"

namespace tavrel::worker {

// Public throughout, so peer tests can drive one from inside a namespace.
class CameraApiTest : public ServiceKit {
 public:
  store::Store& Store() override { return worker_->store(); }

  // Builds the worker; tests change config_ first when they need to.
  void SetUp() override {
    config_.data_dir = dir_ / "data";
    config_.pair_addr = "127.0.0.1:0";
    config_.api_addr = "127.0.0.1:0";
    config_.rtc.listen = ":0";
    if (config_.clock == nullptr) config_.clock = &clock_;
    config_.new_mihome = [this](const MiHomeDeps&) {
      auto fake = std::make_unique<testkit::FakeProvider>();
      mi_ = fake.get();
      return fake;
    };
    config_.rtsp_test = [this](provider::rtsp::Options& o) {
      o.probe = [this](const std::string&, uint16_t) { return reachable_.load(); };
      o.discover_net.subnets = [] { return std::vector<provider::rtsp::Prefix>{}; };
      o.discover_net.ws_discover = [](const provider::rtsp::Deadline&) {
        return std::vector<provider::rtsp::WsMatch>{};
      };
      o.discover_net.neighbors = [] { return std::map<std::string, std::string>{}; };
    };
    Configure(config_);
    worker_ = Worker::New(config_);
    mux_ = GatedMux(worker_->ApiBindings());
  }

  // Last changes to the configuration before the worker is built.
  virtual void Configure(Config&) {}

  // Adds an RTSP camera through the API and returns its id.
  std::string AddRtspCamera(const std::string& extra = R"("password":"pw")") {
    auto r = Call("POST", "/v1/cameras",
                  R"({"provider":"rtsp","name":"Hall","url":"rtsp://192.168.1.20/stream1","username":"admin",)" +
                      extra + "}");
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.is_object() ? r.body.value("did", "") : "";
  }

  Config config_;
  std::atomic<bool> reachable_{true};
  testkit::FakeProvider* mi_ = nullptr;  // owned by the worker
  std::unique_ptr<Worker> worker_;
};

// A worker on the real clock, run as serve runs it: for peer tests that
// drive it from inside a network namespace.
struct RunningWorker : CameraApiTest {
  void TestBody() override {}
  void Start() {
    config_.clock = &base::SystemClock();
    SetUp();
    run_ = std::jthread([this](std::stop_token stop) { worker_->Run(stop); });
  }
  ~RunningWorker() override {
    run_.request_stop();
    if (run_.joinable()) run_.join();
  }
  std::jthread run_;
};

}  // namespace tavrel::worker
