// Counts the allocations of a test or benchmark program by replacing its
// operator new: include it in exactly one file of the program. Each thread
// counts while its own switch is on; TotalAllocs counts every thread's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tavrel::testkit {

inline thread_local bool alloc_counting = false;
inline thread_local size_t thread_allocs = 0;

// The total is kept in slots, a cache line each, that threads take in turn:
// one shared counter would have every allocating thread of a benchmarked
// server wait on the others', a cost of the measuring, not the measured.
struct alignas(64) AllocSlot {
  std::atomic<uint64_t> count{0};
};
inline constexpr size_t kAllocSlots = 256;
inline AllocSlot alloc_slots[kAllocSlots];
inline std::atomic<size_t> next_alloc_slot{0};

inline void CountAlloc() {
  thread_local AllocSlot& slot = alloc_slots[next_alloc_slot.fetch_add(1, std::memory_order_relaxed) % kAllocSlots];
  slot.count.fetch_add(1, std::memory_order_relaxed);
}

inline uint64_t TotalAllocs() {
  uint64_t total = 0;
  for (const AllocSlot& slot : alloc_slots) total += slot.count.load(std::memory_order_relaxed);
  return total;
}

}  // namespace tavrel::testkit

// The replacements pair malloc with free, which GCC's pairing check cannot
// see through once both are inlined into a caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  tavrel::testkit::CountAlloc();
  if (tavrel::testkit::alloc_counting) ++tavrel::testkit::thread_allocs;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
