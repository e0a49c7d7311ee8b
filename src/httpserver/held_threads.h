// Whether the threads of an event loop, every one of them held in a
// handler for a while, would be helped by another thread.
//
// A handler that sleeps (on a lock, a disk, another process) or computes
// holds its thread: another thread lets the loop's other connections go on.
// A thread that waits for a CPU, as in a busy or virtual machine whose host
// lends the CPU elsewhere, is not held by its handler: another thread would
// wait beside it, and it stays for good.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavrel::httpserver {

// A thread of this process as the kernel last accounted it.
struct ThreadSample {
  bool runnable = false;  // running, or ready to and waiting for a CPU
  int64_t cpu_ns = 0;     // CPU time used so far
};

// The thread's /proc/self/task/<tid>/stat; nothing when it is gone.
std::optional<ThreadSample> SampleThread(pid_t tid);

// The text of such a file; ticks: the kernel's clock ticks per second.
std::optional<ThreadSample> ParseThreadStat(std::string_view stat, long ticks);

// True when each thread either sleeps, or used at least half of the
// elapsed_ns since its sample before on a CPU. before: the same threads'
// samples one look earlier, or empty at the first look, where a runnable
// thread cannot be told from one that waits for a CPU.
bool AnotherThreadHelps(std::span<const ThreadSample> before, std::span<const ThreadSample> now, int64_t elapsed_ns);

}  // namespace tavrel::httpserver
