#include "vision/runtime/batcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace tavrel::vision::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// Consecutive failed batches, after batches had worked, that end batching.
constexpr int kMaxFailedBatches = 3;

enum State : int { kQueued, kClaimed, kAbandoned };

}  // namespace

struct Batcher::Request {
  std::span<const float> item;
  Timing* timing = nullptr;
  std::vector<Tensor> out;
  std::exception_ptr err;
  // The loop claims a request before reading its item; a caller that gives
  // up first marks it abandoned, and the item is never read.
  std::atomic<int> state{kQueued};

  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;

  void Answer() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }

  // True once answered. False when stop came first; by then the request is
  // abandoned or, if already claimed, finished, so its item is free again.
  bool Await(std::stop_token stop) {
    std::unique_lock lock(mu);
    if (cv.wait(lock, stop, [&] { return done; })) return true;
    int queued = kQueued;
    if (state.compare_exchange_strong(queued, kAbandoned)) return false;
    cv.wait(lock, [&] { return done; });  // being executed: bounded by one run
    return false;
  }
};

Batcher::Batcher(Session& s, BatchOptions opt) : s_(s), opt_(std::move(opt)) {
  const auto& inputs = s_.Inputs();
  if (inputs.size() != 1 || inputs[0].shape.size() < 2) {
    throw Error("runtime: batcher needs a model with one input of rank 2 or more");
  }
  if (!opt_.sizes.empty()) opt_.max_batch = opt_.sizes.back();
  if (opt_.max_batch <= 0) opt_.max_batch = 8;
  if (opt_.max_wait <= std::chrono::milliseconds::zero()) opt_.max_wait = std::chrono::milliseconds(30);
  if (opt_.parallel <= 0) {
    opt_.parallel = 1;
    if (s_.provider() == "cpu") opt_.parallel = std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 1, 4);
  }
  capacity_ = 4 * static_cast<size_t>(opt_.max_batch);

  const auto& shape = inputs[0].shape;
  item_shape_.assign(shape.begin() + 1, shape.end());
  item_size_ = 1;
  for (int64_t d : item_shape_) {
    if (d <= 0) throw Error(fmt::format("runtime: batcher needs fixed image dimensions, model has {}", FormatShape(shape)));
    item_size_ *= static_cast<size_t>(d);
  }
  mode_ = (shape[0] > 0 || opt_.single_only) ? 2 : 0;
  loop_ = std::thread([this] { Loop(); });
}

std::unique_ptr<Batcher> NewBatcher(Session& s, BatchOptions opt) { return std::make_unique<Batcher>(s, std::move(opt)); }

size_t BatchSizeFor(const std::vector<int>& sizes, size_t n) {
  for (int size : sizes)
    if (size >= 0 && static_cast<size_t>(size) >= n) return static_cast<size_t>(size);
  return n;
}

Batcher::~Batcher() { Close(); }

void Batcher::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (loop_.joinable()) loop_.join();
  });
}

void Batcher::Release(std::vector<float>&& item) {
  if (item.size() == item_size_) s_.Buffers().Give(std::move(item));
}

void Batcher::Enqueue(const std::shared_ptr<Request>& r, std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) throw Error(kBatcherClosed);
  // A caller already gone queues nothing, even with room to spare.
  if (stop.stop_requested()) throw Error(kCanceled);
  queue_.push_back(r);
  lock.unlock();
  cv_.notify_all();
}

std::vector<Tensor> Batcher::Infer(const Context& ctx, std::span<const float> item) {
  if (item.size() != item_size_) {
    throw Error(fmt::format("runtime: image has {} values, model wants {}", item.size(), item_size_));
  }
  if (ctx.timing) ctx.timing->queued = Clock::now();
  auto r = std::make_shared<Request>();
  r->item = item;
  r->timing = ctx.timing;
  Enqueue(r, ctx.stop);
  if (!r->Await(ctx.stop)) {
    s_.Recycle(std::move(r->out));
    throw Error(kCanceled);
  }
  if (r->err) std::rethrow_exception(r->err);
  return std::move(r->out);
}

std::vector<std::vector<Tensor>> Batcher::InferMany(const Context& ctx, std::span<const std::span<const float>> items) {
  if (ctx.timing) ctx.timing->queued = Clock::now();
  std::vector<std::shared_ptr<Request>> reqs;
  // Before returning, every queued request is answered or abandoned, so no
  // item is read after the caller has its answer.
  auto settle = [&](size_t from) {
    for (size_t i = from; i < reqs.size(); ++i) {
      reqs[i]->Await(ctx.stop);
      s_.Recycle(std::move(reqs[i]->out));
    }
  };
  try {
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].size() != item_size_) {
        throw Error(fmt::format("runtime: image {} has {} values, model wants {}", i, items[i].size(), item_size_));
      }
      auto r = std::make_shared<Request>();
      r->item = items[i];
      r->timing = i == 0 ? ctx.timing : nullptr;
      Enqueue(r, ctx.stop);
      reqs.push_back(std::move(r));
    }
  } catch (...) {
    settle(0);
    throw;
  }
  std::vector<std::vector<Tensor>> outs;
  for (size_t i = 0; i < reqs.size(); ++i) {
    Request& r = *reqs[i];
    if (!r.Await(ctx.stop) || r.err) {
      const std::exception_ptr err = r.err;
      s_.Recycle(std::move(r.out));
      settle(i + 1);
      for (auto& o : outs) s_.Recycle(std::move(o));
      if (err) std::rethrow_exception(err);
      throw Error(kCanceled);
    }
    outs.push_back(std::move(r.out));
  }
  return outs;
}

