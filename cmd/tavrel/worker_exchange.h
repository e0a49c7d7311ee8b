// The development page's offers to the WebRTC engine of whichever worker
// serve runs at the moment (a factory reset builds a new one).
//
// Threads: any. Exchange holds the lock for the whole exchange (at most the
// engine's gathering time), so Set(nullptr) waits for one in flight and the
// worker is never destroyed under it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrel::live {
class Stream;
}
namespace tavrel::worker {
class Worker;
}

namespace tavrel::cmd {

class WorkerExchange {
 public:
  // The worker whose engine answers from now on; null: none runs.
  void Set(worker::Worker* worker);
  // The engine's answer; throws tavrel::Error "the worker is not running"
  // between workers, else what the engine's Exchange throws.
  std::string Exchange(std::shared_ptr<live::Stream> stream, std::string_view offer);

 private:
  std::mutex mu_;
  worker::Worker* worker_ = nullptr;  // guarded by mu_
};

}  // namespace tavrel::cmd
