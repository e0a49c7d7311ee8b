#include "vision/runtime/buffer_pool.h"

namespace tavrel::vision::runtime {

std::vector<float> BufferPool::Take(size_t n) {
  {
    std::lock_guard lock(mu_);
    if (auto it = free_.find(n); it != free_.end() && !it->second.empty()) {
      std::vector<float> buf = std::move(it->second.back());
      it->second.pop_back();
      return buf;
    }
  }
  return std::vector<float>(n);
}

void BufferPool::Give(std::vector<float>&& buf) {
  if (buf.empty() || buf.size() != buf.capacity()) return;
  std::vector<float> kept = std::move(buf);
  std::lock_guard lock(mu_);
  auto& list = free_[kept.size()];
  if (list.size() < kPerLength) list.push_back(std::move(kept));
}

}  // namespace tavrel::vision::runtime
