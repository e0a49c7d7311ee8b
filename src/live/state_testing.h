// Fakes for the state hub's tests: a data channel that records what it was
// sent, a view filter over a set of cameras, and a batch reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "live/queued_state_channel.h"

namespace tavrel::live::testing {

class RecordingStateSink : public StateSink {
 public:
  size_t BufferedAmount() const override { return buffered.load(); }
  bool SendText(std::string_view text) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(text);
    cv_.notify_all();
    return !fail.load();
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits up to 3 s for n messages in all.
  bool WaitFor(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(3), [&] { return sent_.size() >= n; });
  }

  std::atomic<size_t> buffered{0};
  std::atomic<bool> fail{false};

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> sent_;
};

// Admits the listed cameras; hides events with a "secret" member and
// rewrites the others to {"seen":<their id>}.
class CameraSetFilter : public ViewFilter {
 public:
  explicit CameraSetFilter(std::set<std::string, std::less<>> dids) : dids_(std::move(dids)) {}
  bool Camera(std::string_view did) const override { return dids_.contains(did); }
  std::optional<std::string> Event(std::string_view event) const override {
    auto j = json::Parse(event);
    if (j.contains("secret")) return std::nullopt;
    return json::Dump(json::Json{{"seen", j.value("id", "")}});
  }

 private:
  std::set<std::string, std::less<>> dids_;
};

// The messages of one batch, each re-encoded.
inline std::vector<std::string> BatchMessages(const std::string& batch) {
  std::vector<std::string> out;
  const json::Json parsed = json::Parse(batch);
  for (const auto& m : parsed.at("messages")) out.push_back(json::Dump(m));
  return out;
}

// Every message pending on a channel, batch after batch.
inline std::vector<std::string> Drain(QueuedStateChannel& channel) {
  std::vector<std::string> out;
  while (auto batch = channel.Take()) {
    for (auto& m : BatchMessages(*batch)) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tavrel::live::testing
