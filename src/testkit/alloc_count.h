// Counts the allocations of a test or benchmark program by replacing its
// operator new: include it in exactly one file of the program. Each thread
// counts while its own switch is on; the total counts every thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tavrel::testkit {

inline thread_local bool alloc_counting = false;
inline thread_local size_t thread_allocs = 0;
inline std::atomic<uint64_t> total_allocs{0};

}  // namespace tavrel::testkit

// The replacements pair malloc with free, which GCC's pairing check cannot
// see through once both are inlined into a caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  tavrel::testkit::total_allocs.fetch_add(1, std::memory_order_relaxed);
  if (tavrel::testkit::alloc_counting) ++tavrel::testkit::thread_allocs;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
