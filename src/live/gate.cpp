#include "live/gate.h"

namespace tavrel::live {

bool Gate::Shut(std::string reason) {
  std::lock_guard lock(mu_);
  if (open_) return false;
  open_ = std::make_shared<base::Signal>();
  reason_ = std::move(reason);
  return true;
}

void Gate::Open() {
  std::shared_ptr<base::Signal> signal;
  {
    std::lock_guard lock(mu_);
    signal = std::move(open_);
    open_.reset();
    reason_.clear();
  }
  if (signal) signal->Fire();
}

std::pair<bool, std::string> Gate::IsShut() const {
  std::lock_guard lock(mu_);
  return {open_ != nullptr, reason_};
}

bool Gate::Wait(std::stop_token stop) const {
  std::shared_ptr<base::Signal> signal;
  {
    std::lock_guard lock(mu_);
    signal = open_;
  }
  if (!signal) return true;
  waiting_.fetch_add(1);
  const bool opened = signal->Wait(stop);
  waiting_.fetch_sub(1);
  return opened;
}

std::pair<bool, std::string> IsShut(const Gate* gate) { return gate ? gate->IsShut() : std::pair{false, std::string()}; }

bool WaitGate(const Gate* gate, std::stop_token stop) { return !gate || gate->Wait(stop); }

}  // namespace tavrel::live
