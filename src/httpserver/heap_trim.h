// Gives back to the system the heap memory that a crowd of connections left
// behind. glibc's malloc keeps what is freed in its arenas (one per thread
// that allocates, so one per I/O thread here) and returns to the system only
// a free top of the main heap: after thousands of TLS connections have come
// and gone, tens of MiB stay resident although free. malloc_trim hands back
// the free pages of every arena.
//
// The server's sweep reports how many connections are open; once that count
// has fallen to half of its high mark, and by at least kMinDrop, the trimmer
// trims (at most once per kMinInterval) and the mark starts again from the
// count. Small swings never trim. One thread calls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace tavrel::httpserver {

class HeapTrimmer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMinDrop = 64;
  static constexpr std::chrono::seconds kMinInterval{1};

  // trim runs the trimming; empty: malloc_trim(0).
  explicit HeapTrimmer(std::function<void()> trim = {});

  // The open connection count at now. True when it trimmed.
  bool Observe(size_t open, Clock::time_point now);

 private:
  std::function<void()> trim_;
  size_t high_ = 0;
  std::optional<Clock::time_point> last_;  // the last trim
};

}  // namespace tavrel::httpserver
