#include "vision/xcam/floats.h"

#include <atomic>
#include <utility>

namespace tavrel::xcam {

const std::vector<float> Floats::kNone;

Floats::Floats(std::vector<float> v) {
  if (!v.empty()) p_ = std::make_shared<std::vector<float>>(std::move(v));
}

std::vector<float>& Floats::Edit() {
  if (!p_) {
    p_ = std::make_shared<std::vector<float>>();
  } else if (p_.use_count() != 1) {
    p_ = std::make_shared<std::vector<float>>(*p_);
  } else {
    // The last other copy may have just been dropped on another thread:
    // its reads come before these writes.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *p_;
}

}  // namespace tavrel::xcam
