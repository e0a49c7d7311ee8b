// A budget of request-body bytes held at once, shared by those who take
// from it, and the lease one body holds against one or two budgets (its
// channel's and the hub's), given back when the lease goes.
//
// Thread-safety: BodyBudget may be used from any thread; a lease belongs
// to one holder at a time.
#pragma once

#include <cstddef>
#include <mutex>

namespace tavrel::worker {

class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  // Takes n bytes; false (nothing taken) when that would pass the limit.
  bool Take(size_t n);
  void Give(size_t n);
  size_t used() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;  // guards used_
  size_t used_ = 0;
};

class BodyLease {
 public:
  BodyLease() = default;
  BodyLease(BodyBudget* first, BodyBudget* second) : first_(first), second_(second) {}
  ~BodyLease() { Release(); }
  BodyLease(BodyLease&& o) noexcept;
  BodyLease& operator=(BodyLease&& o) noexcept;
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;

  // Takes n more bytes from both budgets, or from neither (false).
  bool Grow(size_t n);
  void Release();

 private:
  BodyBudget* first_ = nullptr;
  BodyBudget* second_ = nullptr;
  size_t held_ = 0;
};

}  // namespace tavrel::worker
