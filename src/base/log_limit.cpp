#include "base/log_limit.h"

#include <vector>

namespace tavrel::log {

void Limited::Write(std::initializer_list<Attr> attrs) {
  if (!Enabled(level_)) return;
  uint64_t repeated = 0;
  {
    std::lock_guard lock(mu_);
    const int64_t now = clock_.NowMs();
    if (last_ms_ != 0 && now - last_ms_ < period_ms_) {
      ++repeated_;
      return;
    }
    last_ms_ = now;
    repeated = repeated_;
    repeated_ = 0;
  }
  if (repeated == 0) {
    log::Write(level_, message_, attrs);
    return;
  }
  std::vector<Attr> all(attrs);
  all.emplace_back("repeated", repeated);
  log::Write(level_, message_, std::span<const Attr>(all));
}

}  // namespace tavrel::log
