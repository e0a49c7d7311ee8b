// The stop signal handed down to every network exchange of this package: a
// stop token plus an optional deadline on the steady clock. Either ends the
// exchange; which one decides the error (kCanceled or kDeadlineExceeded).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace tavrel::portmap {

class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  Ctx() = default;
  explicit Ctx(std::stop_token stop, std::optional<Clock::time_point> deadline = std::nullopt)
      : stop_(std::move(stop)), deadline_(deadline) {}

  // The same stop token with a deadline at most `d` from now.
  Ctx WithTimeout(Clock::duration d) const;

  const std::stop_token& stop() const { return stop_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  // `t`, or the deadline when that comes earlier.
  Clock::time_point Clamp(Clock::time_point t) const;
  // True once stopped or past the deadline.
  bool Done() const;
  // Throws the error of a finished context; no-op while it runs.
  void Check() const;
  // The error that ends a finished context (kCanceled or kDeadlineExceeded).
  [[noreturn]] void Throw() const;

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace tavrel::portmap
