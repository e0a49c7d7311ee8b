// Polling a condition that another thread makes true, with a limit, so a
// fault fails fast instead of hanging. Header only, linked by tests.
#pragma once

#include <chrono>
#include <thread>

namespace tavrel::testkit {

// Polls pred every millisecond until it holds; false after `limit`.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tavrel::testkit
