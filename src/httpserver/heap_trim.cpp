#include "httpserver/heap_trim.h"

#include <malloc.h>

#include <algorithm>

namespace tavrel::httpserver {

HeapTrimmer::HeapTrimmer(std::function<void()> trim) : trim_(trim ? std::move(trim) : [] { malloc_trim(0); }) {}

bool HeapTrimmer::Observe(size_t open, Clock::time_point now) {
  high_ = std::max(high_, open);
  if (high_ - open < kMinDrop || open > high_ / 2) return false;
  if (last_ && now - *last_ < kMinInterval) return false;
  trim_();
  last_ = now;
  high_ = open;
  return true;
}

}  // namespace tavrel::httpserver
