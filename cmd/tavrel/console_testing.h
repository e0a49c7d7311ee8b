// Test helper: a worker running in the test's process on loopback, its
// admin socket in the test's runtime folder, for the commands that ask a
// running worker first.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "platform/admin_socket.h"
#include "testkit/netns.h"
#include "worker/worker.h"

namespace tavrel::cmd {

class RunningWorker {
 public:
  // Sets XDG_RUNTIME_DIR and XDG_STATE_HOME for this process (the commands
  // the test starts must get the same), builds the worker on data and runs
  // it until destroyed.
  RunningWorker(const std::filesystem::path& data, const std::filesystem::path& run, const std::filesystem::path& state,
                worker::MiHomeFactory new_mihome = {}, const std::function<void(worker::Config&)>& configure = {}) {
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    worker::Config c;
    c.data_dir = data;
    c.pair_addr = "127.0.0.1:0";
    c.api_addr = "127.0.0.1:0";
    c.rtc.listen = ":0";
    c.new_mihome = std::move(new_mihome);
    if (configure) configure(c);
    worker_ = worker::Worker::New(c);
    run_ = std::async(std::launch::async, [w = worker_.get(), t = stop_.get_token()] { return w->Run(t); });
    ready_ = testkit::WaitUntil([&] { return platform::AdminRunning(data); }, std::chrono::seconds(5));
  }
  ~RunningWorker() {
    stop_.request_stop();
    run_.wait_for(std::chrono::seconds(20));
  }
  // Whether its admin socket answered within 5 s.
  bool ready() const { return ready_; }
  worker::Worker& worker() { return *worker_; }

 private:
  std::stop_source stop_;
  std::unique_ptr<worker::Worker> worker_;
  std::future<worker::RunEnd> run_;
  bool ready_ = false;
};

}  // namespace tavrel::cmd
