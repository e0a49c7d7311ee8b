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
#include <time.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavrel::httpserver {

// A thread of this process, as another thread can look at it.
struct ThreadId {
  pid_t tid = 0;
  clockid_t cpu_clock = 0;
};
ThreadId ThisThread();

// What a thread does, as the kernel last accounted it.
struct ThreadSample {
  bool runnable = false;  // running, or ready to and waiting for a CPU
  int64_t cpu_ns = 0;     // CPU time used so far
};
// Nothing when the thread is gone.
std::optional<ThreadSample> SampleThread(const ThreadId& thread);

// Whether a thread's /proc/<pid>/task/<tid>/stat tells it runnable; nothing
// when the text is not such a file's.
std::optional<bool> ParseRunnable(std::string_view stat);

// CPU time since the look before that tells a handler that computes from one
// whose thread waits for a CPU: a quick handler given that much would have
// ended.
inline constexpr int64_t kComputingNs = 10'000'000;

// True when each thread either sleeps, or used kComputingNs since its
// sample before. before: the same threads' samples one look earlier, or
// empty at the first look, where a runnable thread cannot be told from one
// that waits for a CPU.
bool AnotherThreadHelps(std::span<const ThreadSample> before, std::span<const ThreadSample> now);

}  // namespace tavrel::httpserver
