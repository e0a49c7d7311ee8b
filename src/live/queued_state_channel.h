// The hub side of one open "state" data channel: queues keyed state (the
// newest value per key), events (at most 256, the loss counted) and replies
// (at most 256, the rest discarded), and sends them in batches of at most
// 49,152 bytes of messages (a larger message alone), one batch per 100 ms at
// most, nothing while more than 256 KiB wait in the data channel.
//
// Threads: the queueing calls come from any thread and never block; one
// sending thread (Start) runs until Close, which joins it. Lock order: the
// state hub's lock and a session's lock come before this channel's lock;
// this lock is never held while anything else is locked or a message is
// sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "live/state_channel.h"
#include "live/view_filter.h"

namespace tavrel::live {

// The data channel as the sending loop needs it.
class StateSink {
 public:
  virtual ~StateSink() = default;
  // Bytes waiting in the channel's send buffer.
  virtual size_t BufferedAmount() const = 0;
  // Sends one text message; false when the channel can no longer send.
  virtual bool SendText(std::string_view text) = 0;
};

class QueuedStateChannel final : public StateChannel {
 public:
  static constexpr size_t kMaxEvents = 256;
  static constexpr size_t kMaxReplies = 256;
  static constexpr size_t kMaxBatchBytes = 49152;
  static constexpr size_t kMaxBuffered = 262144;
  static constexpr std::chrono::milliseconds kPace{100};

  // filter: null for the owner's sessions.
  QueuedStateChannel(std::shared_ptr<StateSink> sink, std::shared_ptr<const ViewFilter> filter);
  ~QueuedStateChannel() override;

  const ViewFilter* filter() const { return filter_.get(); }

  // Keyed state of a topic; "stats" is taken only when subscribed, any
  // other topic until a subscription leaves it out.
  void Keyed(std::string_view topic, std::string_view id, std::string message) override;
  bool Wants(std::string_view topic) const override;
  // An event message; dropped without "events" in the subscription.
  void Event(std::string message);
  // A "result" message.
  void Reply(std::string message);
  // Replaces the subscription (even with an empty list) and drops pending
  // state and events it leaves out; pending replies stay.
  void Subscribe(const std::vector<std::string>& topics);
  // The next batch, encoded; nullopt when nothing is pending.
  std::optional<std::string> Take();
  bool Closed() const;
  // Starts the sending thread (once, when the data channel is open).
  void Start();
  // Stops queueing and joins the sending thread; a second call does nothing.
  void Close() override;

 private:
  void Run();
  void SignalLocked();
  bool WantsLocked(std::string_view topic) const;

  const std::shared_ptr<StateSink> sink_;
  const std::shared_ptr<const ViewFilter> filter_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;  // the one pending signal
  bool closed_ = false;
  std::optional<std::set<std::string, std::less<>>> topics_;  // none until "subscribe"
  std::deque<std::string> order_;                           // pending keys, first queued first
  std::map<std::string, std::string, std::less<>> state_;   // key (topic NUL id) -> newest message
  std::deque<std::string> events_;
  std::deque<std::string> replies_;
  uint64_t dropped_ = 0;
  uint64_t seq_ = 0;
  std::thread sender_;    // started and joined outside mu_
  std::mutex sender_mu_;  // guards sender_ against Start racing Close
};

}  // namespace tavrel::live
