#include "live/queued_state_channel.h"

#include <algorithm>
#include <utility>

namespace tavrel::live {

namespace {

// Only the topic of a key (everything before its NUL) is ever read.
std::string_view TopicOf(std::string_view key) { return key.substr(0, key.find('\0')); }

}  // namespace

QueuedStateChannel::QueuedStateChannel(std::shared_ptr<StateSink> sink,
                                       std::shared_ptr<const ViewFilter> filter)
    : sink_(std::move(sink)), filter_(std::move(filter)) {}

QueuedStateChannel::~QueuedStateChannel() { Close(); }

bool QueuedStateChannel::WantsLocked(std::string_view topic) const {
  if (topic == "stats") return topics_ && topics_->contains(topic);
  return !topics_ || topics_->contains(topic);
}

bool QueuedStateChannel::Wants(std::string_view topic) const {
  std::lock_guard lock(mu_);
  return !closed_ && WantsLocked(topic);
}

bool QueuedStateChannel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void QueuedStateChannel::SignalLocked() {
  // A signal already waiting takes this one in: no wake-up per message.
  if (wake_) return;
  wake_ = true;
  cv_.notify_all();
}

void QueuedStateChannel::Keyed(std::string_view topic, std::string_view id, std::string message) {
  std::string key;
  key.reserve(topic.size() + 1 + id.size());
  key.append(topic).push_back('\0');
  key.append(id);
  std::lock_guard lock(mu_);
  if (closed_ || !WantsLocked(topic)) return;
  auto [it, fresh] = state_.try_emplace(key);
  if (fresh) order_.push_back(std::move(key));
  it->second = std::move(message);
  SignalLocked();
}

void QueuedStateChannel::Event(std::string message) {
  std::lock_guard lock(mu_);
  if (closed_ || !WantsLocked("events")) return;
  while (events_.size() >= kMaxEvents) {
    events_.pop_front();
    ++dropped_;
  }
  events_.push_back(std::move(message));
  SignalLocked();
}

void QueuedStateChannel::Reply(std::string message) {
  std::lock_guard lock(mu_);
  if (closed_ || replies_.size() >= kMaxReplies) return;
  replies_.push_back(std::move(message));
  SignalLocked();
}

void QueuedStateChannel::Subscribe(const std::vector<std::string>& topics) {
  std::lock_guard lock(mu_);
  topics_.emplace(topics.begin(), topics.end());
  std::erase_if(order_, [&](const std::string& key) {
    if (topics_->contains(TopicOf(key))) return false;
    state_.erase(key);
    return true;
  });
  if (!topics_->contains("events")) events_.clear();
}

std::optional<std::string> QueuedStateChannel::Take() {
  std::vector<std::string> batch;
  uint64_t seq = 0, dropped = 0;
  {
    std::lock_guard lock(mu_);
    size_t size = 0;
    auto fits = [&](const std::string& m) { return size == 0 || size + m.size() <= kMaxBatchBytes; };
    auto add = [&](std::string m) {
      size += m.size() + 1;
      batch.push_back(std::move(m));
    };
    while (!replies_.empty() && fits(replies_.front())) {
      add(std::move(replies_.front()));
      replies_.pop_front();
    }
    while (!order_.empty()) {
      auto it = state_.find(order_.front());
      if (!fits(it->second)) break;
      add(std::move(it->second));
      state_.erase(it);
      order_.pop_front();
    }
    while (!events_.empty() && fits(events_.front())) {
      add(std::move(events_.front()));
      events_.pop_front();
    }
    if (batch.empty()) return std::nullopt;
    if (!replies_.empty() || !order_.empty() || !events_.empty()) SignalLocked();
    seq = ++seq_;
    dropped = std::exchange(dropped_, 0);
  }
  std::string out = "{\"type\":\"batch\",\"seq\":" + std::to_string(seq);
  if (dropped > 0) out += ",\"dropped\":" + std::to_string(dropped);
  out += ",\"messages\":[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) out += ',';
    out += batch[i];
  }
  out += "]}";
  return out;
}

void QueuedStateChannel::Start() {
  std::lock_guard start(sender_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_ || sender_.joinable()) return;
  }
  sender_ = std::thread([this] { Run(); });
}

void QueuedStateChannel::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return wake_ || closed_; });
    if (closed_) return;
    wake_ = false;
    lock.unlock();
    if (sink_->BufferedAmount() <= kMaxBuffered) {
      auto batch = Take();
      if (batch && !sink_->SendText(*batch)) return;
      lock.lock();
    } else {
      lock.lock();
      SignalLocked();  // look again after the pause
    }
    if (cv_.wait_for(lock, kPace, [&] { return closed_; })) return;
  }
}

void QueuedStateChannel::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    replies_.clear();
    events_.clear();
    order_.clear();
    state_.clear();
    cv_.notify_all();
  }
  std::lock_guard start(sender_mu_);
  if (!sender_.joinable()) return;
  // A sink that closes the channel from inside SendText ends the loop at its
  // next wait; it cannot be joined from itself.
  if (sender_.get_id() == std::this_thread::get_id()) {
    sender_.detach();
  } else {
    sender_.join();
  }
}

}  // namespace tavrel::live
