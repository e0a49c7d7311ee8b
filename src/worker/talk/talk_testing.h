// Test helper: what a talk call needs around it without the talk table —
// a task group, timers on the given clock and an end hook that ends the
// call once and records why and when — and the voice sink that feeds a
// call from its session.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live/timer_queue.h"
#include "testkit/netns.h"
#include "worker/hub/task_group.h"
#include "worker/talk/talk_call.h"

namespace tavrel::worker {

class CallHarness {
 public:
  explicit CallHarness(base::Clock& clock) : clock_(clock), timers_(clock) {}
  ~CallHarness() {
    tasks_.Stop();
    tasks_.Join();
  }

  TalkCallEnv Env() {
    TalkCallEnv env;
    env.clock = &clock_;
    env.timers = &timers_;
    env.start = [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); };
    env.end = [this](const std::shared_ptr<TalkCall>& call, const std::string& reason) {
      if (!call->MarkEnded(reason)) return;
      call->Teardown();
      std::lock_guard lock(mu_);
      ended_.push_back(reason);
      ended_at_ = clock_.NowMs();
    };
    return env;
  }
  // The session's sink for the call's voice.
  static live::AudioSink SinkOf(const std::shared_ptr<TalkCall>& call) {
    std::weak_ptr<TalkCall> weak = call;
    return [weak](const webrtc::RtpView& p) {
      if (auto c = weak.lock()) c->FromApp(p);
    };
  }

  std::vector<std::string> Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  int64_t EndedAt() {
    std::lock_guard lock(mu_);
    return ended_at_;
  }
  // Why the nth call to end ended, waiting up to 10 s for it; empty when
  // it did not.
  std::string WaitEnd(size_t nth = 1) {
    testkit::WaitUntil([&] { return Ended().size() >= nth; }, std::chrono::seconds(10));
    auto ended = Ended();
    return ended.size() >= nth ? ended[nth - 1] : "";
  }

  base::Clock& clock_;
  live::TimerQueue timers_;
  TaskGroup tasks_;

 private:
  std::mutex mu_;
  std::vector<std::string> ended_;
  int64_t ended_at_ = 0;
};

}  // namespace tavrel::worker
