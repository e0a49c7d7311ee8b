// Batches single-item requests of many tasks over one Session.
//
// A model with a free batch dimension gets groups of requests run as one
// batch; a model without one (or whose batches fail) gets each group run as
// single items, up to `parallel` at once. One loop task per batcher forms
// and executes groups. The session must outlive the batcher: close the
// batcher first.
//
// Guarantees: a caller never waits past its context's end or the batcher's
// Close (queued requests are then answered "runtime: batcher is closed");
// once Infer/InferMany returns, the batcher never touches the caller's item
// or Timing again; a batch failure stops batching for good only when single
// runs of the same group succeed (batching itself is broken) and batches
// had never worked before, or had but have now failed three times in a row.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"
#include "vision/runtime/session.h"
#include "vision/runtime/stats.h"

namespace tavrel::vision::runtime {

inline constexpr Sentinel kBatcherClosed{"runtime: batcher is closed"};
inline constexpr Sentinel kCanceled{"runtime: request canceled"};

struct BatchOptions {
  int max_batch = 0;                    // most requests per group; <= 0: 8; last of sizes when set
  std::chrono::milliseconds max_wait{0};  // how long a group waits to fill; <= 0: 30 ms
  bool single_only = false;             // never run batches
  bool no_wait = false;                 // take only requests already waiting
  std::vector<int> sizes;               // allowed batch sizes, ascending; empty: 1..max_batch
  int parallel = 0;                     // most single runs at once; <= 0: see NewBatcher
};

// Where a request's time went; attach with WithTiming.
struct Timing {
  std::chrono::steady_clock::time_point queued, start, end;
  int group = 0;  // requests executed together
};

// A caller's context: its cancellation and an optional Timing it owns.
struct Context {
  std::stop_token stop;
  Timing* timing = nullptr;
};
inline Context WithTiming(Context ctx, Timing* t) {
  ctx.timing = t;
  return ctx;
}

class Batcher {
 public:
  // Throws "runtime: batcher needs ..." when the session's model is not one
  // input of rank 2 or more with fixed item dimensions.
  Batcher(Session& s, BatchOptions opt);
  ~Batcher();  // Close
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // The outputs for one item, each with a first dimension of 1.
  std::vector<Tensor> Infer(const Context& ctx, std::span<const float> item);
  // Outputs of several items in item order, or the first error in item order.
  std::vector<std::vector<Tensor>> InferMany(const Context& ctx, std::span<const std::span<const float>> items);
  // Runs each allowed batch size once to settle whether batches work; throws
  // only when single runs fail. The runs' memory goes back to the system.
  void Warm();
  // Stops the loop after the group it is executing; idempotent. Does not
  // close the session.
  void Close();

  std::span<const int64_t> ItemShape() const { return item_shape_; }
  // A pooled buffer for one item, and its return.
  std::vector<float> Buffer() { return s_.Buffers().Take(item_size_); }
  void Release(std::vector<float>&& item);
  void Recycle(std::vector<Tensor>&& outputs) { s_.Recycle(std::move(outputs)); }
  Stats GroupStats() const { return groups_.Snapshot(); }
  // 0: batching not yet known, 1: batches work, 2: single items only.
  int Mode() const { return mode_.load(); }
  const BatchOptions& Options() const { return opt_; }

 private:
  struct Request;
  using Group = std::vector<std::shared_ptr<Request>>;

  void Enqueue(const std::shared_ptr<Request>& r, std::stop_token stop);
  void Loop();
  void Execute(Group& group);
  void RunBatch(Group& group);
  void RunSingles(Group& group);
  std::vector<Tensor> RunZeros(int batch);

  Session& s_;
  BatchOptions opt_;
  std::vector<int64_t> item_shape_;
  size_t item_size_ = 0;
  std::atomic<int> mode_{0};
  int failed_batches_ = 0;  // in a row, since the last batch that worked; loop task only
  Recorder groups_;

  std::mutex mu_;  // guards queue_ and closed_
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Request>> queue_;
  size_t capacity_ = 0;
  bool closed_ = false;
  std::once_flag close_once_;
  std::thread loop_;
};

// The batch size a group of n runs with: the first allowed size that holds
// it, or n.
size_t BatchSizeFor(const std::vector<int>& sizes, size_t n);

std::unique_ptr<Batcher> NewBatcher(Session& s, BatchOptions opt = {});

}  // namespace tavrel::vision::runtime
