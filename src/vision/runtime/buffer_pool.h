// A cache of float buffers by exact length, so a steady stream of runs of
// one model reuses the same memory. Buffers may be dropped at any time (each
// length keeps a bounded number), so nothing relies on finding one; buffers
// handed out are not cleared. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tavrel::vision::runtime {

class BufferPool {
 public:
  // A buffer of exactly n floats: a pooled one with whatever it last held,
  // else a new zeroed one.
  std::vector<float> Take(size_t n);
  // Keeps buf for reuse when it is not empty and its size equals its
  // capacity; otherwise it is simply freed.
  void Give(std::vector<float>&& buf);

 private:
  static constexpr size_t kPerLength = 32;
  std::mutex mu_;
  std::unordered_map<size_t, std::vector<std::vector<float>>> free_;
};

}  // namespace tavrel::vision::runtime
