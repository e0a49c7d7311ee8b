#include "worker/hub/body_budget.h"

#include <utility>

namespace tavrel::worker {

bool BodyBudget::Take(size_t n) {
  std::lock_guard lock(mu_);
  if (n > limit_ - used_) return false;
  used_ += n;
  return true;
}

void BodyBudget::Give(size_t n) {
  std::lock_guard lock(mu_);
  used_ -= n;
}

size_t BodyBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

BodyLease::BodyLease(BodyLease&& o) noexcept
    : first_(std::exchange(o.first_, nullptr)), second_(std::exchange(o.second_, nullptr)),
      held_(std::exchange(o.held_, 0)) {}

BodyLease& BodyLease::operator=(BodyLease&& o) noexcept {
  if (this != &o) {
    Release();
    first_ = std::exchange(o.first_, nullptr);
    second_ = std::exchange(o.second_, nullptr);
    held_ = std::exchange(o.held_, 0);
  }
  return *this;
}

bool BodyLease::Grow(size_t n) {
  if (first_ != nullptr && !first_->Take(n)) return false;
  if (second_ != nullptr && !second_->Take(n)) {
    if (first_ != nullptr) first_->Give(n);
    return false;
  }
  held_ += n;
  return true;
}

void BodyLease::Release() {
  if (first_ != nullptr) first_->Give(held_);
  if (second_ != nullptr) second_->Give(held_);
  held_ = 0;
}

}  // namespace tavrel::worker
