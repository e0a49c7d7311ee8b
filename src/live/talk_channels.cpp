#include "live/talk_channels.h"

#include <algorithm>

#include "live/rtc_errors.h"
#include "live/talk_line.h"

namespace tavrel::live {

bool TalkChannels::Admit(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  std::lock_guard lock(mu_);
  if (ended_ || live_ >= kMaxChannels) return false;
  ++live_;
  return true;
}

void TalkChannels::Opened(const std::string& id, std::shared_ptr<webrtc::DataChannel> channel) {
  std::vector<std::shared_ptr<base::Signal>> woken;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    by_id_[id] = std::move(channel);
    if (auto it = wait_.find(id); it != wait_.end()) {
      woken = std::move(it->second);
      wait_.erase(it);
    }
  }
  for (const auto& w : woken) w->Fire();
}

void TalkChannels::Closed(const std::string& id, const webrtc::DataChannel* channel) {
  std::lock_guard lock(mu_);
  if (live_ > 0) --live_;
  if (auto it = by_id_.find(id); it != by_id_.end() && it->second.get() == channel) by_id_.erase(it);
}

std::shared_ptr<webrtc::DataChannel> TalkChannels::Wait(const std::string& id, TimerQueue& timers,
                                                        int64_t deadline_ms) {
  std::stop_source expired;
  const uint64_t timer = timers.At(deadline_ms, [expired]() mutable { expired.request_stop(); });
  struct CancelTimer {
    TimerQueue& timers;
    uint64_t id;
    ~CancelTimer() { timers.Cancel(id); }
  } cancel{timers, timer};
  for (;;) {
    auto wake = std::make_shared<base::Signal>();
    {
      std::lock_guard lock(mu_);
      if (ended_) throw Error(kErrSessionClosed);
      if (auto it = by_id_.find(id); it != by_id_.end()) return it->second;
      wait_[id].push_back(wake);
    }
    // Woken: the channel opened (or the session ended); look again.
    if (wake->Wait(expired.get_token())) continue;
    // Timed out: this waiter leaves now, not when the id opens some day.
    std::lock_guard lock(mu_);
    if (auto it = wait_.find(id); it != wait_.end()) {
      std::erase(it->second, wake);
      if (it->second.empty()) wait_.erase(it);
    }
    throw Error(kErrNoTalkLine);
  }
}

void TalkChannels::End() {
  std::map<std::string, std::vector<std::shared_ptr<base::Signal>>> woken;
  std::map<std::string, std::shared_ptr<webrtc::DataChannel>> channels;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    woken.swap(wait_);
    channels.swap(by_id_);
  }
  for (const auto& [id, list] : woken)
    for (const auto& w : list) w->Fire();
}

size_t TalkChannels::waiting() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, list] : wait_) n += list.size();
  return n;
}

}  // namespace tavrel::live