void Batcher::Loop() {
  for (;;) {
    Group group;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) break;
      auto take = [&] {
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      };
      take();
      const size_t max = static_cast<size_t>(opt_.max_batch);
      if (mode_ == 2 || opt_.no_wait) {
        while (group.size() < max && !queue_.empty()) take();
      } else {
        const auto deadline = Clock::now() + opt_.max_wait;
        while (group.size() < max) {
          if (!cv_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); }) || queue_.empty()) break;
          take();
        }
      }
    }
    cv_.notify_all();  // room in the queue
    Execute(group);
  }
  // Requests left in the queue are answered, never left waiting.
  std::deque<std::shared_ptr<Request>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
  }
  for (auto& r : left) {
    r->err = std::make_exception_ptr(Error(kBatcherClosed));
    r->Answer();
  }
}

void Batcher::Execute(Group& group) {
  std::erase_if(group, [](const std::shared_ptr<Request>& r) {
    int queued = kQueued;
    return !r->state.compare_exchange_strong(queued, kClaimed);
  });
  if (group.empty()) return;
  const auto start = Clock::now();
  const bool batch = (group.size() > 1 || !opt_.sizes.empty()) && mode_ != 2;
  bool batched = false;
  if (batch) {
    try {
      RunBatch(group);
      mode_ = 1;
      batched = true;
      failed_batches_ = 0;
    } catch (...) {
      // Reported to no one: the group runs as single items below.
    }
  }
  if (!batched) {
    RunSingles(group);
    // Batching is given up for good only when it is batching that fails:
    // every item of the group runs singly, and batches never worked before
    // or have now failed kMaxFailedBatches times in a row (a batch size the
    // model cannot take would otherwise be retried on every full group). A
    // failure that single runs share (bad data, a passing fault) leaves
    // batching on.
    const bool all_ok = std::none_of(group.begin(), group.end(), [](const auto& r) { return r->err != nullptr; });
    int unknown = 0;
    if (batch && all_ok && !mode_.compare_exchange_strong(unknown, 2) && ++failed_batches_ >= kMaxFailedBatches) {
      mode_ = 2;
    }
  }
  groups_.Record(Clock::now() - start, group.size());
  const auto end = Clock::now();
  for (auto& r : group) {
    if (r->timing) {
      r->timing->start = start;
      r->timing->end = end;
      r->timing->group = static_cast<int>(group.size());
    }
    r->Answer();
  }
}

void Batcher::RunBatch(Group& group) {
  const size_t n = group.size();
  const size_t a = BatchSizeFor(opt_.sizes, n);
  std::vector<float> buf = s_.Buffers().Take(a * item_size_);
  for (size_t j = 0; j < n; ++j) std::copy(group[j]->item.begin(), group[j]->item.end(), buf.begin() + j * item_size_);
  std::fill(buf.begin() + n * item_size_, buf.end(), 0.0f);
  std::vector<int64_t> shape{static_cast<int64_t>(a)};
  shape.insert(shape.end(), item_shape_.begin(), item_shape_.end());
  std::vector<Tensor> outs;
  try {
    outs = s_.Run({TensorRef(shape, buf)});
  } catch (...) {
    s_.Buffers().Give(std::move(buf));
    throw;
  }
  s_.Buffers().Give(std::move(buf));
  for (const Tensor& o : outs) {
    if (o.shape.empty() || o.shape[0] != static_cast<int64_t>(a)) {
      const std::string text = fmt::format("runtime: output shape {} is not per-image", FormatShape(o.shape));
      s_.Recycle(std::move(outs));
      throw Error(text);
    }
  }
  for (size_t j = 0; j < n; ++j) {
    std::vector<Tensor> mine(outs.size());
    for (size_t k = 0; k < outs.size(); ++k) {
      const size_t c = outs[k].data.size() / a;
      mine[k].shape = outs[k].shape;
      mine[k].shape[0] = 1;
      mine[k].data = s_.Buffers().Take(c);
      std::copy_n(outs[k].data.begin() + j * c, c, mine[k].data.begin());
    }
    group[j]->out = std::move(mine);
  }
  s_.Recycle(std::move(outs));
}

void Batcher::RunSingles(Group& group) {
  std::vector<int64_t> shape{1};
  shape.insert(shape.end(), item_shape_.begin(), item_shape_.end());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < group.size();) {
      Request& r = *group[i];
      try {
        r.out = s_.Run({TensorRef(shape, r.item)});
      } catch (...) {
        r.err = std::current_exception();
      }
    }
  };
  std::vector<std::jthread> helpers;
  const size_t workers = std::min(group.size(), static_cast<size_t>(opt_.parallel));
  for (size_t w = 1; w < workers; ++w) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the loop task still runs every item
    }
  }
  work();
}

std::vector<Tensor> Batcher::RunZeros(int batch) {
  std::vector<int64_t> shape{batch};
  shape.insert(shape.end(), item_shape_.begin(), item_shape_.end());
  std::vector<float> zeros(static_cast<size_t>(batch) * item_size_, 0.0f);
  const TensorRef in[] = {TensorRef(shape, zeros)};
  return s_.RunAndRelease(in);
}

void Batcher::Warm() {
  if (mode_ == 2) {
    s_.Recycle(RunZeros(1));
    return;
  }
  for (int size : opt_.sizes) {
    try {
      s_.Recycle(RunZeros(size));
    } catch (...) {
      if (size == 1) throw;
      mode_ = 2;
      return;
    }
  }
  if (!opt_.sizes.empty() && opt_.sizes.back() > 1) mode_ = 1;
}

}  // namespace tavrel::vision::runtime
