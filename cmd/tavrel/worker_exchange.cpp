#include "worker_exchange.h"

#include "base/error.h"
#include "live/rtc_engine.h"
#include "worker/worker.h"

namespace tavrel::cmd {

void WorkerExchange::Set(worker::Worker* worker) {
  std::lock_guard lock(mu_);
  worker_ = worker;
}

std::string WorkerExchange::Exchange(std::shared_ptr<live::Stream> stream, std::string_view offer) {
  std::lock_guard lock(mu_);
  if (worker_ == nullptr) throw Error("the worker is not running");
  return worker_->rtc().Exchange(std::move(stream), offer);
}

}  // namespace tavrel::cmd
