// The error that ended a camera connection: kept once by the connection's
// receive task as it ends, and thrown to every caller after that. Any
// thread may call any method.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace tavrel::camconn {

class TerminalError {
 public:
  // `closed` is the transport's sentinel for a connection closed without a
  // fault; it must outlive this object (a namespace-scope constant).
  explicit TerminalError(const Sentinel& closed) : closed_(closed) {}

  // Keeps the first error set and marks the connection ended.
  void Set(const Error& error);
  bool ended() const { return ended_; }
  // Throws the kept error, or the closed sentinel when none was kept.
  [[noreturn]] void Throw() const;

 private:
  const Sentinel& closed_;
  mutable std::mutex mu_;  // guards err_
  std::shared_ptr<const Error> err_;
  std::atomic<bool> ended_{false};
};

}  // namespace tavrel::camconn
