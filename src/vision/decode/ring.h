// A first-in first-out queue over one reused array, for the decoder's
// packet and picture queues. It doubles when full and never shrinks, so a
// queue that has reached its working length allocates nothing more, where
// std::deque frees and takes a block every few elements passing through.
// Not thread-safe: each queue's owner locks around it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tavrel::decode {

template <typename T>
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return slots_.size(); }

  // The i-th element from the front; i < size().
  T& operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }

  // Room for n elements before the first growth.
  void reserve(size_t n) {
    if (n > slots_.size()) Grow(n);
  }

  void push_back(T v) {
    if (size_ == slots_.size()) Grow(slots_.empty() ? 8 : 2 * slots_.size());
    (*this)[size_] = std::move(v);
    size_++;
  }
  // Drops the front element; its slot is reset, so what it held (a shared
  // packet, a picture buffer) is let go now, not when the slot is reused.
  void pop_front() {
    front() = T{};
    head_ = (head_ + 1) % slots_.size();
    size_--;
  }
  // Drops the i-th element (i < size()), closing the gap from the back.
  void erase(size_t i) {
    for (; i + 1 < size_; ++i) (*this)[i] = std::move((*this)[i + 1]);
    back() = T{};
    size_--;
  }
  void clear() {
    while (!empty()) pop_front();
    head_ = 0;
  }
  // Trades contents and storage: taking a whole queue allocates nothing.
  void swap(Ring& other) {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  void Grow(size_t n) {
    std::vector<T> bigger(n);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace tavrel::decode
